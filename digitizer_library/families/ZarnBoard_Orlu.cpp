/*
 * ZarnBoard_Orlu: setup and checks of the Orlu family (its decoder is in
 * ZarnBoard_Orlu_Decode.cpp).
 */
#include "ZarnBoard_Orlu.h"

#include <string.h>

#include "DravikLog.h"
#include "ZarnFamilyRows.h"
#include "ZarnFamilySupport.h"

namespace {

constexpr GENERIC_MemoryCodes_t kMemoryCodes = {{1, 8}, {1u << 18, 1u << 21}};

bool modelContains(const c_Digitizer_t* d, const char* part) {
    // The copy is one byte longer than the field, so a name that fills ModelName without a
    // terminator still ends before strstr reads it.
    char model[sizeof d->descriptor.ModelName + 1];
    memcpy(model, d->descriptor.ModelName, sizeof d->descriptor.ModelName);
    model[sizeof model - 1] = '\0';
    return strstr(model, part) != NULL;
}

/* The range of the board's supplies from its model name: PMT ("SC"), SD
 * ("SD") or else HPGe. */
int initHVChannel(c_Digitizer_t* d, uint32_t i, const GENERIC_HVRanges_t& ranges) {
    // "SC" is tested before "SD", so a name containing both gets the PMT range.
    if (modelContains(d, "SC"))
        return GENERIC_InitHVChannel(ZarnLogModule(DravikLog::Orlu), d, i, ranges.pmt, 1);
    if (modelContains(d, "SD"))
        return GENERIC_InitHVChannel(ZarnLogModule(DravikLog::Orlu), d, i, ranges.sd, 2);
    return GENERIC_InitHVChannel(ZarnLogModule(DravikLog::Orlu), d, i, ranges.hpge, 0);
}

} // namespace

int ORLU_InitBoard(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int code = GENERIC_ReadMemorySize(ZarnLogModule(DravikLog::Orlu), d, &kMemoryCodes);
    if (code == 0)
        code = GENERIC_InitChannelDescriptor(ZarnLogModule(DravikLog::Orlu), d, 32);
    if (code != 0)
        return code;
    c_BoardDescriptor_t* desc = &d->descriptor;
    const ZarnFamilyRow_t* family = ZarnFamily_Find(desc->FamilyCode);
    desc->HVChannels = family->hvChannels;
    // An adcBits of 0 in the family row means the board's own ADC_NBits is used.
    desc->ADCBits = family->adcBits != 0 ? family->adcBits : desc->ADC_NBits;

    GENERIC_HVRanges_t ranges;
    // The ranges are looked up even when there are no HV channels, and a failure of that lookup is
    // still returned.
    code = GENERIC_FindHVRanges(ZarnLogModule(DravikLog::Orlu), d, &ranges);
    // Stops at the first channel whose setup fails and returns that code.
    for (uint32_t i = 0; code == 0 && i < desc->HVChannels; ++i)
        code = initHVChannel(d, i, ranges);
    return code;
}
