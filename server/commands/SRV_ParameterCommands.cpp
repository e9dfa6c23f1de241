/*
 * SRV_ParameterCommands: the lookup of a parameter from the index path of a
 * request, the value table of a parameter (values, value code names and
 * descriptions), its information record, and the handlers of commands 13,
 * 14, 15 (set, get, describe), 39, 40 (channel auto-set) and 53 (sample
 * advance).
 */
#include "SRV_ParameterCommands.h"

#include <cstdio>
#include <cstring>

#include "SRVParameters.h"
#include "SRV_BoardLock.h"
#include "SRV_CommandRequest.h"
#include "SRV_Log.h"

namespace {

// Every entry of a complex parameter's value table gets these two fixed texts as its code name and
// description, whatever its value.
const char kComplexCodename[] = "NOT DEFINED";
const char kComplexDescription[] = "Not defined.";
// The code name given for any value of a range parameter, since a range has no table to look the
// value up in.
const char kRangeCodename[] = "Range parameter.";
/* A range parameter describes its value as "%.3f" in at most this many
 * characters. */
constexpr size_t kRangeDescriptionMax = 46;

using SetFields = SRVFields<SRV_CMD_SET_PARAMETER>;
using GetFields = SRVFields<SRV_CMD_GET_PARAMETER>;
using InfoFields = SRVFields<SRV_CMD_GET_PARAMETER_INFO>;

/* The object indexes of an index path; every type keeps the last index
 * given, -1 when none was. */
struct ObjectAddress {
    // Each field stays -1 unless the path holds a pair of its type, so a getter handed an
    // unaddressed index receives -1.
    int32_t channel = -1;
    int32_t hvChannel = -1;
    int32_t hvRange = -1;
    int32_t lvdsGroup = -1;
    int32_t virtualTrace = -1;
    // The parameter code itself, taken from the SRV_OBJ_PARAMETER pair; it alone decides which
    // category the lookup searches.
    int32_t code = -1;
    int32_t energySpectrum = -1;
    int32_t mcsSpectrum = -1;
    int32_t roi = -1;
    int32_t monOut = -1;
    int32_t dtSpectrum = -1;
};

/* Reads the (index, type) pairs; a trailing lone element is ignored. False
 * for a type that addresses no parameter's owner. */
bool readAddress(const int32_t* path, uint32_t length, ObjectAddress* address) {
    // Maps each object type to the field that receives its index. For example, the path {3,
    // SRV_OBJ_CHANNEL, 120, SRV_OBJ_PARAMETER} leaves channel 3 and code 120, with every other
    // field at -1.
    const SRVPathSlot_t slots[] = {
        {SRV_OBJ_CHANNEL, &address->channel},
        {SRV_OBJ_HV_CHANNEL, &address->hvChannel},
        {SRV_OBJ_HV_RANGE, &address->hvRange},
        {SRV_OBJ_LVDS_GROUP, &address->lvdsGroup},
        {SRV_OBJ_VIRTUAL_TRACE, &address->virtualTrace},
        {SRV_OBJ_PARAMETER, &address->code},
        {SRV_OBJ_ENERGY_SPECTRUM, &address->energySpectrum},
        {SRV_OBJ_MCS_SPECTRUM, &address->mcsSpectrum},
        {SRV_OBJ_ROI, &address->roi},
        {SRV_OBJ_MON_OUT, &address->monOut},
        {SRV_OBJ_DT_SPECTRUM, &address->dtSpectrum},
    };
    // The slot count is taken from the table itself, so adding a row needs no other change here.
    return SRV_ReadIndexPath(path, length, slots, sizeof slots / sizeof slots[0]);
}

/* The collection of the first object of each category, in the order in
 * which a code is looked for, with the object type of the category. */
struct CategoryProbe {
    // The value SRVParameters_GetParameterType returns when the code falls in this collection's
    // range.
    int32_t objectType;
    // Only its firstCode and lastCode are read; a null collection is skipped by the search.
    const c_ParamCollection_t* collection;
};

// Must equal the number of rows in categoryProbes' table and the size of the caller's probes
// array.
constexpr int kCategoryCount = 11;

// Only the code range of each collection matters, so element 0 of each object array stands for its
// whole category.
void categoryProbes(const SRVBoard_t* board, CategoryProbe probes[kCategoryCount]) {
    const SRVChannel_t& channel = board->channels[0];
    const SRVEnergySpectrum_t& spectrum = channel.energySpectra[0];
    const CategoryProbe table[kCategoryCount] = {
        {SRV_OBJ_BOARD, board->collection},
        {SRV_OBJ_CHANNEL, channel.collection},
        {SRV_OBJ_HV_CHANNEL, board->hv[0].collection},
        {SRV_OBJ_HV_RANGE, board->hv[0].ranges[0].collection},
        {SRV_OBJ_ENERGY_SPECTRUM, spectrum.collection},
        {SRV_OBJ_ROI, spectrum.rois[0].collection},
        {SRV_OBJ_MCS_SPECTRUM, channel.mcsSpectra[0].collection},
        {SRV_OBJ_LVDS_GROUP, board->lvdsGroups[0]},
        {SRV_OBJ_VIRTUAL_TRACE, board->virtualTraces[0]},
        {SRV_OBJ_MON_OUT, board->monOuts[0]},
        {SRV_OBJ_DT_SPECTRUM, board->dtSpectra[0].collection},
    };
    // Copies the table out in its order, which is the order in which categories are tried.
    for (int i = 0; i < kCategoryCount; ++i)
        probes[i] = table[i];
}

// Routes the code to the getter of its category, passing only the indexes that category needs; for
// example, an ROI needs the channel, energy spectrum and ROI indexes, while a board parameter
// needs only the code.
SRVParameter_t* parameterOf(SRVBoard_t* board, int32_t objectType, const ObjectAddress& a) {
    switch (objectType) {
    case SRV_OBJ_BOARD: return SRV_GetBoardParameter(board, a.code);
    case SRV_OBJ_CHANNEL: return SRV_GetChannelParameter(board, a.channel, a.code);
    case SRV_OBJ_HV_CHANNEL: return SRV_GetHVChannelParameter(board, a.hvChannel, a.code);
    case SRV_OBJ_HV_RANGE: return SRV_GetHVRangeParameter(board, a.hvChannel, a.hvRange, a.code);
    case SRV_OBJ_ENERGY_SPECTRUM: return SRV_GetEnergySpectrumParameter(board, a.channel, a.energySpectrum, a.code);
    case SRV_OBJ_ROI: return SRV_GetROIParameter(board, a.channel, a.energySpectrum, a.roi, a.code);
    case SRV_OBJ_MCS_SPECTRUM: return SRV_GetMCSSpectrumParameter(board, a.channel, a.mcsSpectrum, a.code);
    case SRV_OBJ_LVDS_GROUP: return SRV_GetLVDSGroupParameter(board, a.lvdsGroup, a.code);
    case SRV_OBJ_VIRTUAL_TRACE: return SRV_GetVirtualTraceParameter(board, a.virtualTrace, a.code);
    case SRV_OBJ_MON_OUT: return SRV_GetMonOutParameter(board, a.monOut, a.code);
    case SRV_OBJ_DT_SPECTRUM: return SRV_GetDTSpectrumParameter(board, a.dtSpectrum, a.code);
    // Reached for SRV_OBJ_PARAMETER or any other type with no getter, which the lookup then
    // reports as not found.
    default: return nullptr;
    }
}

/* ------------------------------------------------------ value table */

/* One entry of a parameter's value table. */
struct ValueEntry {
    // For a complex parameter this is the entry's code turned into a double.
    double value;
    // Points into the library record or at a fixed text; the entry owns neither text.
    const char* codename;
    const char* description;
};

/* Calls visit(entry) for each entry of the value table in order, until it
 * returns true; the number of entries visited. A range parameter has no
 * table. */
template <class Visit>
uint32_t visitValues(const SRVParameter_t* param, Visit visit) {
    // Counts every entry handed to visit, the one that stopped the walk included.
    uint32_t visited = 0;
    int32_t kind = SRVParameters_GetKind(param);
    // Range parameters and parameters of unknown kind yield no entries and a count of 0.
    if (kind != C_PARAM_TYPE_LIST)
        return 0;
    // A complex parameter's values are nodes of a linked list; a node without data is skipped and
    // not counted.
    if (param->type == SRV_PARAM_TYPE_COMPLEX) {
        const List_t* list = param->paramValueList;
        for (const List_t* node = list != nullptr ? list->first : nullptr; node != nullptr; node = node->next) {
            const SRVParamValue_t* value = (const SRVParamValue_t*)node->data;
            if (value == nullptr)
                continue;
            ++visited;
            // Uses the value's code as the entry value, paired with the fixed texts for every
            // entry.
            if (visit(ValueEntry{value->code, kComplexCodename, kComplexDescription}))
                break;
        }
        return visited;
    }
    const c_Parameter_t* p = param->utilParam;
    // Caps the library's count at C_PARAM_MAX_VALUES, so a larger count visits only that many
    // entries.
    uint32_t count = p->count < C_PARAM_MAX_VALUES ? p->count : C_PARAM_MAX_VALUES;
    for (uint32_t i = 0; i < count; ++i) {
        ++visited;
        if (visit(ValueEntry{p->values[i].value, p->values[i].codename, p->values[i].name}))
            break;
    }
    return visited;
}

/* Copies text behind what out already holds, within its 48 bytes. */
void appendText(char out[SRV_PARAM_TEXT_SIZE], const char* text, size_t limit = SRV_PARAM_TEXT_SIZE - 1) {
    // Appends behind any text already present. For example, with "AB" in out and the default limit
    // of 47, used is 2 and room is 45, so at most 45 characters follow and the text ends by byte
    // 47.
    size_t used = strnlen(out, SRV_PARAM_TEXT_SIZE - 1);
    // When out already holds limit characters or more, room is 0 and snprintf writes only the
    // terminator in place.
    size_t room = limit > used ? limit - used : 0;
    std::snprintf(out + used, room + 1, "%.*s", (int)room, text);
}

/* The table entry whose value equals value exactly; false when none. */
bool findEntry(const SRVParameter_t* param, double value, ValueEntry* found) {
    // Compares doubles exactly, so 0.1 computed another way may miss; the first matching entry in
    // table order wins.
    bool matched = false;
    visitValues(param, [&](const ValueEntry& entry) {
        if (entry.value != value)
            return false;
        *found = entry;
        matched = true;
        return true;
    });
    return matched;
}

/* ----------------------------------------------------- request helpers */

/* The channel of a channel signal, checked against the board before it
 * reaches the library; -33 after "Channel '%i' not found.". */
SRVStatus_t checkSignalChannel(const SRVBoard_t* board, int32_t channel) {
    // Keeps an out-of-range channel from reaching the library calls of the signal commands.
    if (SRV_IsValidChannel(board, channel))
        return SRV_SUCCESS;
    SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR, "Channel '%i' not found.", channel);
    return SRV_ERR_UNSUPPORTED;
}

/* ------------------------------------------------------- command 15 */

/* Appends one command-15 field. */
void appendInfoField(SRVReply* reply, SRVField field, const SRVParameterInfo_t& info) {
    using F = InfoFields;
    // Called once per set bit in SRV_EachField's order; a bit with no case appends nothing.
    switch (field) {
    case F::NAME: reply->text(info.name, SRV_PARAM_TEXT_SIZE); break;
    case F::CODENAME: reply->text(info.codename, SRV_PARAM_TEXT_SIZE); break;
    case F::FLAGS: reply->u32(info.flags); break;
    case F::UNIT_SYMBOL: reply->text(info.unitSymbol, SRV_PARAM_TEXT_SIZE); break;
    case F::UNIT_BASE: reply->text(info.unitBase, SRV_PARAM_TEXT_SIZE); break;
    case F::UNIT_POWER: reply->i32(info.unitPower); break;
    case F::KIND: reply->i32(info.kind); break;
    case F::RANGE_MIN: reply->f64(info.min); break;
    case F::RANGE_MAX: reply->f64(info.max); break;
    case F::RANGE_STEP: reply->f64(info.step); break;
    case F::VALUE_COUNT: reply->u32(info.count); break;
    // Sends count doubles, the same count the VALUE_COUNT field reports.
    case F::VALUES: reply->f64(info.values, info.count); break;
    // The count is sent first, then the texts back to back at 48 bytes each; for a count of 3 that
    // is the u32 3 followed by 144 bytes.
    case F::VALUE_CODENAMES:
        reply->u32(info.count);
        reply->text(&info.valueCodenames[0][0], info.count * SRV_PARAM_TEXT_SIZE);
        break;
    case F::VALUE_DESCRIPTIONS:
        reply->u32(info.count);
        reply->text(&info.valueDescriptions[0][0], info.count * SRV_PARAM_TEXT_SIZE);
        break;
    default: break;
    }
}

/* The end of the signal commands 39, 40 and 53: the header and status. */
void* finishSignal(const SRVCommandRequest& request, SRVStatus_t result, uint32_t* replySize, SRVStatus_t* status) {
    // The signal commands have no reply fields, so this sends only the header and the given
    // status, failures included.
    SRVReply reply(request.command);
    return SRV_GiveReply(&reply, result, replySize, status);
}

/* ------------------------------------------------ commands 39 and 40 */

enum class AutoSet { Start, Stop };

/* The library's auto-set mode of the option words of command `code`: each
 * one given and not 0 sets its bit of the mode. */
template <SRVCommand_t code>
uint32_t autoSetMode(const SRVCommandRequest& request) {
    using F = SRVFields<code>;
    // Each option word that is present and not 0 adds its bit. For example, OPTION_0 and OPTION_2
    // set to 1 give 0x2 | 0x8 = 0xA; bit 0x1 is never set here.
    const struct {
        SRVField field;
        uint32_t mode;
    } options[] = {{F::OPTION_0, 0x2}, {F::OPTION_1, 0x4}, {F::OPTION_2, 0x8}};
    uint32_t mode = 0;
    for (const auto& option : options)
        if ((request.maskIn & option.field) != 0 && request.word(option.field) != 0)
            mode |= option.mode;
    return mode;
}

// Checks the channel, logs, then asks the library to start or stop; a nonzero library result
// becomes SRV_ERR_LIBRARY. Every path answers through finishSignal, so the client always gets a
// status.
void* autoSet(AutoSet action, const SRVCommandRequest& request, uint32_t mode, uint32_t* replySize,
              SRVStatus_t* status) {
    SRVBoard_t* board = request.board;
    const int32_t channel = request.channel;
    SRVStatus_t result = checkSignalChannel(board, channel);
    if (result == SRV_SUCCESS) {
        bool starting = action == AutoSet::Start;
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_INFO,
                      starting ? "Starting parameter auto-set for channel %u."
                               : "Stopping parameter auto-set for channel %u.",
                      (unsigned)channel);
        // Start takes the signed channel and stop takes it cast to uint32_t; by this point the
        // channel has passed checkSignalChannel.
        int signalled = starting ? c_cautosetstart(&board->digitizer, channel, mode)
                                 : c_cautosetstop(&board->digitizer, (uint32_t)channel, mode);
        if (signalled != 0) {
            SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR,
                          starting ? "DPPLayer error (%i) starting auto-set."
                                   : "DPPLayer error (%i) stopping auto-set.",
                          signalled);
            result = SRV_ERR_LIBRARY;
        }
    }
    return finishSignal(request, result, replySize, status);
}

} // namespace

/* --------------------------------------------------------------- lookup */

int32_t SRVParameters_GetParameterType(SRVBoard_t* board, int32_t code) {
    // Tries the categories in probe order, and the first collection whose [firstCode, lastCode]
    // holds the code wins. For example, a code of 150 falls into a collection spanning 100 to 199.
    if (board != nullptr) {
        CategoryProbe probes[kCategoryCount];
        categoryProbes(board, probes);
        for (const CategoryProbe& probe : probes) {
            const c_ParamCollection_t* c = probe.collection;
            if (c != nullptr && code >= c->firstCode && code <= c->lastCode)
                return probe.objectType;
        }
    }
    // Reached for a null board or a code in no range; SRV_OBJ_PARAMETER is the marker the callers
    // treat as not found.
    SRV_LOG(SRVLog::Parameters, C_LOG_ERROR, "Parameter type for id '%i' not found.", code);
    return SRV_OBJ_PARAMETER;
}

// Clears *out first, so every failure leaves the caller a null pointer; a null path is accepted
// only with length 0.
int SRVParameters_FindByCode(SRVBoard_t* board, const int32_t* path, uint32_t length, SRVParameter_t** out) {
    if (out != nullptr)
        *out = nullptr;
    if (board == nullptr || out == nullptr || (path == nullptr && length != 0))
        return SRV_ERR_INVALID_PARAMETER;
    ObjectAddress address;
    if (!readAddress(path, length, &address))
        return SRV_ERR_INVALID_PARAMETER;
    // Classifies the code first and then fetches the parameter with the path's indexes for that
    // category; both steps must succeed.
    int32_t objectType = SRVParameters_GetParameterType(board, address.code);
    SRVParameter_t* param = objectType != SRV_OBJ_PARAMETER ? parameterOf(board, objectType, address) : nullptr;
    if (param == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_WARNING, "Can't find parameter with code '%i'.",
                      address.code);
        return SRV_ERR_INVALID_PARAMETER;
    }
    *out = param;
    return SRV_SUCCESS;
}

/* ---------------------------------------------------- values and kinds */

int32_t SRVParameters_GetKind(const SRVParameter_t* param) {
    // A complex parameter is always a list, while simple and server-only ones take the library's
    // type only when it is range or list; anything else is -1.
    if (param == nullptr)
        return -1;
    switch (param->type) {
    case SRV_PARAM_TYPE_COMPLEX: return C_PARAM_TYPE_LIST;
    case SRV_PARAM_TYPE_SIMPLE:
    case SRV_PARAM_TYPE_SERVER_ONLY: {
        const c_Parameter_t* p = param->utilParam;
        if (p == nullptr || (p->type != C_PARAM_TYPE_RANGE && p->type != C_PARAM_TYPE_LIST))
            return -1;
        return p->type;
    }
    default: return -1;
    }
}

// Fills at most capacity entries but returns the full table size, so callers can spot a truncated
// table. For example, 25 entries with a capacity of 20 fill 20 and return 25; each text is cut to
// 47 characters.
uint32_t SRVParameters_GetValuesList(const SRVParameter_t* param, double* values,
                                     char (*codenames)[SRV_PARAM_TEXT_SIZE], char (*descriptions)[SRV_PARAM_TEXT_SIZE],
                                     uint32_t capacity) {
    uint32_t filled = 0;
    uint32_t total = visitValues(param, [&](const ValueEntry& entry) {
        if (filled < capacity) {
            if (values != nullptr)
                values[filled] = entry.value;
            if (codenames != nullptr)
                std::snprintf(codenames[filled], SRV_PARAM_TEXT_SIZE, "%s", entry.codename);
            if (descriptions != nullptr)
                std::snprintf(descriptions[filled], SRV_PARAM_TEXT_SIZE, "%s", entry.description);
            ++filled;
        }
        // Never stops early, so the total counts the entries beyond capacity too.
        return false;
    });
    return total;
}

// A null argument gives SRV_ERR_RESOURCE, a parameter that is not a list gives
// SRV_ERR_PARAMETER_VALUE, and a code name absent from the table gives SRV_ERR_INVALID_PARAMETER.
int SRVParameters_GetValueFromCodename(const SRVParameter_t* param, const char* codename, double* value) {
    if (param == nullptr || codename == nullptr || value == nullptr)
        return SRV_ERR_RESOURCE;
    if (SRVParameters_GetKind(param) != C_PARAM_TYPE_LIST)
        return SRV_ERR_PARAMETER_VALUE;
    bool matched = false;
    visitValues(param, [&](const ValueEntry& entry) {
        // Compares at most 48 bytes, so a client text that fills its whole field without a
        // terminator can still match.
        if (std::strncmp(entry.codename, codename, SRV_PARAM_TEXT_SIZE) != 0)
            return false;
        *value = entry.value;
        matched = true;
        return true;
    });
    if (!matched) {
        // The precision limits the logged name to 47 characters, since the client text need not be
        // terminated.
        SRV_LOG(SRVLog::Parameters, C_LOG_ERROR, "Value codename '%.*s' not found for parameter '%s'.",
                (int)(SRV_PARAM_TEXT_SIZE - 1), codename, param->name);
        return SRV_ERR_INVALID_PARAMETER;
    }
    return SRV_SUCCESS;
}

// Appends behind whatever codename already holds, so callers pass a zero-filled buffer.
int SRVParameters_GetValueCodename(const SRVParameter_t* param, double value, char codename[SRV_PARAM_TEXT_SIZE]) {
    if (param == nullptr || codename == nullptr)
        return SRV_ERR_RESOURCE;
    // A range parameter returns the fixed text for any value, even one outside its limits.
    if (SRVParameters_GetKind(param) == C_PARAM_TYPE_RANGE) {
        appendText(codename, kRangeCodename);
        return SRV_SUCCESS;
    }
    ValueEntry entry;
    if (!findEntry(param, value, &entry))
        return SRV_ERR_PARAMETER_VALUE;
    appendText(codename, entry.codename);
    return SRV_SUCCESS;
}

int SRVParameters_GetValueDescription(const SRVParameter_t* param, double value,
                                      char description[SRV_PARAM_TEXT_SIZE]) {
    if (param == nullptr || description == nullptr)
        return SRV_ERR_RESOURCE;
    if (SRVParameters_GetKind(param) == C_PARAM_TYPE_RANGE) {
        char number[SRV_PARAM_TEXT_SIZE];
        // For example, 12.5 becomes "12.500"; the append then caps it at 46 characters.
        std::snprintf(number, sizeof number, "%.3f", value);
        appendText(description, number, kRangeDescriptionMax);
        return SRV_SUCCESS;
    }
    ValueEntry entry;
    if (!findEntry(param, value, &entry))
        return SRV_ERR_PARAMETER_VALUE;
    appendText(description, entry.description);
    return SRV_SUCCESS;
}

/* ------------------------------------------------------- information */

int SRVParameters_GetInfo(c_Digitizer_t* dig, const SRVParameter_t* param, SRVParameterInfo_t* info) {
    if (param == nullptr || info == nullptr)
        return SRV_ERR_GENERIC;
    // Zeroing first leaves the unit, flags and limits at 0 for parameters that never set them,
    // such as complex ones.
    std::memset(info, 0, sizeof *info);
    info->kind = SRVParameters_GetKind(param);
    if (info->kind == -1) {
        SRV_BOARD_LOG(SRVLog::Parameters, dig, C_LOG_ERROR,
                      "Can't get infos for parameter %s. Invalid parameter format.", param->name);
        return SRV_ERR_GENERIC;
    }
    const c_Parameter_t* p = param->utilParam;
    // Units and flags come only from a library parameter, so a complex parameter reports none.
    if (param->type != SRV_PARAM_TYPE_COMPLEX && p != nullptr) {
        std::snprintf(info->unitSymbol, sizeof info->unitSymbol, "%s", p->unitSymbol);
        std::snprintf(info->unitBase, sizeof info->unitBase, "%s", p->unitBase);
        std::snprintf(info->unitName, sizeof info->unitName, "%s", p->unitName);
        info->unitPower = p->unitPower;
        // The access codes are looked up by name on each call; the is() check treats a code of
        // 0xFF as matching nothing.
        uint8_t readOnly = c_getAccessTypeCode("READONLY");
        uint8_t readWrite = c_getAccessTypeCode("READWRITE");
        uint8_t writeOnly = c_getAccessTypeCode("WRITEONLY");
        auto is = [&](uint8_t code) { return code != 0xFF && p->accesstype == code; };
        // The flag bits stand alone and add up. For example, a read-write parameter with acqon set
        // gives 0x1 | 0x8 | 0x10 = 0x19.
        if (p->acqon)
            info->flags |= 0x1;
        if (p->hvconfig)
            info->flags |= 0x2;
        if (p->hvon)
            info->flags |= 0x4;
        if (is(readOnly) || is(readWrite))
            info->flags |= 0x8;
        if (is(writeOnly) || is(readWrite))
            info->flags |= 0x10;
    }
    if (info->kind == C_PARAM_TYPE_LIST) {
        // Tables are filled only up to SRV_PARAM_INFO_MAX_VALUES, and count is clamped to it. For
        // example, with a cap of 20 and 25 values, count is 20 and a warning is logged.
        info->valueCategory = param->valueCategory;
        uint32_t total = SRVParameters_GetValuesList(param, info->values, info->valueCodenames, info->valueDescriptions,
                                                     SRV_PARAM_INFO_MAX_VALUES);
        info->count = total < SRV_PARAM_INFO_MAX_VALUES ? total : SRV_PARAM_INFO_MAX_VALUES;
        if (total > SRV_PARAM_INFO_MAX_VALUES) {
            SRV_BOARD_LOG(SRVLog::Parameters, dig, C_LOG_WARNING,
                          "Parameter '%s' has %u values; only the first %u are described.", param->name, total,
                          (unsigned)SRV_PARAM_INFO_MAX_VALUES);
        }
    } else if (p != nullptr) {
        // Range parameters report the library's min, max and increment as step.
        info->min = p->min;
        info->max = p->max;
        info->step = p->incr;
    }
    // Names are copied last and cut to the record's buffers by snprintf.
    std::snprintf(info->name, sizeof info->name, "%s", param->name);
    std::snprintf(info->codename, sizeof info->codename, "%s", param->codename);
    return SRV_SUCCESS;
}

/* ---------------------------------------------------- command handlers */

// A simple or server-only parameter whose library parameter the library's
// set path refuses to write (the same access test).
static bool isReadOnly(const SRVParameter_t* param) {
    // Matches only an access type equal to the READONLY code; complex parameters never count as
    // read-only here.
    return param->type != SRV_PARAM_TYPE_COMPLEX && param->utilParam != nullptr &&
           param->utilParam->accesstype == c_getAccessTypeCode("READONLY");
}

// Command 13: u64 dataMask, index path, then the value (f64) and a value
// code name (char[48]).
void* SRV_CmdSetParameter(SRVCommandRequest& command, uint32_t* replySize, SRVStatus_t* status) {
    // Order of work: read the fields, refuse unknown bits, require a value, refuse read-only
    // parameters, then lock, set, unlock and reply.
    SRVBoard_t* board = command.board;
    const uint64_t dataMask = command.dataMask;
    SRVParameter_t* param = command.objectAs<SRVParameter_t>();
    SRVRequest& request = command.fields;
    double value = 0;
    // The f64 is read before the code name; when both are given, the code name's value replaces
    // it. For example, 5.0 with a code name meaning 2.0 sets 2.0.
    bool complete = (dataMask & SetFields::VALUE) == 0 || request.f64(&value);
    if (complete && (dataMask & SetFields::VALUE_CODENAME) != 0) {
        char codename[SRV_PARAM_TEXT_SIZE];
        // A codename the parameter does not know is refused like a missing field.
        complete =
            request.text(codename, sizeof codename) && SRVParameters_GetValueFromCodename(param, codename, &value) == 0;
    }
    // Any read or code-name failure is reported as SRV_ERR_DESERIALIZE, not as the request
    // reader's own status.
    if (!complete) {
        *status = SRV_ERR_DESERIALIZE;
        return nullptr;
    }
    // Unknown bits are refused once the fields were read.
    *status = SRV_RefuseUnknownIn(command);
    if (*status != SRV_SUCCESS)
        return nullptr;
    // Reached only when neither bit is set, since a set bit either filled value or failed above.
    if ((dataMask & (SetFields::VALUE | SetFields::VALUE_CODENAME)) == 0) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_WARNING, "No value provided.");
        *status = SRV_ERR_UNSUPPORTED;
        return nullptr;
    }
    // The library's set of a read-only parameter writes nothing and only
    // reads the board back; a client asking for a value is told it was not
    // taken. (A configuration load keeps going over read-only values.)
    if (isReadOnly(param)) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR,
                      "Parameter '%s' is read-only: it can't be set.", param->name);
        *status = SRV_ERR_PARAMETER_VALUE;
        return nullptr;
    }
    *status = SRV_LockBoard(board);
    // From here on the board is locked, and SRV_UnlockAndReply releases it on both the success and
    // the error path.
    if (*status != SRV_SUCCESS)
        return nullptr;
    SRVReply reply(command.command);
    SRVStatus_t result = SRV_SUCCESS;
    if (SRVParameter_SetValue(&board->digitizer, param, value) != 0) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR, "Error setting parameter '%s'.", param->name);
        // The library's failure is reported as SRV_ERR_PARAMETER_VALUE, and the lock is still
        // released below.
        result = SRV_ERR_PARAMETER_VALUE;
    } else if (!reply.ok()) {
        result = SRV_ERR_SERIALIZE;
    }
    return SRV_UnlockAndReply(&reply, board, result, replySize, status);
}

// Takes no lock of its own; it reads the value once and then adds the value, its code name and its
// description, in that order, for each requested bit.
void* SRV_CmdGetParameter(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVBoard_t* board = request.board;
    const uint64_t dataMask = request.dataMask;
    SRVParameter_t* param = request.objectAs<SRVParameter_t>();
    double value = 0;
    if (SRVParameter_GetValue(&board->digitizer, param, &value) != 0) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR, "Error getting parameter '%s'.", param->name);
        *status = SRV_ERR_PARAMETER_VALUE;
        return nullptr;
    }
    SRVReply reply(request.command);
    if ((dataMask & GetFields::VALUE) != 0)
        reply.f64(value);
    for (SRVField field : {GetFields::VALUE_CODENAME, GetFields::VALUE_DESCRIPTION}) {
        // Once the reply has failed, the later text fields are skipped.
        if (!reply.ok() || (dataMask & field) == 0)
            continue;
        // Zero-filled because the code name and description helpers append behind existing
        // content.
        char text[SRV_PARAM_TEXT_SIZE] = {};
        int found = field == GetFields::VALUE_CODENAME ? SRVParameters_GetValueCodename(param, value, text)
                                                       : SRVParameters_GetValueDescription(param, value, text);
        // A value missing from the table fails the whole command with SRV_ERR_PARAMETER_VALUE, so
        // the fields already added are not sent.
        if (found != 0) {
            SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_WARNING,
                          "Value '%f' not found for parameter '%s'.", value, param->name);
            *status = SRV_ERR_PARAMETER_VALUE;
            return nullptr;
        }
        reply.text(text, sizeof text);
    }
    return SRV_GiveReply(&reply, SRV_SUCCESS, replySize, status);
}

void* SRV_CmdGetParameterInfo(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    /* The record is large (two tables of 20 texts): keep it off the stack. */
    SRVParameterInfo_t* info = (SRVParameterInfo_t*)c_malloc(sizeof(SRVParameterInfo_t));
    if (info == nullptr) {
        *status = SRV_ERR_RESOURCE;
        return nullptr;
    }
    SRVReply reply(request.command);
    // A failure here skips every field, and the status alone is answered.
    SRVStatus_t result =
        (SRVStatus_t)SRVParameters_GetInfo(&request.board->digitizer, request.objectAs<SRVParameter_t>(), info);
    if (result == SRV_SUCCESS)
        SRV_EachField(request.dataMask, [&](SRVField field) { appendInfoField(&reply, field, *info); });
    // Freed on both paths, after the fields have been appended.
    c_free(info);
    return SRV_GiveReply(&reply, result, replySize, status);
}

void* SRV_CmdStartAutoSet(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    // The mode comes from this command's own option fields, so start and stop each read their own
    // masks.
    return autoSet(AutoSet::Start, request, autoSetMode<SRV_CMD_START_AUTOSET>(request), replySize, status);
}

void* SRV_CmdStopAutoSet(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return autoSet(AutoSet::Stop, request, autoSetMode<SRV_CMD_STOP_AUTOSET>(request), replySize, status);
}

// Follows autoSet's flow: check the channel, log, send the library signal, map a nonzero result to
// SRV_ERR_LIBRARY, and always answer the status.
void* SRV_CmdSampleAdvance(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVBoard_t* board = request.board;
    const int32_t channel = request.channel;
    SRVStatus_t result = checkSignalChannel(board, channel);
    if (result == SRV_SUCCESS) {
        SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_INFO,
                      "Generating Sample Advance signal for channel %u.", (unsigned)channel);
        int signalled = c_csampleadvance(&board->digitizer, channel);
        if (signalled != 0) {
            SRV_BOARD_LOG(SRVLog::Parameters, &board->digitizer, C_LOG_ERROR,
                          "DPPLayer error (%i) generating sample advance signal.", signalled);
            result = SRV_ERR_LIBRARY;
        }
    }
    return finishSignal(request, result, replySize, status);
}
