// The software SCA counters of a channel: reset at a start, one event
// counted, the rate once a second.
#include "SRV_SCACounters.h"

#include "SRVParameters.h"
#include "SRV_Log.h"

namespace {

SRVChannel_t* validChannel(SRVBoard_t* board, uint32_t channel) {
    if (board == nullptr || !SRV_IsValidChannel(board, static_cast<int32_t>(channel)))
        return nullptr;
    // The index is used only after SRV_IsValidChannel accepts it.
    return &board->channels[channel];
}

// A channel's SCA parameter, or NULL after the message at the given level.
c_Parameter_t* findSCAParameter(SRVBoard_t* board, uint32_t channel, int32_t code, uint32_t level,
                                const char* missing) {
    c_Parameter_t* param = c_pfindc(&board->digitizer, static_cast<int32_t>(channel), code);
    if (param == nullptr)
        SRV_BOARD_LOG(SRVLog::Spectra, &board->digitizer, level, "%s", missing);
    return param;
}

// A count held within 0 .. INT64_MAX; NaN gives 0.
uint64_t countOf(double value) {
    // The negated comparison also catches NaN, which fails every comparison.
    if (!(value >= 0.0))
        return 0;
    // Larger values are held at INT64_MAX, because casting them would be undefined.
    if (value >= static_cast<double>(INT64_MAX))
        return INT64_MAX;
    return static_cast<uint64_t>(value);
}

} // namespace

SRVStatus_t SRV_ResetSCACounters(SRVBoard_t* board, uint32_t channel, uint64_t now) {
    SRVChannel_t* frame = validChannel(board, channel);
    if (frame == nullptr)
        return SRV_ERR_RESOURCE;
    c_Parameter_t* enable = findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_ENABLE, C_LOG_DETAIL,
                                             "Can't find DPPL_PARAM_CH_SCA_ENABLE.");
    if (enable == nullptr)
        return SRV_ERR_RESOURCE;
    // An enable value other than exactly 1.0 leaves the counters untouched and still succeeds.
    if (enable->value != 1.0)
        return SRV_SUCCESS;
    c_Parameter_t* rate =
        findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_RATE, C_LOG_DETAIL, "Can't find DPPL_PARAM_CH_SCA_RATE.");
    c_Parameter_t* start = rate == nullptr ? nullptr
                                           : findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_START_TIME,
                                                              C_LOG_DETAIL, "Can't find DPPL_PARAM_CH_SCA_START_TIME.");
    // Each lookup runs only if the one before it found its parameter, so a NULL counts means any
    // of the three is missing, and one check covers all three.
    c_Parameter_t* counts = start == nullptr ? nullptr
                                             : findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_COUNTS, C_LOG_DETAIL,
                                                                "Can't find DPPL_PARAM_CH_SCA_COUNTS.");
    if (counts == nullptr)
        return SRV_ERR_RESOURCE;
    rate->value = 0.0;
    counts->value = 0.0;
    start->value = static_cast<double>(now);
    // Zeroing the previous count makes the first rate after a start count from 0.
    frame->scaPreviousCount = 0;
    return SRV_SUCCESS;
}

c_Parameter_t* SRV_FindSCACounts(SRVBoard_t* board, uint32_t channel) {
    if (validChannel(board, channel) == nullptr)
        return nullptr;
    return findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_COUNTS, C_LOG_ERROR,
                            "Cannot find SCA Counts parameter. Can't update it.");
}

SRVStatus_t SRV_CountSCAEvent(SRVBoard_t* board, uint32_t channel) {
    if (validChannel(board, channel) == nullptr)
        return SRV_ERR_RESOURCE;
    // Boards that count SCA events themselves skip this.
    if (!board->access->softwareSCA)
        return SRV_SUCCESS;
    // A fresh struct has counts NULL, so each call looks the parameter up again; the cached
    // pointer pays off only when one struct is reused over many events.
    SRVSCACount_t count = {board, channel, nullptr};
    return SRV_CountSCAEventIn(&count);
}

SRVStatus_t SRV_UpdateSCARate(SRVBoard_t* board, uint32_t channel, uint64_t elapsedMs) {
    SRVChannel_t* frame = validChannel(board, channel);
    if (frame == nullptr)
        return SRV_ERR_RESOURCE;
    if (!board->access->softwareSCA)
        return SRV_SUCCESS;
    c_Parameter_t* rate = findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_RATE, C_LOG_ERROR,
                                           "Cannot find SCA Rate parameter. Can't update it.");
    if (rate == nullptr)
        return SRV_ERR_RESOURCE;
    c_Parameter_t* counts = findSCAParameter(board, channel, DPPL_PARAM_CH_SCA_COUNTS, C_LOG_ERROR,
                                             "Cannot find SCA Counts parameter. Can't update it.");
    if (counts == nullptr)
        return SRV_ERR_RESOURCE;
    // No time has passed: the rate stays as it was rather than dividing by 0.
    if (elapsedMs != 0)
        rate->value = (counts->value - static_cast<double>(frame->scaPreviousCount)) / static_cast<double>(elapsedMs);
    // The previous count is updated even when no time elapsed, clamped by countOf.
    frame->scaPreviousCount = countOf(counts->value);
    return SRV_SUCCESS;
}
