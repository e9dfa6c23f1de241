/*
 * ZarnBoard_Pemb: setup and checks of the Pemb family (its decoders are in
 * ZarnBoard_Pemb_Decode.cpp).
 */
#include "ZarnBoard_Pemb.h"

#include "DravikLog.h"
#include "ZarnFamilyRows.h"
#include "ZarnFamilySupport.h"

namespace {

constexpr GENERIC_MemoryCodes_t kMemoryCodes = {{1, 8}, {1u << 16, 1u << 19}};
// Written with 0 by PEMB_RestoreADCShutdown, but only when no over-temperature bit is set.
constexpr uint32_t kRegShutdownRelease = 0x81C0;

/* Reads a board parameter that a check needs; missing: -26 with the
 * "Can't find" text, unreadable: its code with the "Can't get" text. */
int readBoardParameter(c_Digitizer_t* d, int32_t code, const char* label, double* value) {
    // A missing parameter gives DPPL_ERR_PARAMETER. Otherwise c_pget's own code is returned, and
    // *value is meaningful only when that code is 0.
    c_Parameter_t* p = c_pfind(d, code);
    if (p == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR, "Can't find '%s' parameter", label);
        return DPPL_ERR_PARAMETER;
    }
    int r = c_pget(d, p, value);
    if (r != 0)
        DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR, "Can't get '%s' parameter value", label);
    return r;
}

int readOverTemperatureMask(c_Digitizer_t* d, uint8_t* mask) {
    double value = 0;
    int code = readBoardParameter(d, DPPL_PARAM_CHOVERTEMP, "Overtemp mask", &value);
    // Only the low 8 bits survive the narrowing. Example: 5.0 gives mask 0x05, bits 0 and 2.
    if (code == 0)
        *mask = (uint8_t)(uint64_t)value;
    return code;
}

} // namespace

int PEMB_InitBoard(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int code = GENERIC_ReadMemorySize(ZarnLogModule(DravikLog::Pemb), d, &kMemoryCodes);
    if (code != 0)
        return code;
    const double period = ZarnFamily_Find(d->descriptor.FamilyCode)->samplePeriod;
    // A sample period of 0.0 in the family row marks a family this setup refuses.
    if (period == 0.0) {
        DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR, "Unsupported family %u.", (unsigned)d->descriptor.FamilyCode);
        return DPPL_ERR_INVALID_FAMILY;
    }
    code = GENERIC_InitChannelDescriptor(ZarnLogModule(DravikLog::Pemb), d, 128);
    // The period is written only after the channel descriptor was set up.
    if (code == 0)
        d->descriptor.SamplePeriod = period;
    return code;
}

int PEMB_CheckADCShutdown(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // Both flags and the mask are cleared first, so a check that passes leaves no stale
    // over-temperature state.
    d->failStatus &= (uint8_t) ~(FAILSTATUS_OVER_TEMPERATURE | FAILSTATUS_ADC_SHUTDOWN);
    d->overTempMask = 0;
    double shutdown = 0;
    int code = readBoardParameter(d, DPPL_PARAM_CHSHUTDOWN, "Shutdown status", &shutdown);
    if (code != 0)
        return code;
    // Only a value of exactly 1.0 counts as a shutdown; any other value returns 0.
    if (shutdown != 1.0)
        return 0;
    DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR, "ADC automatic shutdown detected");
    d->failStatus |= FAILSTATUS_ADC_SHUTDOWN;
    uint8_t mask = 0;
    // A failed mask read returns its code with FAILSTATUS_ADC_SHUTDOWN already set.
    if ((code = readOverTemperatureMask(d, &mask)) != 0)
        return code;
    // A shutdown with an empty mask gives DPPL_ERR_ADC_SHUTDOWN; a non-empty mask gives
    // DPPL_ERR_TEMPERATURE_FAILURE below.
    if (mask == 0)
        return DPPL_ERR_ADC_SHUTDOWN;
    d->failStatus |= FAILSTATUS_OVER_TEMPERATURE;
    d->overTempMask = mask;
    DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR, "Overtemp detected. Mask = 0x%hhX", mask);
    return DPPL_ERR_TEMPERATURE_FAILURE;
}

int PEMB_RestoreADCShutdown(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // Only the over-temperature flag is cleared here; FAILSTATUS_ADC_SHUTDOWN keeps the value the
    // check gave it.
    d->failStatus &= (uint8_t)~FAILSTATUS_OVER_TEMPERATURE;
    d->overTempMask = 0;
    uint8_t mask = 0;
    int code = readOverTemperatureMask(d, &mask);
    if (code != 0)
        return code;
    // The release register is written only with an empty mask, and the write's code is returned.
    if (mask == 0)
        return c_rwrite(d, kRegShutdownRelease, 0);
    d->failStatus |= FAILSTATUS_OVER_TEMPERATURE;
    d->overTempMask = mask;
    DRAVIK_BOARD_LOG(DravikLog::Pemb, d, C_LOG_ERROR,
                     "Cannot restore ADC auto shutdown. Overtemp detected. Mask = 0x%hhX", mask);
    return DPPL_ERR_TEMPERATURE_FAILURE;
}
