/*
 * ZarnFamilySupport: the board-layer helpers the family drivers call (the PLL
 * rule, the steps of the family setups), below the drivers so that they do
 * not call up into the layer that dispatches to them. The messages of the
 * PLL rule go to the board layer's log ("ZarnBoard_GENERICLog.txt"); those of
 * the setup steps to the calling family's.
 */
#include "ZarnFamilySupport.h"

#include <stddef.h>
#include <string.h>

#include "DravikLog.h"
#include "ZarnBoardAccess.h"
#include "ZarnHighVoltage.h"
#include "ZarnParameters.h"

namespace {
// Register holding the board's memory code. GENERIC_ReadMemorySize takes bits 8-15 of the word
// read from it.
constexpr uint32_t kRegMemoryCode = 0x8140;
} // namespace

// Logs to the board layer's own record (BoardGeneric), not the caller's. A null record gives
// DPPL_ERR_NULL_ARGUMENT, a missing parameter DPPL_ERR_PARAMETER, and a failed read the code
// c_pget returned.
int GENERIC_CheckPLLLockedParameter(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // The unlock bit is cleared first, so every path except the unlocked one leaves it clear. That
    // includes the paths where the parameter cannot be found or read.
    d->failStatus &= (uint8_t)~FAILSTATUS_PLL_UNLOCK;
    c_Parameter_t* p = c_pfind(d, DPPL_PARAM_PLLLOCKED);
    if (p == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't find 'PLL locked' parameter");
        return DPPL_ERR_PARAMETER;
    }
    double value = 0;
    int code = c_pget(d, p, &value);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't get 'PLL locked' parameter value");
        return code;
    }
    // Any non-zero reading, not only 1, counts as locked.
    if (value != 0)
        return 0;
    DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "PLL unlock detected");
    // The bit is set again only on this path, next to the DPPL_ERR_PLL_LOCK_LOSS result.
    d->failStatus |= FAILSTATUS_PLL_UNLOCK;
    return DPPL_ERR_PLL_LOCK_LOSS;
}

/* ------------------------------------------------ steps of the family setups */

namespace {

// Longest text copyRangeText stores. Since it writes up to 99 characters and a terminator, each
// destination field needs at least 100 bytes.
constexpr size_t kRangeTextMax = 99;

void copyRangeText(char* field, const char* text) {
    // strnlen stops at 99, so longer text is cut. For example, a 120-character name is stored as
    // its first 99 characters plus '\0'.
    size_t length = strnlen(text, kRangeTextMax);
    memcpy(field, text, length);
    field[length] = '\0';
}

/* Range block of a channel from its element of the definitions. */
int fillRangeBlock(const c_LogModule_t* log, c_Digitizer_t* d, c_HVRangeBlock_t* range, xmlNodePtr element,
                   uint32_t hvIndex) {
    // The element's own tag name serves as the range's codename and its "name" attribute as the
    // display name. Both must be present.
    const char* codeName = (const char*)element->name;
    const char* name = c_xml_getattributevalue(element, "name", 0);
    if (codeName == NULL || name == NULL) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "HV Range '%s' doesn't define codename or name.",
                         codeName != NULL ? codeName : "");
        return DPPL_ERR_GENERIC;
    }
    copyRangeText(range->codename, codeName);
    copyRangeText(range->name, name);
    double code = 0;
    if (c_xml_getcodefromnode(element, &code) != 0) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Cannot get code for HVRange '%s'.", codeName);
        return DPPL_ERR_GENERIC;
    }
    // The cast truncates toward zero, so a code of 2.7 in the definitions is stored as 2.
    range->rangeCode = (int32_t)code;
    range->hvIndex = hvIndex;
    return 0;
}

/* Linear conversions of the range from the channel's limits: two points
 * (max, max / lsb) and (min, min / lsb), raw = x / lsb. */
void fillLinearConversions(const c_HVChannelBlock_t* hv, c_HVRangeBlock_t* range) {
    // Slot k of range->conv is filled from quantity kQuantity[k], so reordering this table moves
    // conversions between slots.
    static const int kQuantity[DPPL_HV_CONVERSIONS] = {HVQ_VSET,     HVQ_VMAX, HVQ_ISET, HVQ_RAMPUP,
                                                       HVQ_RAMPDOWN, HVQ_VMON, HVQ_IMON};
    for (int k = 0; k < DPPL_HV_CONVERSIONS; ++k) {
        int q = kQuantity[k];
        // Example: lsb 0.1, max 3000 and min 0 give the points (3000, 30000) and (0, 0), coeff[1]
        // = 10 and step 0.1.
        double lsb = hv->lsb[q], max = hv->limitMax[q], min = hv->limitMin[q];
        c_HVConversionBlock_t* conv = &range->conv[k];
        // Clearing the block first leaves every unused point and coefficient at 0, beside the two
        // points and degree 1 set below.
        memset(conv, 0, sizeof *conv);
        conv->nPoints = 2;
        conv->points[0][0] = max;
        conv->points[0][1] = max / lsb;
        conv->points[1][0] = min;
        conv->points[1][1] = min / lsb;
        conv->degree = 1;
        conv->coeff[0] = 0;
        conv->coeff[1] = 1 / lsb;
        conv->min = min;
        conv->max = max;
        conv->step = lsb;
    }
}

/* Polarity from the model name's last letter: 'M' mixed (channel 0
 * positive, channel 1 negative), 'N' negative, 'P' positive. */
void setPolarityFromModel(const c_Digitizer_t* d, c_HVChannelBlock_t* hv, uint32_t i) {
    // strnlen is bounded by the field's size, so a name that fills the field without a terminator
    // is read only within the field.
    size_t length = strnlen(d->descriptor.ModelName, sizeof d->descriptor.ModelName);
    // An empty model name yields '\0'. No letter then matches, and the polarity keeps whatever
    // value it had.
    char last = length > 0 ? d->descriptor.ModelName[length - 1] : '\0';
    // A last letter other than M, N or P also leaves hv->polarity untouched.
    if (last == 'M')
        hv->polarity = i == 0 ? 0 : 1;
    else if (last == 'N')
        hv->polarity = 1;
    else if (last == 'P')
        hv->polarity = 0;
}

} // namespace

int GENERIC_ReadMemorySize(const c_LogModule_t* log, c_Digitizer_t* d, const GENERIC_MemoryCodes_t* codes) {
    // The replay check comes before any register access.
    if (d->replay) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "A replay record has no board to set up.");
        return DPPL_ERR_FILE_DIGITIZER;
    }
    c_BoardDescriptor_t* desc = &d->descriptor;
    uint32_t word = 0;
    // The read goes through the record's access table rather than straight to a handle.
    int r = ZarnAccess_OfData(d)->readRegister(d, kRegMemoryCode, &word);
    if (r != 0) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "ZarnComm_Read32(%d, 0x%X, &data) failed with error %i.",
                         (int)desc->CommHandle, kRegMemoryCode, r);
        return DPPL_ERR_READ_REGISTER;
    }
    // Example: a word of 0x1000 gives code 16. With GENERIC_kMemoryCodes130To135 that matches
    // code[1], so MemSize is 0x100000. A word of 0x0200 gives code 2 and MemSize 0x20000.
    uint32_t memoryCode = (word >> 8) & 0xFF;
    // code[0] is compared first, so if both codes are equal, size[0] wins.
    if (memoryCode == codes->code[0])
        desc->MemSize = codes->size[0];
    else if (memoryCode == codes->code[1])
        desc->MemSize = codes->size[1];
    else {
        // On this path MemSize keeps its previous value.
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Invalid memory code %u.", (unsigned)memoryCode);
        return DPPL_ERR_INVALID_MEMORY_CODE;
    }
    return 0;
}

int GENERIC_CheckChannelCount(const c_LogModule_t* log, c_Digitizer_t* d) {
    const c_BoardDescriptor_t* desc = &d->descriptor;
    // A board reporting exactly DPPL_MAX_CHANNELS channels passes.
    if (desc->Channels <= DPPL_MAX_CHANNELS)
        return 0;
    DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "The board reports %u channels; at most %u are supported.",
                     (unsigned)desc->Channels, (unsigned)DPPL_MAX_CHANNELS);
    return DPPL_ERR_GENERIC;
}

int GENERIC_InitChannelDescriptor(const c_LogModule_t* log, c_Digitizer_t* d, uint32_t memBlock) {
    // The count check runs before the descriptor is touched, so a refused board leaves MemBlock
    // and the counts unchanged.
    int code = GENERIC_CheckChannelCount(log, d);
    if (code != 0)
        return code;
    c_BoardDescriptor_t* desc = &d->descriptor;
    desc->MemBlock = memBlock;
    desc->ADCBits = desc->ADC_NBits;
    // Narrowed to 8 bits after the check above.
    desc->NumChannels = (uint8_t)desc->Channels;
    desc->NumGroups = 0;
    desc->HVChannels = 0;
    return 0;
}

// Read-modify-write of the register behind channel 0's DPPL_PARAM_CH_ENABLED parameter. Only bits
// 2 and 3 change. The read goes through the access table and the write through
// GENERIC_WriteRegister.
int GENERIC_ClearChannelZeroEnableBits(const c_LogModule_t* log, c_Digitizer_t* d) {
    c_Parameter_t* p = c_pfindc(d, 0, DPPL_PARAM_CH_ENABLED);
    if (p == NULL) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Error. Mandatory 'DPPL_PARAM_CH_ENABLED' parameter not found");
        return DPPL_ERR_PARAMETER;
    }
    const int32_t handle = d->descriptor.CommHandle;
    uint32_t value = 0;
    int r = ZarnAccess_OfData(d)->readRegister(d, p->regaddr, &value);
    if (r != 0) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "ZarnComm_Read32(%d, 0x%X, &data) failed with error %i.", (int)handle,
                         (unsigned)p->regaddr, r);
        // A failed read logs two messages: the raw access error and the register that was being
        // read.
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Error while reading from register %u", (unsigned)p->regaddr);
        return DPPL_ERR_READ_REGISTER;
    }
    // Example: a register reading 0x1F is written back as 0x13.
    if (GENERIC_WriteRegister(d, p->regaddr, value & ~0xCu) != 0) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Error while writing to register %u", (unsigned)p->regaddr);
        return DPPL_ERR_WRITE_REGISTER;
    }
    return 0;
}

// Only the first child of each name is taken. The three out fields are written before they are
// checked, so on failure some may hold nodes and others null.
int GENERIC_FindHVRanges(const c_LogModule_t* log, c_Digitizer_t* d, GENERIC_HVRanges_t* out) {
    xmlNodePtr ranges =
        c_xml_getfirstnodefromxpathquery(c_getLibraryDefinitions(), "/Definitions/ParameterValues/HV_RANGES");
    if (ranges == NULL) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Cannot find HV_RANGES in definitions document.");
        return DPPL_ERR_GENERIC;
    }
    out->hpge = c_xml_getfirstchildrenelementfromname(ranges, "HV_RANGE_HPGE");
    out->pmt = c_xml_getfirstchildrenelementfromname(ranges, "HV_RANGE_PMT");
    out->sd = c_xml_getfirstchildrenelementfromname(ranges, "HV_RANGE_SD");
    // Checked in the order HPGe, PMT, SD, and only the first missing one is reported. If both PMT
    // and SD are missing, the message names PMT.
    const char* missing = out->hpge == NULL ? "HPGe" : out->pmt == NULL ? "PMT" : out->sd == NULL ? "SD" : NULL;
    if (missing != NULL) {
        DRAVIK_BOARD_LOG(log, d, C_LOG_ERROR, "Definitions document doesn't define %s range.", missing);
        return DPPL_ERR_GENERIC;
    }
    return 0;
}

int GENERIC_InitHVChannel(const c_LogModule_t* log, c_Digitizer_t* d, uint32_t i, xmlNodePtr range,
                          int32_t activeRange) {
    // i serves both as the record slot in d->hv and as hvIndex.
    c_HVChannelBlock_t* hv = &d->hv[i];
    // regBase is the board's channel count, so register channel index = Channels + i. channelRegs
    // refuses the channel unless that sum is at most 0xF, for example 8 channels plus HV channel 0
    // gives index 8.
    hv->regBase = d->descriptor.Channels;
    hv->hvIndex = i;
    hv->handle = d->handle;
    // Limits must be loaded before fillLinearConversions, which reads hv->lsb, limitMax and
    // limitMin. A failed load is logged to the caller's log under the name "c_hvloadp".
    int hvCode = _hvLoadLimits(hv);
    if (hvCode != HV_SUCCESS) {
        DRAVIK_LOG(log, C_LOG_ERROR, "From %s: %s", "c_hvloadp", _hvErrorText(hvCode));
        return DPPL_ERR_HV;
    }
    setPolarityFromModel(d, hv, i);
    // rangeCount and activeRange are set before the range block is filled. A failure in
    // fillRangeBlock therefore leaves them set with block 0 partly written.
    hv->rangeCount = 1;
    hv->activeRange = activeRange;
    int code = fillRangeBlock(log, d, &hv->ranges[0], range, i);
    if (code != 0)
        return code;
    fillLinearConversions(hv, &hv->ranges[0]);
    return 0;
}
