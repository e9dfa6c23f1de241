/* ZarnParameters_Values: the value engine (c_pset, c_pget, registers, free-value paths, look-ups). */
#include "ZarnParameters.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZarnBoardAccess.h"
#include "ZarnRecords.h"

#include "DravikLog.h"
#include "ZarnFamilyRows.h"
#include "ZarnParametersShared.h"
#include "ZarnRecordQueries.h"

namespace {

// Size of the copy a free-value path is parsed in. snprintf cuts a longer path to its first 255
// characters, so tokens in the cut tail are lost.
constexpr size_t kFreeValuePathSize = 256;

/* A hexadecimal number of at most 32 bits, read to its end (an optional "0x"
 * prefix, no sign, no blanks). */
bool parseHex32(const char* text, uint32_t* value) {
    if (text == NULL)
        return false;
    const char* digits = text;
    // A bare "0x" leaves no digits and is refused by the next check. Leading zeros are taken, so
    // "00000001" reads as 1.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    if (*digits == '\0')
        return false;
    // The sum is kept in 64 bits and checked after each digit, so it can't wrap: before a step it
    // is at most 0xFFFFFFFF, and times 16 plus 15 still fits. Example: "0x1F" gives 1 then 31,
    // while "1FFFFFFFF" fails at its ninth digit.
    uint64_t parsed = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        int digit;
        if (*c >= '0' && *c <= '9')
            digit = *c - '0';
        else if (*c >= 'a' && *c <= 'f')
            digit = *c - 'a' + 10;
        else if (*c >= 'A' && *c <= 'F')
            digit = *c - 'A' + 10;
        else
            return false;
        parsed = parsed * 16 + (uint64_t)digit;
        if (parsed > 0xFFFFFFFFull)
            return false;
    }
    *value = (uint32_t)parsed;
    return true;
}

/* A decimal number without sign, read to its end. */
bool parseUnsignedDecimal(const char* text, uint32_t* value) {
    if (text == NULL || *text == '\0')
        return false;
    uint64_t parsed = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        // Same overflow guard as the hex reader: "4294967295" passes, but "4294967296" fails at
        // its last digit.
        parsed = parsed * 10 + (uint64_t)(*c - '0');
        if (parsed > 0xFFFFFFFFull)
            return false;
    }
    *value = (uint32_t)parsed;
    return true;
}

uint8_t writeOnlyCode() {
    // As a static local, the code is looked up once, on the first call, and reused after that.
    static const uint8_t code = c_getAccessTypeCode("WRITEONLY");
    return code;
}

/* Round a value to the step incr from base, halves away from zero. */
double roundToStep(double value, double base, double incr) { return round((value - base) / incr) * incr + base; }

// A step of zero, infinity or not-a-number (isfinite fails for it) would make the division in
// roundToStep meaningless, so such a parameter is never rounded.
bool hasUsableStep(const c_Parameter_t* param) { return param->incr != 0 && isfinite(param->incr); }

/* Register field of a value without valtoreg: truncated toward zero to a
 * 64-bit integer (saturated at its limits), low 32 bits. */
uint32_t truncatedField(double value) {
    // 9223372036854775807.0 is 2^63 as a double. At or beyond either limit the cast would be
    // undefined, so the limit is used instead: its low 32 bits are 0xFFFFFFFF for the top and 0
    // for the bottom.
    if (value >= 9223372036854775807.0)
        return (uint32_t)INT64_MAX;
    if (value <= -9223372036854775808.0)
        return (uint32_t)INT64_MIN;
    // Example: 3.9 becomes 3, and -1.5 becomes -1, whose low 32 bits are 0xFFFFFFFF.
    return (uint32_t)(int64_t)value;
}

} // namespace

/* ==========================================================================
 * Value engine
 * ========================================================================== */

namespace {

// A parameter's own swcheck, when present, decides alone. Otherwise register address 0 marks a
// value kept only in the record.
bool isSoftwareOnly(const c_ParamRef_t* ref) {
    if (ref->param->swcheck != NULL)
        return ref->param->swcheck(ref);
    return ref->param->regaddr == 0;
}

/* Broadcast addresses 0x80nn (nn above 0x01) are written there but read at
 * 0x10nn. */
uint32_t readAddressOf(const c_Digitizer_t* digitizer, const c_Parameter_t* param) {
    uint32_t address = param->regaddr;
    uint32_t low = address & 0xFF;
    // Only bits 8 to 15 of the address are tested. Example: 0x8034 is read at 0x1034, while 0x8000
    // and 0x8001 are read where they are written.
    if (((address >> 8) & 0xFF) == 0x80 && low != 0x00 && low != 0x01) {
        uint32_t readAddress = low | 0x1000;
        DRAVIK_BOARD_LOG(
            DravikLog::ParameterValues, digitizer, C_LOG_DETAIL,
            "Addr 0x%04X of parameter '%s' seems to be a broadcast address, will instead use 0x%04X to read the value.",
            address, param->name, readAddress);
        return readAddress;
    }
    return address;
}

// The channel is bits 8 to 11 of the register address, so 0x1234 gives 2.
uint32_t registerChannel(const c_Parameter_t* param) { return (param->regaddr >> 8) & 0xF; }

/* Whether a high-voltage channel of the board is on: only a board that
 * reports its state says so; any other board's is off. */
bool hvChannelIsOn(c_Digitizer_t* digitizer, uint32_t hvChannel) {
    // A family that doesn't report its state is treated as off, so the HV guard in
    // GENERIC_SetParam never refuses a set on it.
    if (!ZarnFamily_Find(digitizer->descriptor.FamilyCode)->reportsItsState)
        return false;
    c_Parameter_t* on = c_pfindhvc(digitizer, (int32_t)hvChannel, DPPL_PARAM_HVCH_ON);
    double value = 0;
    // A missing HVCH_ON parameter or a failed read is logged and counts as off, so the set goes
    // on.
    if (on == NULL || c_pget(digitizer, on, &value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_WARNING, "Unable to retrieve %s parameter value.",
                         on != NULL ? on->name : "HVCH_ON");
        return false;
    }
    // The value is truncated to an integer first, so 0.5 counts as off.
    return (int64_t)value != 0;
}

/* Acquisition status that decides whether param may be set now. */
int32_t acquisitionStatusFor(c_Digitizer_t* digitizer, const c_Parameter_t* param, int32_t* category) {
    // Only families with per-channel acquisition look up the category, and only they write
    // *category. Otherwise it stays as the caller left it, and the board-wide status decides.
    if (ZarnFamily_Find(digitizer->descriptor.FamilyCode)->channelAcquisition) {
        *category = c_getParamCategory(digitizer, param->code);
        // The channel slot comes from the register address (registerChannel), not from a channel
        // index passed in.
        if (*category == PARAM_CATEGORY_CHANNEL)
            return digitizer->channels[registerChannel(param)].acqStatus;
    }
    return digitizer->acqStatus;
}

/* Field shift of a mask (trailing zero bits); the mask must not be 0. */
uint32_t fieldShift(uint32_t mask) { return (uint32_t)__builtin_ctz(mask); }

/* A value that no bound of the parameter made finite: nothing is set. */
int refuseValue(c_Digitizer_t* digitizer, const c_Parameter_t* param, double value) {
    // Reached when a value is still not finite after its bounds are applied. Nothing is written,
    // and the result is always DPPL_ERR_PARAMETER.
    DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                     "Value %f is not a valid number for parameter '%s'", value, param->name);
    return DPPL_ERR_PARAMETER;
}

/* Category of a parameter not looked up yet. */
constexpr int32_t kCategoryNotAsked = INT32_MIN;

/* Sets under way on this thread: the update functions of a set make sets of
 * their own, which run inside it. */
thread_local int setsUnderWay = 0;

/* The statuses of buffers that can't be allocated. */
bool buffersCantBeHad(int result) { return result == DPPL_ERR_OUT_OF_MEMORY || result == DPPL_ERR_READOUT_BUFFER; }

/* The set itself: checks, conversion, register or set function, update
 * functions, read-back. */
int setParamValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double value);

/* A set whose buffers can't be had leaves the board as it was: the value it
 * replaced is set again, and with it (its update functions run again) the
 * registers and buffers that follow from it. Otherwise the board would
 * deliver aggregates or traces larger than the buffers it kept, and every
 * read of them would fail. */
void restoreValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double previous);

} // namespace

extern "C" {

int c_pset(c_Digitizer_t* digitizer, c_Parameter_t* param, double value) {
    if (param != NULL) {
        // NaN is checked here as well as in setParamValue because preferred is written before the
        // set below.
        if (isnan(value)) {
            /* Never stored, never converted: a preferred value must stay usable. */
            DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                             "Value %f is not a valid number for parameter '%s'", value, param->name);
            return DPPL_ERR_PARAMETER;
        }
        // The preferred value is stored before the set is attempted, so it stays even when
        // GENERIC_SetParam refuses or fails.
        param->preferred = value;
    }
    // A NULL param skips both steps above and is refused here with DPPL_ERR_NULL_ARGUMENT.
    return GENERIC_SetParam(digitizer, param, value, 0);
}

int c_pset_nopref(c_Digitizer_t* digitizer, c_Parameter_t* param, double value) {
    // Same path as c_pset with flags 0, but preferred is left untouched.
    return GENERIC_SetParam(digitizer, param, value, 0);
}

int c_pget(c_Digitizer_t* digitizer, c_Parameter_t* param, double* value) {
    // A second-generation replay is refused before any read.
    if (isSecondGenerationReplay(digitizer))
        return DPPL_ERR_NOT_SUPPORTED;
    return GENERIC_GetParam(digitizer, param, value);
}

int GENERIC_SetParam(c_Digitizer_t* digitizer, c_Parameter_t* param, double value, uint32_t flags) {
    if (param == NULL)
        return DPPL_ERR_NULL_ARGUMENT;

    // A set of a read-only parameter writes nothing. It reads the register again into param->value
    // and returns that read's status, so success means only that the read worked.
    if ((flags & C_SETPARAM_SKIP_ACCESS) == 0 && param->accesstype == readOnlyCode()) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_DETAIL,
                         "Read-only register 0x%04X corresponding to parameter %s.", param->regaddr, param->name);
        if (isSecondGenerationReplay(digitizer))
            return DPPL_ERR_NOT_SUPPORTED;
        double current = 0;
        return GENERIC_GetParam(digitizer, param, &current);
    }

    /* Without a record there is no acquisition and no high voltage to guard. */
    int32_t category = kCategoryNotAsked;
    // Acquisition guard: unless acqon is 1 or the flag skips it, a set is allowed only while
    // stopped or paused. category is filled as a side effect, which saves a second look-up below.
    if (digitizer != NULL && (flags & C_SETPARAM_SKIP_ACQUISITION) == 0 && param->acqon != 1) {
        int32_t status = acquisitionStatusFor(digitizer, param, &category);
        if (status != ACQSTATUS_STOPPED && status != ACQSTATUS_PAUSED)
            return DPPL_ERR_INVALID_ACQ_STATUS;
    }
    // HV guard: unless hvon is 1, a parameter in the HV channel category is refused with
    // DPPL_ERR_HV while its channel (bits 8 to 11 of its address) is on.
    if (digitizer != NULL && (flags & C_SETPARAM_SKIP_HV) == 0 && param->hvon != 1) {
        // The category is looked up here only when the acquisition step did not already fill it.
        if (category == kCategoryNotAsked)
            category = c_getParamCategory(digitizer, param->code);
        if (category == PARAM_CATEGORY_HVCHANNEL && hvChannelIsOn(digitizer, registerChannel(param)))
            return DPPL_ERR_HV;
    }
    // The replay check comes after the guards, so a replay record still gets acquisition and HV
    // refusals first.
    if (isSecondGenerationReplay(digitizer))
        return DPPL_ERR_NOT_SUPPORTED;
    return GENERIC_SetParamValue(digitizer, param, value);
}

int GENERIC_SetParamValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double value) {
    if (param == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // previous is captured before any change, so the outermost set can put it back.
    const double previous = param->value;
    setsUnderWay++;
    int result = setParamValue(digitizer, param, value);
    setsUnderWay--;
    // Only the outermost set restores (depth back at 0), and only after a buffer failure that left
    // a changed value. A failure before the value was stored, such as in preset or the list check,
    // has nothing to undo. Example: a set from 100 to 200 whose postset fails with
    // DPPL_ERR_OUT_OF_MEMORY sets 100 again.
    if (setsUnderWay == 0 && buffersCantBeHad(result) && param->value != previous)
        restoreValue(digitizer, param, previous);
    return result;
}

} // extern "C"

namespace {

int setParamValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double value) {
    /* Not a number passes every comparison and clamp; it must never reach a
     * converter, a set function or a register. */
    if (isnan(value))
        return refuseValue(digitizer, param, value);
    c_ParamRef_t ref = {digitizer, param};

    // A list value must equal an entry exactly (double equality). Only the first
    // C_PARAM_MAX_VALUES entries are searched, even if count is larger.
    if (param->type == C_PARAM_TYPE_LIST) {
        uint32_t entries = param->count < C_PARAM_MAX_VALUES ? param->count : C_PARAM_MAX_VALUES;
        bool allowed = false;
        for (uint32_t i = 0; i < entries && !allowed; ++i)
            allowed = param->values[i].value == value;
        if (!allowed) {
            DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                             "Value %.3f is not allowed for parameter '%s'", value, param->name);
            return DPPL_ERR_PARAMETER;
        }
    }

    // preset runs before any value is stored or written. If it fails, the set ends before this
    // function changes anything.
    if (param->preset != NULL) {
        int result = param->preset(&ref);
        if (result != 0) {
            DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                             "Error from preset function while setting '%s=%.3f'", param->name, value);
            return result;
        }
    }

    if (isSoftwareOnly(&ref)) {
        if (param->type == C_PARAM_TYPE_RANGE) {
            // Example: min 2, incr 4, value 7: (7-2)/4 = 1.25 rounds to 1, giving 6. With an
            // infinite min, the step is counted from 0.
            if (hasUsableStep(param))
                value = roundToStep(value, isfinite(param->min) ? param->min : 0.0, param->incr);
            // Rounding comes before clamping, so a rounded value past a bound is brought back to
            // it.
            value = GENERIC_ClampParamValue(digitizer, param, value);
            if (!isfinite(value)) /* an infinite value beyond an infinite bound */
                return refuseValue(digitizer, param, value);
        }
        // With a setfcn, storing param->value is left to it; this branch doesn't store it.
        if (param->setfcn != NULL) {
            int result = param->setfcn(&ref, value);
            if (result != 0)
                return result;
        } else {
            param->value = value;
        }
    } else {
        // The unreachable address is checked before any clamping, conversion or board access.
        if (param->regaddr == C_PARAM_UNREACHABLE_ADDRESS) {
            DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                             "Parameter '%s' has no register the board can reach.", param->name);
            return DPPL_ERR_PARAMETER;
        }
        // Register-backed values are clamped but not rounded here. GENERIC_GetParam rounds them on
        // the read-back below.
        if (param->type == C_PARAM_TYPE_RANGE)
            value = GENERIC_ClampParamValue(digitizer, param, value);
        // This check applies to every type, not only ranges.
        if (!isfinite(value))
            return refuseValue(digitizer, param, value);
        // Without valtoreg, the value is truncated by truncatedField.
        uint32_t field = param->valtoreg != NULL ? param->valtoreg(&ref, value) : truncatedField(value);
        uint32_t word = field;
        // A partial mask needs a read-modify-write: the field is shifted into place, and the other
        // bits keep their current contents. Example: mask 0x0F00, field 5 and current 0x12345678
        // give 0x12340578.
        if (param->mask != C_PARAM_FULL_MASK) {
            if (param->mask == 0) {
                DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                                 "Parameter '%s' has an empty register mask.", param->name);
                return DPPL_ERR_PARAMETER;
            }
            uint32_t current = 0;
            // The current word is read at the read address (a broadcast address is read at 0x10nn)
            // but written at regaddr below.
            int result = GENERIC_ReadRegister(digitizer, readAddressOf(digitizer, param), &current);
            if (result != 0)
                return result;
            // Bits of field above the mask's width are dropped by the mask.
            word = (param->mask & (field << fieldShift(param->mask))) | (~param->mask & current);
        }
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_DETAIL,
                         "Setting '%s=%.3f' writing 0x%08X to 0x%X.", param->name, value, word, param->regaddr);
        int result = GENERIC_WriteRegister(digitizer, param->regaddr, word);
        if (result != 0)
            return result;
        // param->value changes only after the write succeeded.
        param->value = value;
    }

    // postset runs after the value is stored. If it fails, the new value stays in place, and
    // GENERIC_SetParamValue may restore the old one.
    if (param->postset != NULL) {
        int result = param->postset(&ref);
        if (result != 0) {
            DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                             "Error from postset function while setting '%s=%.3f'", param->name, value);
            return result;
        }
    }
    // The read-back refreshes param->value from the board, rounded to the step, and its status
    // becomes the set's result.
    double readBack = 0;
    return GENERIC_GetParam(digitizer, param, &readBack);
}

void restoreValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double previous) {
    // refused keeps the value the failed set left behind, for the log.
    double refused = param->value;
    setsUnderWay++; /* a restore that fails in its turn is not restored again */
    // setParamValue is called directly, so preset, the checks and postset all run again for
    // previous.
    int result = setParamValue(digitizer, param, previous);
    setsUnderWay--;
    if (result == 0)
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_WARNING,
                         "The buffers for '%s=%.3f' can't be had: it is back at %.3f.", param->name, refused, previous);
    else
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                         "The buffers for '%s=%.3f' can't be had, and it can't be set back to %.3f (%d).", param->name,
                         refused, previous, result);
}

} // namespace

extern "C" {

int GENERIC_GetParam(c_Digitizer_t* digitizer, c_Parameter_t* param, double* value) {
    if (param == NULL || value == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // An unreachable parameter fails here even if it is software-only.
    if (param->regaddr == C_PARAM_UNREACHABLE_ADDRESS)
        return DPPL_ERR_PARAMETER;
    c_ParamRef_t ref = {digitizer, param};
    // Software-only and write-only values come from the record's cache without touching the board.
    if (isSoftwareOnly(&ref)) {
        *value = param->value;
        return 0;
    }
    if (param->accesstype == writeOnlyCode()) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_DETAIL,
                         "Read from write-only register 0x%04X, using last written value which equals to '%s'=%.3f.",
                         param->regaddr, param->name, param->value);
        *value = param->value;
        return 0;
    }
    uint32_t readAddress = readAddressOf(digitizer, param);
    uint32_t word = 0;
    int result = GENERIC_ReadRegister(digitizer, readAddress, &word);
    if (result != 0)
        return result;
    // The mask is checked after the read, so a zero mask still costs one register access.
    if (param->mask == 0)
        return DPPL_ERR_PARAMETER; /* no field to take from the word */
    // Example: mask 0x0F00 and word 0x12340578 give field 5.
    uint32_t field = param->mask == C_PARAM_FULL_MASK ? word : (word & param->mask) >> fieldShift(param->mask);
    double converted = param->regtoval != NULL ? param->regtoval(&ref, field) : (double)field;
    // Example: min 0, incr 8, converted 13: 13/8 = 1.625 rounds to 2, giving 16. Conversions that
    // are not-a-number or infinite are left unrounded.
    if (param->type == C_PARAM_TYPE_RANGE && hasUsableStep(param) && isfinite(converted))
        converted = roundToStep(converted, isfinite(param->min) ? param->min : 0.0, param->incr);
    // Every successful register read also updates the cached value.
    param->value = converted;
    *value = converted;
    DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_DETAIL,
                     "Read 0x%08X from 0x%04X, which equals to '%s'=%.3f.", word, readAddress, param->name, converted);
    return 0;
}

double GENERIC_ClampParamValue(c_Digitizer_t* digitizer, c_Parameter_t* param, double value) {
    if (param == NULL)
        return value;
    // max is applied before min, so when min is above max the result is min. A not-a-number value
    // passes both tests unchanged.
    if (value > param->max) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_WARNING,
                         "'%s'=%.3f is a too big value. Using max=%.3f instead.", param->name, value, param->max);
        value = param->max;
    }
    if (value < param->min) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_WARNING,
                         "'%s'=%.3f is a too small value. Using min=%.3f instead.", param->name, value, param->min);
        value = param->min;
    }
    return value;
}

uint32_t GENERIC_ListValToReg(const c_ParamRef_t* ref, double value) {
    if (ref == NULL || ref->param == NULL)
        return 0;
    const c_Parameter_t* param = ref->param;
    uint32_t entries = param->count < C_PARAM_MAX_VALUES ? param->count : C_PARAM_MAX_VALUES;
    // This is a linear search over at most C_PARAM_MAX_VALUES entries, and the first equal value
    // wins.
    for (uint32_t i = 0; i < entries; ++i) {
        if (param->values[i].value == value)
            return param->values[i].regvalue;
    }
    DRAVIK_BOARD_LOG(DravikLog::ParameterValues, ref->board, C_LOG_WARNING,
                     "Can't find the given value (%f) in list. Will be used %f instead.", value,
                     param->values[0].value);
    // An unknown value maps to the first entry's register value, with a warning.
    return param->values[0].regvalue;
}

double GENERIC_ListRegToVal(const c_ParamRef_t* ref, uint32_t field) {
    if (ref == NULL || ref->param == NULL)
        return 0;
    const c_Parameter_t* param = ref->param;
    uint32_t entries = param->count < C_PARAM_MAX_VALUES ? param->count : C_PARAM_MAX_VALUES;
    for (uint32_t i = 0; i < entries; ++i) {
        // This is the inverse of GENERIC_ListValToReg: the first entry with that register value
        // wins, and an unknown field gives the first entry's value.
        if (param->values[i].regvalue == field)
            return param->values[i].value;
    }
    DRAVIK_BOARD_LOG(DravikLog::ParameterValues, ref->board, C_LOG_WARNING,
                     "Can't find a value for register value %u. This should never happen. Will return default %f.",
                     field, param->values[0].value);
    return param->values[0].value;
}

/* ------------------------------------------------------------- registers */

int GENERIC_WriteRegister(c_Digitizer_t* digitizer, uint32_t address, uint32_t value) {
    if (digitizer == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // A replay record is refused before the access routine is looked up.
    if (digitizer->replay)
        return DPPL_ERR_FILE_DIGITIZER;
    // handle is read only for the log message.
    int32_t handle = digitizer->descriptor.CommHandle;
    // The board's access routine does the write. Any nonzero status is logged and then becomes
    // DPPL_ERR_WRITE_REGISTER.
    int result = ZarnAccess_OfData(digitizer)->writeRegister(digitizer, address, value);
    if (result != 0) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                         "ZarnComm_Write32(%d, 0x%X, 0x%X) failed with error %i.", handle, address, value, result);
        return DPPL_ERR_WRITE_REGISTER;
    }
    return 0;
}

int GENERIC_ReadRegister(c_Digitizer_t* digitizer, uint32_t address, uint32_t* value) {
    if (digitizer == NULL || value == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    if (digitizer->replay)
        return DPPL_ERR_FILE_DIGITIZER;
    int32_t handle = digitizer->descriptor.CommHandle;
    // As with the write, a failed status is logged and mapped to DPPL_ERR_READ_REGISTER.
    int result = ZarnAccess_OfData(digitizer)->readRegister(digitizer, address, value);
    if (result != 0) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                         "ZarnComm_Read32(%d, 0x%X, &data) failed with error %i.", handle, address, result);
        return DPPL_ERR_READ_REGISTER;
    }
    return 0;
}

int c_rwrite(c_Digitizer_t* digitizer, uint32_t address, uint32_t value) {
    // A public alias that adds no checks beyond those of GENERIC_WriteRegister.
    return GENERIC_WriteRegister(digitizer, address, value);
}

int c_rread(c_Digitizer_t* digitizer, uint32_t address, uint32_t* value) {
    return GENERIC_ReadRegister(digitizer, address, value);
}

/* ------------------------------------------------------ free-value paths */

int GENERIC_ParseFreeValuePath(const char* path, uint32_t* address, uint32_t* mask, uint8_t* shift) {
    if (path == NULL || address == NULL || mask == NULL || shift == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    char buffer[kFreeValuePathSize];
    // The path is copied because strtok_r writes terminators into the text it splits.
    snprintf(buffer, sizeof buffer, "%s", path);

    /* Tokens: the first ends at '/', the others are split at '-'; empty
     * tokens are skipped; at most three count. */
    char* tokens[3] = {NULL, NULL, NULL};
    int count = 0;
    char* save = NULL;
    // The first call splits at '/', later ones at '-'. Example: "1080/4-7" gives "1080", "4" and
    // "7", and "1080/0F00" gives "1080" and "0F00". Tokens past the third are ignored.
    for (char* token = strtok_r(buffer, "/", &save); token != NULL && count < 3; token = strtok_r(NULL, "-", &save))
        tokens[count++] = token;

    if (count == 0) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Empty free value path.");
        return DPPL_ERR_GENERIC;
    }
    // The address and mask accept an optional "0x" prefix, while start and end bits are decimal.
    if (!parseHex32(tokens[0], address)) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Unable to parse registry address '%s'.", tokens[0]);
        return DPPL_ERR_GENERIC;
    }
    // A bare address names the whole register.
    if (count == 1) {
        *mask = C_PARAM_FULL_MASK;
        *shift = 0;
        return 0;
    }
    // With two tokens, the second is a mask taken as it stands.
    if (count == 2) {
        if (!parseHex32(tokens[1], mask)) {
            DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Unable to parse mask '%s'.", tokens[1]);
            return DPPL_ERR_GENERIC;
        }
        *shift = 0; /* the value stands in register position */
        return 0;
    }
    uint32_t start = 0, end = 0;
    if (!parseUnsignedDecimal(tokens[1], &start)) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Unable to parse start bit '%s'.", tokens[1]);
        return DPPL_ERR_GENERIC;
    }
    if (!parseUnsignedDecimal(tokens[2], &end)) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Unable to parse end bit '%s'.", tokens[2]);
        return DPPL_ERR_GENERIC;
    }
    // Bits are numbered from 0 to 31.
    if (start >= 32) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Out of range start bit '%s'.", tokens[1]);
        return DPPL_ERR_GENERIC;
    }
    if (end >= 32 || end < start) { /* a field runs upwards from its start bit */
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Out of range end bit '%s'.", tokens[2]);
        return DPPL_ERR_GENERIC;
    }
    // The mask is computed in 64 bits so end 31 never shifts a 32-bit value by 32: 2<<31 is 2^32,
    // and minus 1 gives all 32 bits. Example: start 4, end 7 give 0xFF & ~0xF = 0xF0, with shift
    // 4.
    uint64_t upTo = (2ull << end) - 1;    /* bits 0..end */
    uint64_t below = (1ull << start) - 1; /* bits 0..start-1 */
    *mask = (uint32_t)(upTo & ~below);
    *shift = (uint8_t)start;
    return 0;
}

} // extern "C"

namespace {

/* The register field a free-value path names. */
struct FreeValueField {
    // These stay 0 until freeValueField fills them.
    uint32_t address = 0, mask = 0;
    uint8_t shift = 0;
};

/* The field of a free-value path, on a record that has registers behind it;
 * 0 or the refusal. */
int freeValueField(const c_Digitizer_t* digitizer, const char* path, FreeValueField* field) {
    // The replay refusal comes before parsing, so a bad path on such a record is reported as not
    // supported.
    if (isSecondGenerationReplay(digitizer))
        return DPPL_ERR_NOT_SUPPORTED;
    return GENERIC_ParseFreeValuePath(path, &field->address, &field->mask, &field->shift);
}

} // namespace

extern "C" {

int c_fvset(c_Digitizer_t* digitizer, const char* path, const char* hexValue) {
    if (digitizer == NULL || path == NULL || hexValue == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    FreeValueField field;
    int result = freeValueField(digitizer, path, &field);
    if (result != 0)
        return result;
    uint32_t value = 0;
    if (!parseHex32(hexValue, &value)) {
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Unable to parse value '%s'.", hexValue);
        return DPPL_ERR_GENERIC;
    }
    // The value is shifted by the field's start bit. For a path with an explicit mask the shift is
    // 0, so the value must already be in register position.
    uint32_t word = value << field.shift;
    // Example: path "1080/4-7", value "A" and current 0x12345678 give word 0xA0, merged into
    // 0x123456A8.
    if (field.mask != C_PARAM_FULL_MASK) {
        uint32_t current = 0;
        result = GENERIC_ReadRegister(digitizer, field.address, &current);
        if (result != 0)
            return result;
        // Value bits outside the mask are dropped.
        word = (field.mask & word) | (~field.mask & current);
    }
    return GENERIC_WriteRegister(digitizer, field.address, word);
}

int c_fvget(c_Digitizer_t* digitizer, const char* path, char* hexOut) {
    if (digitizer == NULL || path == NULL || hexOut == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    FreeValueField field;
    int result = freeValueField(digitizer, path, &field);
    if (result != 0)
        return result;
    uint32_t word = 0;
    result = GENERIC_ReadRegister(digitizer, field.address, &word);
    if (result != 0)
        return result;
    // At most 8 lower-case hex digits plus a terminator are written, so hexOut must hold 9 bytes.
    // Example: word 0x123456A8 with mask 0xF0 and shift 4 gives "a".
    snprintf(hexOut, 9, "%x", (word & field.mask) >> field.shift);
    return 0;
}

/* ---------------------------------------------------------------- lookups */

} // extern "C"

namespace {

// Every look-up below first needs a record that isOpenRecord accepts.
bool lookupAllowed(const c_Digitizer_t* digitizer) { return isOpenRecord(digitizer); }

/* Whether index is below bound; otherwise "Invalid <what> <index>" is logged. */
bool indexWithin(c_Digitizer_t* digitizer, int32_t index, uint64_t bound, const char* what) {
    // Example: index 3 with bound 2 logs "Invalid Channel 3" and returns false.
    if (index >= 0 && (uint64_t)index < bound)
        return true;
    DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR, "Invalid %s %i", what, index);
    return false;
}

/* Bounds of the record's slot arrays, within which every count is kept. */
uint64_t boundOf(uint64_t count, uint64_t slots) { return count < slots ? count : slots; }

} // namespace

extern "C" {

c_Parameter_t* c_pfind(c_Digitizer_t* digitizer, int32_t code) {
    if (!lookupAllowed(digitizer))
        return NULL;
    return _pretrieve(digitizer->boardColl, code);
}

c_Parameter_t* c_pfindg(c_Digitizer_t* digitizer, int32_t group, int32_t code) {
    // The group count is capped at DPPL_MAX_GROUPS, so an index never passes the end of groupColl
    // even if the descriptor reports more.
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, group, boundOf(digitizer->descriptor.NumGroups, DPPL_MAX_GROUPS), "Group"))
        return NULL;
    return _pretrieve(digitizer->groupColl[group], code);
}

c_Parameter_t* c_pfindc(c_Digitizer_t* digitizer, int32_t channel, int32_t code) {
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, channel, boundOf(digitizer->descriptor.NumChannels, DPPL_MAX_CHANNELS), "Channel"))
        return NULL;
    return _pretrieve(digitizer->channels[channel].coll, code);
}

c_Parameter_t* c_pfindlg(c_Digitizer_t* digitizer, int32_t lvdsGroup, int32_t code) {
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, lvdsGroup, boundOf(digitizer->descriptor.LVDSGroups, DPPL_MAX_LVDS_GROUPS),
                     "LVDS Group"))
        return NULL;
    return _pretrieve(digitizer->lvdsColl[lvdsGroup], code);
}

c_Parameter_t* c_pfindvt(c_Digitizer_t* digitizer, int32_t trace, int32_t code) {
    if (!lookupAllowed(digitizer))
        return NULL;
    // Analog and digital traces share one index range, and their counts are summed in 64 bits.
    uint64_t traces = (uint64_t)digitizer->descriptor.AnalogVTraces + digitizer->descriptor.DigitalVTraces;
    if (!indexWithin(digitizer, trace, boundOf(traces, DPPL_MAX_VTRACES), "Trace"))
        return NULL;
    return _pretrieve(digitizer->vtrace[trace].coll, code);
}

c_Parameter_t* c_pfindhvc(c_Digitizer_t* digitizer, int32_t hvChannel, int32_t code) {
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, hvChannel, boundOf(digitizer->descriptor.HVChannels, DPPL_MAX_HV_CHANNELS),
                     "HV Channel"))
        return NULL;
    return _pretrieve(digitizer->hv[hvChannel].coll, code);
}

c_Parameter_t* c_pfindhvr(c_Digitizer_t* digitizer, int32_t hvChannel, int32_t range, int32_t code) {
    if (!lookupAllowed(digitizer))
        return NULL;
    // The channel is checked first, so its range count is read only from a valid slot. Either
    // failure gives the same single log line.
    uint64_t channels = boundOf(digitizer->descriptor.HVChannels, DPPL_MAX_HV_CHANNELS);
    bool channelOk = hvChannel >= 0 && (uint64_t)hvChannel < channels;
    uint64_t ranges = channelOk ? boundOf(digitizer->hv[hvChannel].rangeCount, DPPL_MAX_HV_RANGES) : 0;
    if (!channelOk || range < 0 || (uint64_t)range >= ranges) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR, "Invalid HV Range %i for HV channel %i",
                         range, hvChannel);
        return NULL;
    }
    return _pretrieve(digitizer->hv[hvChannel].ranges[range].coll, code);
}

c_Parameter_t* c_pfindmo(c_Digitizer_t* digitizer, int32_t monOut, int32_t code) {
    // The index is only checked: every valid monitor output looks up the same monOutColl.
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, monOut, boundOf(digitizer->descriptor.MonOuts, DPPL_MAX_MONOUTS), "Output Monitor"))
        return NULL;
    return _pretrieve(digitizer->monOutColl, code);
}

c_Parameter_t* c_pfindvga(c_Digitizer_t* digitizer, int32_t vga, int32_t code) {
    if (!lookupAllowed(digitizer) ||
        !indexWithin(digitizer, vga, boundOf(digitizer->descriptor.VGAs, DPPL_MAX_VGAS), "VGA index"))
        return NULL;
    return _pretrieve(digitizer->vgaColl[vga], code);
}

int32_t c_getParamCategory(c_Digitizer_t* digitizer, int32_t code) {
    if (digitizer == NULL)
        return PARAM_CATEGORY_UNSUPPORTED;
    // A missing board collection is only logged, and the search goes on with the other
    // collections.
    if (digitizer->boardColl == NULL)
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_ERROR, "Coll cannot be NULL. Can't check if category has code.");
    else if (holdsCode(digitizer->boardColl, code))
        return PARAM_CATEGORY_BOARD;
    // Each family is probed only through its first slot (group 0, channel 0 and so on). The board
    // comes first, then this order, and the first collection holding the code decides the
    // category.
    const struct {
        const c_ParamCollection_t* collection;
        int32_t category;
    } firsts[] = {
        {digitizer->groupColl[0], PARAM_CATEGORY_GROUP},    {digitizer->channels[0].coll, PARAM_CATEGORY_CHANNEL},
        {digitizer->lvdsColl[0], PARAM_CATEGORY_LVDSGROUP}, {digitizer->vtrace[0].coll, PARAM_CATEGORY_VIRTUALTRACE},
        {digitizer->hv[0].coll, PARAM_CATEGORY_HVCHANNEL},  {digitizer->hv[0].ranges[0].coll, PARAM_CATEGORY_HVRANGE},
        {digitizer->monOutColl, PARAM_CATEGORY_MONOUT},     {digitizer->vgaColl[0], PARAM_CATEGORY_VGA},
    };
    for (const auto& first : firsts) {
        if (first.collection != NULL && holdsCode(first.collection, code))
            return first.category;
    }
    return PARAM_CATEGORY_UNSUPPORTED;
}

/* ------------------------------------------------------------ services */

} // extern "C"

namespace {

/* Shift and normalisation of one triangular filter: the index of the
 * highest set bit of the product's integer part, and 65535 * 2^shift over
 * the product. false for a product whose integer part is 0 or does not fit
 * 32 bits. */
bool triangFactors(double product, int32_t* norm, int32_t* shift) {
    // The negated comparisons also refuse not-a-number, so only products in [1, 2^32) pass.
    if (!(product >= 1.0) || !(product < 4294967296.0))
        return false;
    uint32_t integerPart = (uint32_t)product;
    // Example: product 100 has integer part 100 and highest bit 6, so norm is 65535*64/100 =
    // 41942.4, truncated to 41942.
    int32_t highestBit = 31 - __builtin_clz(integerPart);
    *shift = highestBit;
    *norm = (int32_t)(65535.0 * ldexp(1.0, highestBit) / product);
    return true;
}

} // namespace

extern "C" {

int c_calcTriangParams(c_Digitizer_t* digitizer, int32_t channel, int32_t* slowNorm, int32_t* fastNorm,
                       int32_t* slowShift, int32_t* fastShift) {
    if (digitizer == NULL || slowNorm == NULL || fastNorm == NULL || slowShift == NULL || fastShift == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // A missing parameter is reported as DPPL_ERR_NULL_ARGUMENT.
    c_Parameter_t* decay = c_pfindc(digitizer, channel, DPPL_PARAM_CH_TDECAY);
    if (decay == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR, "Can't get decay time param.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    c_Parameter_t* rise = c_pfindc(digitizer, channel, DPPL_PARAM_CH_RCCR2_RISE);
    if (rise == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR, "Can't get rise time param.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    double period = digitizer->descriptor.SamplePeriod;
    // Decay and rise are the cached values divided by the sample period, giving times in samples;
    // nothing is read from the board.
    double d = decay->value / period;
    double r = rise->value / period;
    int32_t fast[2], slow[2];
    // period is checked first, and the outputs stay untouched on any failure. Example: period 4,
    // decay 400 and rise 40 give d 100 and r 10. The fast product 1000 gives shift 9 and norm
    // 33553, and the slow product 3000 gives shift 11 and norm 44738.
    if (!(period > 0) || !triangFactors(r * d, &fast[0], &fast[1]) || !triangFactors(3.0 * r * d, &slow[0], &slow[1])) {
        DRAVIK_BOARD_LOG(DravikLog::ParameterValues, digitizer, C_LOG_ERROR,
                         "Can't compute triangular filter factors of channel %i from decay %f ns, rise %f ns and "
                         "sample period %f ns.",
                         channel, decay->value, rise->value, period);
        return DPPL_ERR_PARAMETER;
    }
    *fastNorm = fast[0];
    *fastShift = fast[1];
    *slowNorm = slow[0];
    *slowShift = slow[1];
    return 0;
}

c_Trace_t* c_atfind(const c_DPPEvent_t* event, int32_t trace) {
    // Analog traces take indexes 0 to DPPL_ANALOG_TRACES-1 of traces.
    if (event == NULL || event->waveform == NULL || trace < 0 || trace >= DPPL_ANALOG_TRACES)
        return NULL;
    return &event->waveform->traces[trace];
}

c_Trace_t* c_dtfind(const c_DPPEvent_t* event, int32_t trace) {
    // Digital traces use the same array, with absolute indexes from DPPL_ANALOG_TRACES to
    // DPPL_TRACE_SLOTS-1, not counted from 0.
    if (event == NULL || event->waveform == NULL || trace < DPPL_ANALOG_TRACES || trace >= DPPL_TRACE_SLOTS)
        return NULL;
    return &event->waveform->traces[trace];
}

int c_pgetn(int32_t probe, char* name) {
    if (name == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    int32_t boardProbe;
    // Example mappings: 0 gives 9, 3 gives 2, 6 stays 6, 8 gives 4 and 12 gives 13. Anything
    // outside 0 to 26 becomes -1.
    if (probe == 0)
        boardProbe = 9;
    else if (probe >= 1 && probe <= 4)
        boardProbe = probe - 1;
    else if (probe >= 5 && probe <= 7)
        boardProbe = probe;
    else if (probe == 8)
        boardProbe = 4;
    else if (probe >= 9 && probe <= 26)
        boardProbe = probe + 1;
    else
        boardProbe = -1;
    // The status is 0 whatever the name look-up returns; a failure is only logged.
    if (ZarnAccess_LiveProbeName(boardProbe, name) != 0)
        DRAVIK_LOG(DravikLog::ParameterValues, C_LOG_WARNING, "Can't get name of Probe %d", probe);
    return 0;
}

} // extern "C"
