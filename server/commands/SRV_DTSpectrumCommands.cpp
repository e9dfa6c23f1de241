// Commands 50, 51 and 52: the time-interval spectrum, its settings and its
// clear.
#include <cstdint>

#include "SRV_BoardLock.h"
#include "SRV_CommandRequest.h"
#include "SRV_DTSpectrum.h"
#include "SRV_Log.h"

using GetFields = SRVFields<SRV_CMD_GET_DT_SPECTRUM>;
using SetFields = SRVFields<SRV_CMD_SET_DT_SPECTRUM>;

// Command 50: u64 dataMask, index path; reply fields: counts (u64 x bins),
// entries (u64), enabled (u32), reference channel (u32).
void* SRV_CmdGetDTSpectrum(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    const SRVDTSpectrum_t* spectrum = request.objectAs<SRVDTSpectrum_t>();
    const uint64_t mask = request.dataMask;
    SRVReply reply(request.command);
    if (mask & GetFields::COUNTS)
        reply.u64(spectrum->counts, SRV_DTBinCount(spectrum));
    if (mask & GetFields::ENTRIES)
        reply.u64(spectrum->entries);
    if (mask & GetFields::ENABLED)
        reply.u32(spectrum->enabled != 0 ? 1u : 0u);
    if (mask & GetFields::REFERENCE_CHANNEL)
        reply.u32(spectrum->referenceChannel);
    return SRV_GiveReply(&reply, SRV_SUCCESS, replySize, status);
}

// Command 51: u64 dataMask, index path, then u32 enabled and u32 reference
// channel.
void* SRV_CmdSetDTSpectrum(SRVCommandRequest& request, uint32_t*, SRVStatus_t* status) {
    const uint64_t mask = request.dataMask;
    uint32_t enabled = 0;
    uint32_t reference = 0;
    if (!((mask & SetFields::ENABLED) == 0 || request.fields.u32(&enabled)) ||
        !((mask & SetFields::REFERENCE_CHANNEL) == 0 || request.fields.u32(&reference))) {
        *status = request.fields.status();
        return nullptr;
    }
    *status = SRV_FindAndLockObject(request);
    if (*status != SRV_SUCCESS)
        return nullptr;
    SRVDTSpectrum_t* spectrum = request.objectAs<SRVDTSpectrum_t>();
    if (mask & SetFields::ENABLED)
        spectrum->enabled = enabled != 0 ? 1 : 0;
    if (mask & SetFields::REFERENCE_CHANNEL)
        SRV_SetDTReferenceChannel(spectrum, reference);
    *status = SRV_UnlockBoardInto(request.board, SRV_SUCCESS);
    return nullptr;
}

// Command 52: u64 cmdMaskIn, u64 cmdMaskOut, index path.
void* SRV_CmdClearDTSpectrum(SRVCommandRequest& request, uint32_t*, SRVStatus_t* status) {
    SRV_BOARD_LOG(SRVLog::DTSpectrum, &request.board->digitizer, C_LOG_DETAIL, "Getting DeltaT Spectrum Info.");
    SRV_ClearDTSpectrum(request.objectAs<SRVDTSpectrum_t>());
    *status = SRV_SUCCESS;
    return nullptr;
}
