/*
 * ZarnBoard_GENERIC: board open, setup, default values, status checks and
 * replay values. The other pieces of the layer: ZarnBoard_GENERIC_DACFlash,
 * _Acquisition, _Read and _CFD; the firmware setups are ZarnFirmwareSetup's,
 * the helpers the drivers call ZarnFamilySupport's.
 *
 * The open runs once per c_newDigitizer: device open, board information,
 * reset, setup (descriptor fields, family init, collections, default values,
 * buffers), status check and restore. Every failure after the device answered
 * closes it again and frees what the open built, so the caller only has to
 * reset the record.
 */
#include "ZarnBoard_GENERIC.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CBoard_Scope.h"
#include "DravikLog.h"
#include "ZarnBoardAccess.h"
#include "ZarnDigitizer.h"
#include "ZarnFamilyRows.h"
#include "ZarnFirmwareTable.h"
#include "ZarnParameters.h"
#include "ZarnROBuffDumper.h"
#include "ZarnRecordMemory.h"
#include "ZarnRecordQueries.h"

namespace {

// Register holding the LVDS control bits. The setup reads it and writes it back with bit 0x100
// added, so every other bit stays as it was, and only when the descriptor has LVDS groups.
constexpr uint32_t kRegLvdsControl = 0x811C;
// Read only by GENERIC_RestorePLLUnlock, which throws away the value it reads, as it does for
// kRegAcqStatus.
constexpr uint32_t kRegPllLatch = 0xEF04;
constexpr uint32_t kRegAcqStatus = 0x8104;

// A nonzero replay field marks a record that plays back a file. GENERIC_RestorePLLUnlock refuses
// such a record with DPPL_ERR_FILE_DIGITIZER before it touches any register.
bool isReplay(const c_Digitizer_t* d) { return d->replay != 0; }

/* ------------------------------------------------------------------- open */

/* The message and library status of a failed board open (the device's
 * codes go through the same table). */
int mapOpenError(int code, const c_ConnParams_t* params) {
    // Each case only logs. Only ZARN_DGTZ_UnsupportedBaseAddress returns its own status; every
    // other code, known or not, ends as DPPL_ERR_DIGITIZER_API. The link type and base address
    // come from params and log as 0 when params is NULL, which is the register-level device open.
    switch (code) {
    case ZARN_DGTZ_CommError:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to a comm error: %i", code);
        break;
    case ZARN_DGTZ_InvalidLinkType:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to an invalid link type: %i",
                   params != NULL ? params->linkType : 0);
        break;
    case ZARN_DGTZ_MaxDevicesError:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR,
                   "Open digitizer failed due to max number of devices already connected: %i", code);
        break;
    case ZARN_DGTZ_BadBoardType:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to a unsupported board type: %i",
                   code);
        break;
    case ZARN_DGTZ_OutOfMemory:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to an out of memory error: %i",
                   code);
        break;
    case ZARN_DGTZ_CalibrationError:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to a board calibration error: %i",
                   code);
        break;
    case ZARN_DGTZ_AlreadyOpen:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Requested device is already open: %i", code);
        break;
    case ZARN_DGTZ_UnsupportedBaseAddress:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to an unsupported base address: %u",
                   params != NULL ? params->vmeBase : 0u);
        return DPPL_ERR_UNSUPPORTED_BASE_ADDRESS;
    default:
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Open digitizer failed due to a generic error: %i", code);
        break;
    }
    return DPPL_ERR_DIGITIZER_API;
}

// Wraps c_breset. Any nonzero device code is logged and then collapsed to DPPL_ERR_DIGITIZER_API,
// so the open's caller sees that status and never the device's code.
int resetBoard(c_Digitizer_t* d) {
    int code = c_breset(d);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Error in ZARN_DGTZ_Reset: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    return 0;
}

/* Gives back everything the open built (buffers, collections, the scope
 * buffer), then closes the board. */
void undoOpen(c_Digitizer_t* d) {
    // The buffers, the collections and the scope buffer are freed while the board is still open;
    // the device close runs last.
    _freeDgtzBuffers(d);
    _freeParamCollections(d);
    SCOPE_FreeBuffer(d);
    ZarnAccess_OfBoard(d)->opening.undoOpen(d); /* the device by its family, as its open wrote it */
}

/* The firmware setup of the record's DPP code (its row in the firmware
 * table): type name, descriptor fields, family init, parameters. */
int dispatchFirmware(c_Digitizer_t* d) {
    // Needs descriptor.DPPCode already parsed from the channel firmware release;
    // GENERIC_SetupDigitizer calls parseFirmwareRelease first for this reason.
    const ZarnFirmware_t* firmware = ZarnFirmware_Find(d->descriptor.DPPCode);
    if (firmware == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Unsupported DPP code %d.",
                         (int)d->descriptor.DPPCode);
        return DPPL_ERR_INVALID_DPP_CODE;
    }
    return ZarnFirmware_Setup(firmware, d);
}

/* A decimal number as "%d" reads it (blanks, a sign, digits) that fits 32
 * bits: the position after it, or NULL. The text may come from a file. */
const char* readDecimal(const char* text, int32_t* value) {
    char* end = NULL;
    // errno is cleared first so that an ERANGE left by an earlier call cannot refuse a valid
    // number.
    errno = 0;
    long long read = strtoll(text, &end, 10);
    // end == text means no digits were consumed. The range test refuses text such as "3000000000",
    // which fits a long long but not 32 bits. For "139.12", read is 139 and end points at the '.'.
    if (end == text || errno == ERANGE || read < INT32_MIN || read > INT32_MAX)
        return NULL;
    *value = (int32_t)read;
    return end;
}

/* "<major>.<minor>", both decimal; the major number is the DPP code. */
bool parseFirmwareRelease(c_Digitizer_t* d) {
    // The buffer is one byte longer than the field, so a release that fills the field without a
    // terminator still ends in NUL.
    char text[sizeof d->descriptor.ChannelFirmwareRel + 1];
    memcpy(text, d->descriptor.ChannelFirmwareRel, sizeof d->descriptor.ChannelFirmwareRel);
    text[sizeof text - 1] = '\0';
    int32_t major = 0, minor = 0;
    const char* point = readDecimal(text, &major);
    // "139.12" gives major 139 and minor 12. "139" fails because *point is NUL and not '.'.
    // "139.x" fails because the second read finds no digits. Text after the minor number is not
    // checked, so "139.12abc" is accepted.
    if (point == NULL || *point != '.' || readDecimal(point + 1, &minor) == NULL)
        return false;
    d->descriptor.DPPCode = major;
    d->descriptor.DPPMinorRev = minor;
    return true;
}

void setDumperBaseName(c_Digitizer_t* d) {
    char name[DPPL_DUMPER_BASE_SIZE];
    // strnlen bounds the model name because the field may have no terminator. A model "M1" with
    // serial 512 gives "RawData_M1_512".
    int length = snprintf(name, sizeof name, "RawData_%.*s_%u",
                          (int)strnlen(d->descriptor.ModelName, sizeof d->descriptor.ModelName),
                          d->descriptor.ModelName, (unsigned)d->descriptor.SerialNumber);
    // A negative length or a name that would be truncated leaves writer.baseName as it was.
    if (length >= 0 && (size_t)length < sizeof name)
        memcpy(d->writer.baseName, name, (size_t)length + 1);
}

/* Whether a board that reports its state reports its configuration done. */
bool boardConfigurationDone(c_Digitizer_t* d) {
    // A family that does not report its state always counts as not configured, as does a failed
    // lookup or read. The value is truncated before the compare, so any value from 1.0 up to but
    // not including 2.0 counts as done.
    if (!ZarnFamily_Find(d->descriptor.FamilyCode)->reportsItsState)
        return false;
    c_Parameter_t* p = c_pfind(d, DPPL_PARAM_BOARD_CONFIG_STATUS);
    double value = 0;
    if (p == NULL || c_pget(d, p, &value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_WARNING, "Unable to retrieve %s parameter value.",
                         "DPPL_PARAM_BOARD_CONFIG_STATUS");
        return false;
    }
    return (int64_t)value == 1;
}

/* ---------------------------------------------------------- default values */

/* Which parameters of a high-voltage collection the walk leaves alone. */
struct HVFilter {
    bool active;     /* the collection is a high-voltage one */
    bool skipOnCode; /* DPPL_PARAM_HVCH_ON is never set here */
    bool configured; /* board configuration done: skip non-hvconfig parameters */
    bool channelOn;  /* DPP code 142 with the channel on: skip non-hvon parameters */
};

// An inactive filter skips nothing. The checks run in order: the on code is skipped silently, then
// the configured test, then the channel-on test. A parameter that fails both of the last two logs
// only the configured message.
bool skipParameter(c_Digitizer_t* d, const c_Parameter_t* p, const HVFilter& filter) {
    if (!filter.active)
        return false;
    if (filter.skipOnCode && p->code == DPPL_PARAM_HVCH_ON)
        return true;
    if (filter.configured && !p->hvconfig) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_DETAIL, "HV configured. Skipping param '%s'.", p->name);
        return true;
    }
    if (filter.channelOn && !p->hvon) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_DETAIL, "HV ON. Skipping param '%s'.", p->name);
        return true;
    }
    return false;
}

/* One parameter to its preferred value ("LEAVE_AS_IS": the board's value). */
int setDefaultValue(c_Digitizer_t* d, c_Parameter_t* p) {
    // With leaveAsIs, the board's current value becomes preferred, so the set that follows writes
    // back what the board already holds. A failed read stops the set.
    if (p->leaveAsIs) {
        double value = 0;
        if (c_pget(d, p, &value) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error getting parameter '%s' value with 'LEAVE_AS_IS' default option", p->name);
            return DPPL_ERR_PARAMETER;
        }
        p->preferred = value;
    }
    // Every default, leaveAsIs or not, goes through the ordinary set path.
    return GENERIC_SetParam(d, p, p->preferred, 0);
}

/* Every parameter of a collection; a -30 is passed over. On failure the
 * failing parameter's code is reported through failedCode. */
int setCollectionDefaults(c_Digitizer_t* d, c_ParamCollection_t* coll, const HVFilter& filter, int32_t* failedCode) {
    // A NULL collection counts as success. items[i] holds code firstCode + i. For firstCode 100
    // and lastCode 104 there are 5 slots, and a failure at i = 2 reports code 102. failedCode is
    // written only on failure.
    if (coll == NULL)
        return 0;
    int32_t slots = coll->lastCode - coll->firstCode + 1;
    for (int32_t i = 0; i < slots; ++i) {
        c_Parameter_t* p = coll->items[i];
        if (p == NULL || skipParameter(d, p, filter))
            continue;
        int code = setDefaultValue(d, p);
        // DPPL_ERR_NULL_ARGUMENT from a parameter does not stop the walk; any other nonzero code
        // ends it.
        if (code != 0 && code != DPPL_ERR_NULL_ARGUMENT) {
            *failedCode = coll->firstCode + i;
            return code;
        }
    }
    return 0;
}

bool hvChannelIsOn(c_Digitizer_t* d, uint32_t h) {
    // A missing parameter or a failed read counts as off, so the hvon filter is then not applied.
    c_Parameter_t* p = c_pfindhvc(d, (int32_t)h, DPPL_PARAM_HVCH_ON);
    double value = 0;
    if (p == NULL || c_pget(d, p, &value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_WARNING, "Unable to retrieve %s parameter value.",
                         "DPPL_PARAM_HVCH_ON");
        return false;
    }
    return value != 0;
}

/* The active range's first parameters into the channel's active copy: codes
 * first, first+1, first+5, first+6, first+4 (stops at the first missing). */
void copyActiveRange(c_HVChannelBlock_t* hv, const c_ParamCollection_t* coll) {
    if (coll == NULL)
        return;
    static const int32_t kOffsets[5] = {0, 1, 5, 6, 4};
    for (int k = 0; k < 5; ++k) {
        // Each code comes from firstCode plus its offset. With firstCode 200, slots 0 to 4 take
        // codes 200, 201, 205, 206 and 204. A missing code leaves that slot and every later slot
        // holding its old value.
        c_Parameter_t* p = _pretrieve(coll, coll->firstCode + kOffsets[k]);
        if (p == NULL)
            return;
        hv->activeCopy[k] = p->value;
    }
}

int activeRangeOf(c_Digitizer_t* d, uint32_t h, uint32_t* range) {
    // An index at or past DPPL_MAX_HV_RANGES is refused as well, because the caller uses it to
    // index d->hv[h].ranges.
    if (GENERIC_GetHVActiveRangeIndex(d, h, range) != 0 || *range >= DPPL_MAX_HV_RANGES) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't find active HV range for HV channel %u",
                         (unsigned)h);
        return DPPL_ERR_PARAMETER;
    }
    return 0;
}

int setHVChannelDefaults(c_Digitizer_t* d, uint32_t h) {
    // The configuration status is read once per channel and shared by both filters; channelOn is
    // filled in on the next line.
    HVFilter filter = {true, true, boardConfigurationDone(d), false};
    filter.channelOn = hvChannelIsOn(d, h);
    int32_t failed = -1;
    // The channel's own collection comes first, with DPPL_PARAM_HVCH_ON never set.
    int code = setCollectionDefaults(d, d->hv[h].coll, filter, &failed);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                         "Error %i setting default value for hv channel %u parameter %i", code, (unsigned)h, failed);
        return code;
    }
    uint32_t range = 0;
    if ((code = activeRangeOf(d, h, &range)) != 0)
        return code;
    // The range collection keeps the configured test but not the on code or the hvon test, so a
    // range parameter is not held back because the channel is on.
    HVFilter rangeFilter = {true, false, filter.configured, false};
    code = setCollectionDefaults(d, d->hv[h].ranges[range].coll, rangeFilter, &failed);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                         "Error %i setting default value for hv range %u, hv channel %u, parameter %i", code,
                         (unsigned)range, (unsigned)h, failed);
        return code;
    }
    // The active range index is read again after the range defaults are set, and the copy below
    // uses this second reading.
    if (activeRangeOf(d, h, &range) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Error %i while updating hv channel %u info",
                         DPPL_ERR_PARAMETER, (unsigned)h);
        return DPPL_ERR_PARAMETER;
    }
    copyActiveRange(&d->hv[h], d->hv[h].ranges[range].coll);
    return 0;
}

/* Walks every category in the fixed order; the first failure ends it. */
int setEveryDefault(c_Digitizer_t* d) {
    // The order is fixed: board, groups, channels, LVDS groups, virtual traces, HV channels,
    // monitor outputs, VGAs. Each loop stops at the smaller of the descriptor count and the array
    // size.
    const HVFilter none = {false, false, false, false};
    const c_BoardDescriptor_t* desc = &d->descriptor;
    int32_t failed = -1;
    int code = setCollectionDefaults(d, d->boardColl, none, &failed);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                         "Error %i setting default value for board parameter %i", code, failed);
        return code;
    }
    for (uint8_t g = 0; g < desc->NumGroups && g < DPPL_MAX_GROUPS; ++g) {
        if ((code = setCollectionDefaults(d, d->groupColl[g], none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for group %hhu parameter %i", code, g, failed);
            return code;
        }
    }
    for (uint8_t c = 0; c < desc->NumChannels && c < DPPL_MAX_CHANNELS; ++c) {
        if ((code = setCollectionDefaults(d, d->channels[c].coll, none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for channel %hhu parameter %i", code, c, failed);
            return code;
        }
    }
    for (uint32_t l = 0; l < desc->LVDSGroups && l < DPPL_MAX_LVDS_GROUPS; ++l) {
        if ((code = setCollectionDefaults(d, d->lvdsColl[l], none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for lvds group %u parameter %i", code, (unsigned)l,
                             failed);
            return code;
        }
    }
    // This loop walks every virtual-trace slot up to DPPL_MAX_VTRACES and skips the empty ones,
    // whatever the descriptor's trace counts say.
    for (uint32_t t = 0; t < DPPL_MAX_VTRACES; ++t) {
        if (d->vtrace[t].coll == NULL)
            continue;
        if ((code = setCollectionDefaults(d, d->vtrace[t].coll, none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for virtual trace %u parameter %i", code, (unsigned)t,
                             failed);
            return code;
        }
    }
    for (uint32_t h = 0; h < desc->HVChannels && h < DPPL_MAX_HV_CHANNELS; ++h) {
        if ((code = setHVChannelDefaults(d, h)) != 0)
            return code;
    }
    for (uint32_t m = 0; m < desc->MonOuts && m < DPPL_MAX_MONOUTS; ++m) {
        // The same monOutColl is walked once for each monitor output, so its parameters are set
        // MonOuts times.
        if ((code = setCollectionDefaults(d, d->monOutColl, none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for mon out %u parameter %i", code, (unsigned)m, failed);
            return code;
        }
    }
    for (uint32_t v = 0; v < desc->VGAs && v < DPPL_MAX_VGAS; ++v) {
        if ((code = setCollectionDefaults(d, d->vgaColl[v], none, &failed)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Error %i setting default value for VGA %u parameter %i", code, (unsigned)v, failed);
            return code;
        }
    }
    return 0;
}

/* ------------------------------------------------------------ replay values */

/* Doubles held by a value block of a recorded file (0 when unknown). */
size_t blockEntries(const double* block) { return block != NULL ? c_malloc_size(block) / sizeof(double) : 0; }

/* Pins every parameter of a collection to its recorded value: a software-only
 * list of exactly that one value. Codes past the end of the block read as
 * -1.0, as codes the recorder did not hold. The set hooks are unbound too: a
 * pinned value never changes, and a hook would set other pinned parameters or
 * reallocate the buffers through the live board's path. */
void pinRecordedValues(c_ParamCollection_t* coll, const double* block) {
    // A NULL collection or block leaves the collection untouched.
    if (coll == NULL || block == NULL)
        return;
    size_t entries = blockEntries(block);
    int32_t slots = coll->lastCode - coll->firstCode + 1;
    for (int32_t i = 0; i < slots; ++i) {
        c_Parameter_t* p = coll->items[i];
        if (p == NULL)
            continue;
        // With a block of 3 entries and a collection of 5 slots, slots 3 and 4 are pinned to -1.0.
        double value = (size_t)i < entries ? block[i] : -1.0;
        p->regaddr = 0;
        p->mask = C_PARAM_FULL_MASK;
        p->swcheck = NULL; /* software-only whatever a check would say */
        p->preset = NULL;
        p->postset = NULL;
        p->setfcn = NULL;
        p->type = C_PARAM_TYPE_LIST;
        // The whole list is cleared first, so only entry 0 remains and count is 1.
        memset(p->values, 0, sizeof p->values);
        p->values[0].value = value;
        p->values[0].regvalue = 0;
        p->count = 1;
        p->value = value;
    }
}

} // namespace

/* ========================================================================= */

int GENERIC_OpenDigitizer(c_Digitizer_t* d, const c_ConnParams_t* params) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    /* No connection parameters: the register-level device. */
    const ZarnAccessOpening_t* opening = params == NULL ? &ZarnAccess_Device.opening : &ZarnAccess_Live.opening;
    // The access row is chosen by params: NULL takes ZarnAccess_Device, anything else
    // ZarnAccess_Live.
    int openCode = opening->open(d, params);
    // kind is set before the open's code is checked, so it is set on a failed open too.
    d->kind = DGTZ_KIND_OPEN;
    if (openCode != 0)
        return mapOpenError(openCode, params);
    if ((openCode = opening->prepare(d)) != 0)
        return openCode;

    // linkFlag is 1 only for link type 1 with base address 0; NULL params gives 0.
    d->linkFlag = params != NULL && params->linkType == 1 && params->vmeBase == 0 ? 1 : 0;
    // From here on each step runs only while code is still 0, and any failure reaches undoOpen at
    // the end.
    int code = opening->readInformation(d);
    if (code == 0)
        code = resetBoard(d);
    if (code == 0 && (code = GENERIC_SetupDigitizer(d)) != 0)
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Error setting up digitizer.");
    // A status that is not clean is not an error by itself; the open fails only when
    // GENERIC_RestoreStatus fails. A board without boardStatus gets DPPL_ERR_NOT_SUPPORTED here,
    // but GENERIC_RestoreStatus returns 0 for it, so the open goes on.
    if (code == 0 && c_checkStatus(d) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_INFO,
                         "GENERIC_CheckStatus() failed. The status was not clean.");
        if ((code = GENERIC_RestoreStatus(d)) != 0)
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't restore status.");
    }
    if (code == 0)
        code = opening->finishOpen(d);
    if (code != 0)
        undoOpen(d);
    return code;
}

int GENERIC_SetupDigitizer(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_BoardDescriptor_t* desc = &d->descriptor;
    // Form factors 0 and 1 get 4 LVDS groups and 2 and 3 get none. Any other form factor is
    // refused before the release is parsed or anything else is written.
    if (desc->FormFactor == 0 || desc->FormFactor == 1)
        desc->LVDSGroups = 4;
    else if (desc->FormFactor == 2 || desc->FormFactor == 3)
        desc->LVDSGroups = 0;
    else {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Unsupported form factor %u.",
                         (unsigned)desc->FormFactor);
        return DPPL_ERR_GENERIC;
    }
    // The DPP code parsed here selects the firmware row in dispatchFirmware, so the parse must
    // come first.
    if (!parseFirmwareRelease(d)) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't parse the channel firmware release '%.40s'.",
                         desc->ChannelFirmwareRel);
        return DPPL_ERR_GENERIC;
    }
    setDumperBaseName(d);
    // MonOuts and VGAs are zeroed before the firmware setup runs.
    desc->MonOuts = 0;
    desc->VGAs = 0;

    int code = dispatchFirmware(d);
    if (code != 0)
        return code;
    if (desc->LVDSGroups > 0) {
        uint32_t value = 0;
        if ((code = c_rread(d, kRegLvdsControl, &value)) != 0 ||
            (code = c_rwrite(d, kRegLvdsControl, value | 0x100)) != 0)
            return code;
    }
    // Any failure of the default walk or the buffer allocation is reported as
    // DPPL_ERR_INIT_DIGITIZER; the original code appears only in the log.
    if ((code = GENERIC_SetAllParameters(d)) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "GENERIC_SetAllParameters(...) failed with error %i",
                         code);
        return DPPL_ERR_INIT_DIGITIZER;
    }
    // Only a family that reports its state and does not yet report its configuration done gets
    // 0x5B90 written to register 0xEF20.
    if (ZarnFamily_Find(desc->FamilyCode)->reportsItsState && !boardConfigurationDone(d)) {
        // A negative handle is refused before the write.
        if (d->handle < 0)
            return DPPL_ERR_WAVEFORM_SETUP; /* no such device slot */
        if (ZarnAccess_OfData(d)->writeRegister(d, 0xEF20, 0x5B90) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_WARNING, "Unable to set 0x5B90.");
            return DPPL_ERR_FIRMWARE_NOT_SUPPORTED;
        }
    }
    return 0;
}

int GENERIC_SetAllParameters(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    /* Every set runs with automatic reallocation off; the buffers are sized
     * once at the end from the final values. */
    c_Parameter_t* autoAlloc = c_pfind(d, DPPL_PARAM_AUTOALLOC_BUFFERS);
    bool allocate = true;
    if (autoAlloc != NULL) {
        // The current value is remembered, and preferred is forced to 0, so the walk (which sets
        // every parameter to preferred) keeps automatic allocation off.
        allocate = autoAlloc->value != 0;
        autoAlloc->preferred = 0;
        if (GENERIC_SetParam(d, autoAlloc, 0, 0) != 0) {
            DRAVIK_BOARD_LOG(
                DravikLog::BoardGeneric, d, C_LOG_WARNING,
                "Cannot set parameter DPPL_PARAM_AUTOALLOC_BUFFERS to FALSE. Going on anyway with legacy behaviour.");
            // If it cannot be turned off, allocation runs at the end as before.
            allocate = true;
        }
    }
    int code = setEveryDefault(d);
    if (code != 0)
        return code;
    // For example, a value of 1 gives allocate true. The parameter is set to 0, the walk runs, 1
    // is restored, and _brealloc runs once.
    double remembered = allocate ? 1.0 : 0.0;
    // The restore goes through c_pset and runs only when the value differs from the remembered
    // one.
    if (autoAlloc != NULL && autoAlloc->value != remembered) {
        if ((code = c_pset(d, autoAlloc, remembered)) != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "Cannot restore previous value of parameter DPPL_PARAM_AUTOALLOC_BUFFERS.");
            return code;
        }
    }
    // With automatic allocation off, the buffers are not sized here.
    if (!allocate)
        return 0;
    DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_DETAIL, "Allocating buffers after GENERIC_SetAllParameters");
    if ((code = _brealloc(d)) != 0) {
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "From %s: %s", "c_brealloc", c_decodeError(code));
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Cannot allocate buffers.");
        return code;
    }
    DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_DETAIL, "RO Buffer Size=%u B",
                     (unsigned)d->roBuffer.ROAllocSize);
    return 0;
}

int GENERIC_LoadFileParameters(c_Digitizer_t* d, const c_RawDataHeader_t* header) {
    if (d == NULL || header == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // This builds the replay record's parameters; any loader error is reported as
    // DPPL_ERR_PARAMETER.
    int code = GENERIC_LoadParameters(d);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                         "Can't load the parameters of the recorded board (loader error %i).", code);
        return DPPL_ERR_PARAMETER;
    }
    const c_BoardDescriptor_t* desc = &d->descriptor;
    pinRecordedValues(d->boardColl, header->brdparams);
    for (uint32_t g = 0; g < desc->NumGroups && g < DPPL_MAX_GROUPS; ++g)
        pinRecordedValues(d->groupColl[g], header->grparams[g]);
    for (uint32_t c = 0; c < desc->NumChannels && c < DPPL_MAX_CHANNELS; ++c)
        pinRecordedValues(d->channels[c].coll, header->chparams[c]);
    for (uint32_t l = 0; l < desc->LVDSGroups && l < DPPL_MAX_LVDS_GROUPS; ++l)
        pinRecordedValues(d->lvdsColl[l], header->lgparams[l]);
    // Unlike the default walk, replay bounds the virtual traces by the analog plus digital trace
    // counts.
    uint32_t traces = desc->AnalogVTraces + desc->DigitalVTraces;
    for (uint32_t t = 0; t < traces && t < DPPL_MAX_VTRACES; ++t)
        pinRecordedValues(d->vtrace[t].coll, header->vtparams[t]);
    for (uint32_t h = 0; h < desc->HVChannels && h < DPPL_MAX_HV_CHANNELS; ++h) {
        pinRecordedValues(d->hv[h].coll, header->hvchparams[h]);
        // Only range 0 of each HV channel is pinned, from hvrangeparams[h]. A range count of zero
        // or less is logged but does not fail the load; the load still returns 0.
        if ((int32_t)d->hv[h].rangeCount <= 0)
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Invalid HV Range %i for HV channel %i",
                             (int)d->hv[h].rangeCount, (int)h);
        else
            pinRecordedValues(d->hv[h].ranges[0].coll, header->hvrangeparams[h]);
    }
    for (uint32_t m = 0; m < desc->MonOuts && m < DPPL_MAX_MONOUTS; ++m)
        pinRecordedValues(d->monOutColl, header->moparams[m]);
    for (uint32_t v = 0; v < desc->VGAs && v < DPPL_MAX_VGAS; ++v)
        pinRecordedValues(d->vgaColl[v], header->vgaparams[v]);
    return 0;
}

int GENERIC_CheckAutoShutdown(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    const ZarnFirmware_t* firmware = ZarnFirmware_Find(d->descriptor.DPPCode);
    if (firmware == NULL)
        return DPPL_ERR_INVALID_DPP_CODE;
    // A firmware row without this hook counts as a passed check.
    return firmware->checkShutdown != NULL ? firmware->checkShutdown(d) : 0;
}

int GENERIC_CheckPLLLock(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    const ZarnFirmware_t* firmware = ZarnFirmware_Find(d->descriptor.DPPCode);
    if (firmware == NULL)
        return DPPL_ERR_INVALID_DPP_CODE;
    // As with the shutdown check, a row without checkPLL passes.
    return firmware->checkPLL != NULL ? firmware->checkPLL(d) : 0;
}

int c_checkStatus(c_Digitizer_t* d) {
    if (!isOpenRecord(d))
        return DPPL_ERR_DIGITIZER_NOT_OPEN;
    // A board without boardStatus is refused here, while GENERIC_RestoreStatus treats the same
    // board as success.
    if (!ZarnAccess_OfBoard(d)->boardStatus)
        return DPPL_ERR_NOT_SUPPORTED;
    int code = GENERIC_CheckAutoShutdown(d);
    // The PLL lock is checked only when the auto-shutdown check passed.
    return code != 0 ? code : GENERIC_CheckPLLLock(d);
}

int GENERIC_RestorePLLUnlock(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    if (isReplay(d))
        return DPPL_ERR_FILE_DIGITIZER;
    /* Reading both registers clears the latched condition. */
    const uint32_t latches[2] = {kRegPllLatch, kRegAcqStatus};
    // The registers are read in order, PLL latch first; the first failed read stops the loop with
    // DPPL_ERR_READ_REGISTER.
    for (uint32_t address : latches) {
        uint32_t value = 0;
        int r = ZarnAccess_OfData(d)->readRegister(d, address, &value);
        if (r != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                             "ZarnComm_Read32(%d, 0x%X, &data) failed with error %i.", (int)d->descriptor.CommHandle,
                             address, r);
            return DPPL_ERR_READ_REGISTER;
        }
    }
    // The result is the PLL lock check made after the reads, so a latch that stays set still
    // fails.
    int code = GENERIC_CheckPLLLock(d);
    if (code != 0)
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Tried to clean PLL unlock error without success");
    return code;
}

int c_restorePLLUnlock(c_Digitizer_t* d) {
    // Unlike GENERIC_RestorePLLUnlock, which checks only for NULL, this entry point first requires
    // an open record.
    if (!isOpenRecord(d))
        return DPPL_ERR_DIGITIZER_NOT_OPEN;
    return GENERIC_RestorePLLUnlock(d);
}

int GENERIC_RestoreStatus(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // A board without boardStatus has nothing to restore and succeeds.
    if (!ZarnAccess_OfBoard(d)->boardStatus)
        return 0;
    const ZarnFirmware_t* firmware = ZarnFirmware_Find(d->descriptor.DPPCode);
    if (firmware == NULL)
        return DPPL_ERR_INVALID_DPP_CODE;
    // A missing restoreShutdown hook counts as success. After it, the auto-shutdown is checked
    // again, and then the PLL unlock is restored.
    int code = firmware->restoreShutdown != NULL ? firmware->restoreShutdown(d) : 0;
    if (code != 0)
        return code;
    if ((code = GENERIC_CheckAutoShutdown(d)) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Tried to clean AutoShutdown error without success");
        return code;
    }
    return GENERIC_RestorePLLUnlock(d);
}

int GENERIC_GetHVActiveRangeIndex(c_Digitizer_t* d, uint32_t hvChannel, uint32_t* rangeIndex) {
    if (d == NULL || rangeIndex == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // A board that does not take the range from the control register always reports range 0.
    if (!ZarnAccess_OfBoard(d)->hvRangeFromControl) {
        *rangeIndex = 0;
        return 0;
    }
    /* The device has two high-voltage channel records: channel 2 is refused
     * like any channel beyond them. */
    int deviceCode = 0;
    uint32_t control = 0;
    // A bad handle gives -5, a channel at or past DPPL_MAX_HV_CHANNELS gives -13 and a failed read
    // gives -10. The channel bound also guards the d->hv index used below. The register address is
    // (hvChannel << 8) | 0x10EC, so channel 1 reads 0x11EC.
    if (d->handle < 0)
        deviceCode = -5;
    else if (hvChannel >= DPPL_MAX_HV_CHANNELS)
        deviceCode = -13;
    else if (ZarnAccess_OfData(d)->readRegister(d, (hvChannel << 8) | 0x10EC, &control) != 0) {
        /* The device's own prefix: the HV channel joins the board name. */
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "%.*s_%u[HV%i]: Can't read HVCHANNEL_CONTROL register.",
                   (int)strnlen(d->descriptor.ModelName, sizeof d->descriptor.ModelName), d->descriptor.ModelName,
                   (unsigned)d->descriptor.SerialNumber, (int)hvChannel);
        deviceCode = -10;
    }
    // Every device code is logged and then collapsed to DPPL_ERR_GENERIC.
    if (deviceCode != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR,
                         "GENERIC_GetHVActiveRangeIndex: XMOR_DGTZ_GetHVActiveRangeIndex failed with error %i",
                         deviceCode);
        return DPPL_ERR_GENERIC;
    }
    // The range code is bits 3 and 4 of the control value: 0x18 gives 3, 0x08 gives 1.
    uint32_t rangeCode = (control >> 3) & 0x3;
    const c_HVChannelBlock_t* hv = &d->hv[hvChannel];
    // The first range whose rangeCode matches wins; the search is bounded by both rangeCount and
    // DPPL_MAX_HV_RANGES.
    for (uint32_t r = 0; r < hv->rangeCount && r < DPPL_MAX_HV_RANGES; ++r) {
        if ((uint32_t)hv->ranges[r].rangeCode == rangeCode) {
            *rangeIndex = r;
            return 0;
        }
    }
    DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't find a HVrange corrseponding to read code %u",
                     (unsigned)rangeCode);
    return DPPL_ERR_GENERIC;
}
