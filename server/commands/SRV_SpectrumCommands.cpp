// Energy spectrum commands 27 (get), 28 (set), 29 (clear) and 42 (get ROI).
// The set command switches the spectrum's gain stabiliser, so the handlers
// sit above both the spectra and the stabiliser.
#include <cstdio>

#include "SRV_BoardLock.h"
#include "SRV_ClientPaths.h"
#include "SRV_CommandRequest.h"
#include "SRV_GainStabilizer.h"
#include "SRV_Log.h"
#include "SRV_Spectra.h"

// The handlers log with the spectra.

namespace {

using GetFields = SRVFields<SRV_CMD_GET_ENERGY_SPECTRUM>;
using SetFields = SRVFields<SRV_CMD_SET_ENERGY_SPECTRUM>;
using ROIFields = SRVFields<SRV_CMD_GET_ROI>;

const size_t LABEL_SIZE = sizeof(SRVEnergySpectrum_t::label);

// The gain stabiliser's switch of command 28: 1 enables and resets it, any
// other value disables it and keeps its state.
void switchGainStabilizer(SRVEnergySpectrum_t* spectrum, uint32_t value) { SRV_SwitchGainStabilizer(spectrum, value); }

SRVStatus_t refuseEmptyPath() {
    SRV_LOG(SRVLog::Spectra, C_LOG_ERROR, "Spectrum file '' names no file: refused.");
    return SRV_ERR_INVALID_FILE_NAME;
}

} // namespace

// Command 27: u64 dataMask, index path; one reply field per set bit.
void* SRV_CmdGetEnergySpectrum(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    const SRVEnergySpectrum_t* spectrum = request.objectAs<SRVEnergySpectrum_t>();
    const uint64_t mask = request.dataMask;
    using F = GetFields;
    SRVReply reply(request.command);
    const SRVSpectrumCounters_t& total = spectrum->total;
    if (mask & F::COUNTS)
        reply.u32(spectrum->counts, SRV_SpectrumBinCount(spectrum));
    if (mask & F::REAL_TIME)
        reply.u64(total.realTimeNs);
    if (mask & F::LIVE_TIME)
        reply.u64(total.liveTimeNs);
    if (mask & F::DEAD_TIME)
        reply.u64(total.deadTimeNs);
    if (mask & F::OVERFLOWS)
        reply.u32(total.overflows);
    if (mask & F::UNDERFLOWS)
        reply.u32(total.underflows);
    if (mask & F::ENTRIES)
        reply.u64(total.entries);
    if (mask & F::ROI_COUNT)
        reply.u32(spectrum->roiCount);
    if (mask & F::FILE_PATH)
        reply.text(spectrum->filePath, sizeof spectrum->filePath);
    if (mask & F::PERIOD)
        reply.u32(spectrum->period);
    if (mask & F::GAIN_STABILIZER)
        reply.u32(spectrum->gainStabilizer.enabled != 0 ? 1u : 0u);
    if (mask & F::LABEL)
        reply.text(spectrum->label, sizeof spectrum->label);
    if (mask & F::START_TIME)
        reply.text(spectrum->startTime, sizeof spectrum->startTime);
    if (mask & F::STOP_TIME)
        reply.text(spectrum->stopTime, sizeof spectrum->stopTime);
    return SRV_GiveReply(&reply, SRV_SUCCESS, replySize, status);
}

// Command 28: u64 dataMask, index path, then the spectrum file path, the
// period (u32), the gain stabiliser's switch (u32), the label.
void* SRV_CmdSetEnergySpectrum(SRVCommandRequest& request, uint32_t*, SRVStatus_t* status) {
    const uint64_t mask = request.dataMask;
    using F = SetFields;
    char filePath[SRV_PATH_SIZE] = "";
    uint32_t period = 0;
    uint32_t stabilizer = 0;
    char label[LABEL_SIZE] = "";
    bool complete = (!(mask & F::FILE_PATH) || request.fields.text(filePath, sizeof filePath)) &&
                    (!(mask & F::PERIOD) || request.fields.u32(&period)) &&
                    (!(mask & F::GAIN_STABILIZER) || request.fields.u32(&stabilizer)) &&
                    (!(mask & F::LABEL) || request.fields.text(label, sizeof label));
    if (!complete) {
        *status = request.fields.status();
        return nullptr;
    }
    // The spectrum is saved at the end where the client says only inside the
    // server's folders; an empty path would leave it nowhere to be saved.
    if (mask & F::FILE_PATH) {
        *status = filePath[0] == '\0'
                      ? refuseEmptyPath()
                      : SRV_CheckClientPath(ZarnLogModule(SRVLog::Spectra), "Spectrum file", filePath, true);
        if (*status != SRV_SUCCESS)
            return nullptr;
    }
    *status = SRV_FindAndLockObject(request);
    if (*status != SRV_SUCCESS)
        return nullptr;
    SRVEnergySpectrum_t* spectrum = request.objectAs<SRVEnergySpectrum_t>();
    if (mask & F::FILE_PATH)
        std::snprintf(spectrum->filePath, sizeof spectrum->filePath, "%s", filePath);
    if (mask & F::PERIOD)
        spectrum->period = period;
    if (mask & F::GAIN_STABILIZER)
        switchGainStabilizer(spectrum, stabilizer);
    if (mask & F::LABEL)
        std::snprintf(spectrum->label, sizeof spectrum->label, "%s", label);
    *status = SRV_UnlockBoardInto(request.board, SRV_SUCCESS);
    return nullptr;
}

// Command 29: u64 cmdMaskIn, u64 cmdMaskOut, index path.
void* SRV_CmdClearEnergySpectrum(SRVCommandRequest& request, uint32_t*, SRVStatus_t* status) {
    *status = SRV_ClearEnergySpectrum(request.objectAs<SRVEnergySpectrum_t>());
    return nullptr;
}

// Command 42: u64 dataMask, index path; the ROI's entries (u64).
void* SRV_CmdGetROI(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVROI_t* roi = nullptr;
    SRVStatus_t result = SRV_FindROI(request.board, request.path, request.pathLength, &roi);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS && (request.dataMask & ROIFields::ENTRIES))
        reply.u64(roi->entries);
    return SRV_GiveReply(&reply, result, replySize, status);
}
