// High-voltage commands: channel and range information, and switching a
// channel on and off through its DPPL_PARAM_HVCH_ON parameter.
#include "SRV_HVRange.h"

#include <cstring>

#include "SRVParameters.h"
#include "SRV_CommandRequest.h"
#include "SRV_Log.h"

static const char* const HV_ON_CODENAME = "DPPL_PARAM_HVCH_ON";

using OnOffFields = SRVFields<SRV_CMD_HV_ONOFF>;
using ChannelFields = SRVFields<SRV_CMD_GET_HV_CHANNEL_INFO>;
using RangeFields = SRVFields<SRV_CMD_GET_HV_RANGE_INFO>;

// Copies a text of the library record (which need not be terminated within
// its size) into a reply text of SRV_HV_RANGE_TEXT bytes: at most 47
// characters, the rest zero.
static void copyText(char destination[SRV_HV_RANGE_TEXT], const char* source, size_t sourceSize) {
    std::memset(destination, 0, SRV_HV_RANGE_TEXT);
    size_t length = strnlen(source, sourceSize);
    if (length > SRV_HV_RANGE_TEXT - 1)
        length = SRV_HV_RANGE_TEXT - 1;
    std::memcpy(destination, source, length);
}

// ------------------------------------------------------------------ on/off

SRVStatus_t SRV_GetSetHVChannelOn(SRVBoard_t* board, int32_t hvChannel, const uint8_t* newState, uint8_t* state) {
    c_Digitizer_t* digitizer = &board->digitizer;
    int32_t code = -1;
    if (c_getParamCodeFromCodeName(HV_ON_CODENAME, &code) != 0) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "Parameter code for '%s' not found",
                      HV_ON_CODENAME);
        return SRV_ERR_INVALID_PARAMETER;
    }
    // The library bounds the channel against the board's HV channels.
    c_Parameter_t* parameter = c_pfindhvc(digitizer, hvChannel, code);
    if (parameter == NULL) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "Parameter '%s' with code '%i' not found",
                      HV_ON_CODENAME, code);
        return SRV_ERR_INVALID_PARAMETER;
    }
    double value = 0;
    if (c_pget(digitizer, parameter, &value) != 0) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "c_pget() failed for '%s'.",
                      parameter->codename);
        return SRV_ERR_INVALID_PARAMETER;
    }
    *state = value != 0 ? 1 : 0;
    if (newState != NULL && c_pset(digitizer, parameter, *newState != 0 ? 1.0 : 0.0) != 0) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "c_pset() failed for '%s'.",
                      parameter->codename);
        return SRV_ERR_INVALID_PARAMETER;
    }
    return SRV_SUCCESS;
}

// Commands 43 to 45: switches (or only reads) the channel under the lock and
// answers the state before the command in command 45's STATE field.
static void* switchChannel(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status, bool isOnOff,
                           uint8_t fixedState) {
    bool hasNewState = isOnOff && (request.maskIn & OnOffFields::NEW_STATE) != 0;
    uint8_t newState = isOnOff ? static_cast<uint8_t>(request.word(OnOffFields::NEW_STATE) != 0) : fixedState;
    bool sets = !isOnOff || hasNewState;
    uint8_t state = 0;
    SRVReply reply(request.command);
    SRVStatus_t result = SRV_GetSetHVChannelOn(request.board, request.channel, sets ? &newState : NULL, &state);
    if (result == SRV_SUCCESS && isOnOff && (request.maskOut & OnOffFields::STATE) != 0)
        reply.u32(state);
    return SRV_GiveReply(&reply, result, replySize, status);
}

// Commands 43 and 44: command masks, int32 HV channel; no optional fields.
void* SRV_CmdHVOn(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return switchChannel(request, replySize, status, false, 1);
}

void* SRV_CmdHVOff(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return switchChannel(request, replySize, status, false, 0);
}

// Command 45: command masks, int32 HV channel; in a u32 new state; out the
// u32 state before the command.
void* SRV_CmdHVOnOff(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return switchChannel(request, replySize, status, true, 0);
}

// ------------------------------------------------------------ channel info

SRVStatus_t SRV_GetHVChannelInfo(SRVBoard_t* board, int32_t hvChannel, uint32_t* ranges, uint32_t* polarity) {
    if (hvChannel < 0 || static_cast<uint32_t>(hvChannel) >= SRV_HVChannelCount(board)) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "HV Channel '%i' not found.", hvChannel);
        return SRV_ERR_UNSUPPORTED;
    }
    int32_t libraryPolarity = board->digitizer.hv[hvChannel].polarity;
    if (libraryPolarity != 0 && libraryPolarity != 1) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "Invalid polarity %i of HV channel %i.",
                      libraryPolarity, hvChannel);
        return SRV_ERR_HV_POLARITY;
    }
    *ranges = board->hv[hvChannel].rangeCount;
    *polarity = static_cast<uint32_t>(libraryPolarity);
    return SRV_SUCCESS;
}

// Command 37: data mask, int32 HV channel; u32 ranges, i32 polarity.
void* SRV_CmdGetHVChannelInfo(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    const uint64_t dataMask = request.dataMask;
    uint32_t ranges = 0, polarity = 0;
    SRVReply reply(request.command);
    SRVStatus_t result = SRV_GetHVChannelInfo(request.board, request.channel, &ranges, &polarity);
    if (result == SRV_SUCCESS && (dataMask & ChannelFields::RANGES) != 0)
        reply.u32(ranges);
    if (result == SRV_SUCCESS && (dataMask & ChannelFields::POLARITY) != 0)
        reply.i32(polarity == 1 ? 1 : 0);
    return SRV_GiveReply(&reply, result, replySize, status);
}

// -------------------------------------------------------------- range info

SRVStatus_t SRV_GetHVRangeInfo(SRVBoard_t* board, const int32_t* path, uint32_t pathLength, SRVHVRangeInfo_t* info) {
    int32_t hvChannel = -1, rangeIndex = -1;
    for (uint32_t k = 0; path != NULL && k + 1 < pathLength; k += 2) {
        if (path[k + 1] == SRV_OBJ_HV_CHANNEL)
            hvChannel = path[k];
        else if (path[k + 1] == SRV_OBJ_HV_RANGE)
            rangeIndex = path[k];
        else
            return SRV_ERR_INVALID_PARAMETER;
    }
    // Both indexes come from the client: each is bounded by what the
    // server's HV-channel record holds before it reaches an array.
    bool found = hvChannel >= 0 && static_cast<uint32_t>(hvChannel) < SRV_HVChannelCount(board) && rangeIndex >= 0 &&
                 static_cast<uint32_t>(rangeIndex) < SRV_HVRangeCount(board, static_cast<uint32_t>(hvChannel)) &&
                 board->hv[hvChannel].ranges[rangeIndex].range != NULL;
    if (!found) {
        SRV_BOARD_LOG(SRVLog::HVRange, &board->digitizer, C_LOG_ERROR, "Range '%i' not found on HV channel '%i'.",
                      rangeIndex, hvChannel);
        return SRV_ERR_UNSUPPORTED;
    }
    const c_HVRangeBlock_t* range = board->hv[hvChannel].ranges[rangeIndex].range;
    std::memset(info, 0, sizeof *info);
    copyText(info->codename, range->codename, sizeof range->codename);
    copyText(info->name, range->name, sizeof range->name);
    if (range->rangeCode < 0 || range->rangeCode > 2) {
        SRV_LOG(SRVLog::HVRange, C_LOG_ERROR, "Unknown hv range %s (code %i)", info->codename, range->rangeCode);
        return SRV_ERR_GENERIC;
    }
    info->kind = range->rangeCode;
    // Reply order of the quantities, three limits each.
    static const int CONVERSIONS[] = {HVCONV_VSET, HVCONV_ISET,   HVCONV_VMON,    HVCONV_IMON,
                                      HVCONV_VMAX, HVCONV_RAMPUP, HVCONV_RAMPDOWN};
    for (int q = 0; q < 7; q++) {
        const c_HVConversionBlock_t& conversion = range->conv[CONVERSIONS[q]];
        info->limits[3 * q] = conversion.min;
        info->limits[3 * q + 1] = conversion.max;
        info->limits[3 * q + 2] = conversion.step;
    }
    return SRV_SUCCESS;
}

// The limits' fields follow one another from VSET_MIN, in the order of
// SRVHVRangeInfo_t's limits.
static_assert(RangeFields::RAMPDOWN_STEP.bit - RangeFields::VSET_MIN.bit + 1 == SRV_HV_RANGE_LIMITS);

static void appendRangeFields(SRVReply* reply, uint64_t dataMask, const SRVHVRangeInfo_t& info) {
    using F = RangeFields;
    SRV_EachField(dataMask, [&](SRVField field) {
        if (field.bit >= F::VSET_MIN.bit && field.bit <= F::RAMPDOWN_STEP.bit)
            return reply->f64(info.limits[field.bit - F::VSET_MIN.bit]);
        switch (field) {
        case F::KIND: return reply->i32(info.kind);
        case F::CODENAME: return reply->text(info.codename, SRV_HV_RANGE_TEXT);
        case F::NAME: return reply->text(info.name, SRV_HV_RANGE_TEXT);
        default: return;
        }
    });
}

// Command 38: data mask, index path; the fields of SRVHVRangeInfo_t.
void* SRV_CmdGetHVRangeInfo(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVHVRangeInfo_t info;
    SRVReply reply(request.command);
    SRVStatus_t result = SRV_GetHVRangeInfo(request.board, request.path, request.pathLength, &info);
    if (result == SRV_SUCCESS)
        appendRangeFields(&reply, request.dataMask, info);
    return SRV_GiveReply(&reply, result, replySize, status);
}
