/*
 * ZarnBoard_Vesk: setup of the Vesk family and its probe tables (its
 * decoders are in ZarnBoard_Vesk_Decode.cpp).
 */
#include "ZarnBoard_Vesk.h"

#include "DravikLog.h"
#include "ZarnFamilyRows.h"
#include "ZarnFamilySupport.h"
#include "ZarnParameters.h"

namespace {

// Selector to probe code; -1 marks a refused selector.
constexpr int32_t kProbeTableA[8] = {19, 20, 21, 13, 23, 22, -1, -1};
constexpr int32_t kProbeTableB[8] = {25, 20, 16, 15, 23, 22, -1, -1};

} // namespace

// Selectors of 8 and above also give -1, so a caller only needs to test the sign.
int32_t VESK_DigitalProbeCodeA(uint32_t selector) { return selector < 8 ? kProbeTableA[selector] : -1; }

int32_t VESK_DigitalProbeCodeB(uint32_t selector) { return selector < 8 ? kProbeTableB[selector] : -1; }

int VESK_InitBoard(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int code = GENERIC_InitChannelDescriptor(ZarnLogModule(DravikLog::Vesk), d, 128);
    if (code != 0)
        return code;
    c_BoardDescriptor_t* desc = &d->descriptor;
    // The high-voltage channel count comes from the family's table entry.
    desc->HVChannels = ZarnFamily_Find(desc->FamilyCode)->hvChannels;
    /* Every range must be defined, although only the PMT range is used. */
    GENERIC_HVRanges_t ranges;
    code = GENERIC_FindHVRanges(ZarnLogModule(DravikLog::Vesk), d, &ranges);
    // The loop stops at the first failure, and a failed range lookup skips it; every channel is
    // set up on the PMT range.
    for (uint32_t i = 0; code == 0 && i < desc->HVChannels; ++i)
        code = GENERIC_InitHVChannel(ZarnLogModule(DravikLog::Vesk), d, i, ranges.pmt, 1);
    return code;
}

// Memory size, then board init, then parameters; each step runs only after the previous one
// succeeds.
int VESK_SetupFirmware(c_Digitizer_t* d, const c_LogModule_t* log) {
    int code = GENERIC_ReadMemorySize(log, d, &GENERIC_kMemoryCodes130To135);
    if (code != 0)
        return code;
    code = VESK_InitBoard(d);
    if (code != 0)
        return code;
    code = GENERIC_LoadParameters(d);
    if (code != 0) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Can't load the parameters of the board (loader error %i).", code);
        // The loader's own code is logged, then replaced by DPPL_ERR_PARAMETER.
        return DPPL_ERR_PARAMETER;
    }
    return 0;
}

int VESK_InitDPPPSD(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int code = VESK_SetupFirmware(d, ZarnLogModule(DravikLog::Vesk));
    if (code != 0)
        return code;
    // The channel-zero enable bits are cleared only for families whose table entry asks for it.
    return ZarnFamily_Find(d->descriptor.FamilyCode)->clearsChannelZeroEnables
               ? GENERIC_ClearChannelZeroEnableBits(ZarnLogModule(DravikLog::Vesk), d)
               : 0;
}
