// Multichannel-scaling spectra: binding to their parameters, the
// accumulation of the data of each sweep, the sweep signal, lookups by index
// path.
#include "SRV_MCS.h"

#include <array>
#include <cmath>
#include <cstring>

#include "SRVParameters.h"
#include "SRV_IndexPath.h"
#include "SRV_Log.h"

namespace {

// The code name of the sweep signal parameter; SRV_SendMCSSweepSignal turns it into a code on
// every call, so a missing name fails each send with its own log line.
const char SWEEP_SIGNAL_NAME[] = "DPPL_PARAM_CH_MCS_SWEEP_SIGNAL";

// Accumulation modes.
const int64_t MODE_REPLACE = 0;
const int64_t MODE_ADD = 1;
// On pass 1 the count replaces what the slot held, and on later passes it is added, so counts left
// from before the run never mix into the first sweep.
const int64_t MODE_REPLACE_FIRST_PASS = 2;

// A cached value truncated to an integer; unbound or not a number gives 0,
// values beyond the 32-bit range its ends (enough for every comparison made
// here).
int64_t truncated(const double* value) {
    if (value == nullptr || std::isnan(*value))
        return 0;
    // The clamp to ±2^32 keeps the cast below within int64_t range; casting a larger double would
    // be undefined.
    if (*value >= 4294967296.0)
        return 4294967296LL;
    if (*value <= -4294967296.0)
        return -4294967296LL;
    return static_cast<int64_t>(*value);
}

// Steps 1 to 3 of a datum; false when the slot lies outside the record and
// the datum is dropped.
bool accumulate(SRVMCSSpectrum_t* spectrum, uint8_t startMarker, uint16_t slot, uint32_t count) {
    // The slot is checked against the array size only, not against mcsChannels.
    if (slot >= SRV_MCS_MAX_SLOTS)
        return false;
    // Only marker 1 sets RUNNING; any other marker leaves the state as it was.
    if (startMarker == 1)
        spectrum->state = SRV_MCS_STATE_RUNNING;

    // An unbound or NaN acqMode truncates to 0, so it replaces. An unknown mode stores nothing,
    // but the pass-end check below still runs.
    switch (truncated(spectrum->acqMode)) {
    case MODE_REPLACE: spectrum->counts[slot] = count; break;
    case MODE_ADD: spectrum->counts[slot] += count; break;
    case MODE_REPLACE_FIRST_PASS:
        // Example: pass 1 with count 5 stores 5; pass 2 with count 3 gives 8.
        spectrum->counts[slot] = spectrum->pass == 1 ? count : spectrum->counts[slot] + count;
        break;
    default: break;
    }

    // The last slot, compared as 16-bit numbers, completes the pass.
    uint16_t lastSlot = static_cast<uint16_t>(truncated(spectrum->mcsChannels) - 1);
    if (slot == lastSlot) {
        int64_t preset = truncated(spectrum->presetPasses);
        // With presetPasses 3, the last slot of passes 1 and 2 moves pass to 2 and 3, and the last
        // slot of pass 3 sets PRESET_REACHED with pass left at 3. A preset of 0 or less never
        // stops it. Data arriving afterwards still accumulates, and each further last slot sets
        // PRESET_REACHED again.
        if (preset > 0 && spectrum->pass == static_cast<uint64_t>(preset))
            spectrum->state = SRV_MCS_STATE_PRESET_REACHED;
        else
            spectrum->pass++;
    }
    // True also for an unknown mode, where nothing was stored.
    return true;
}

// The channel's library parameter of the current MCS channel, written
// directly (no set path, no board write).
void setCurrentChannel(SRVBoard_t* board, uint32_t channel, double slot) {
    c_Parameter_t* current =
        c_pfindc(&board->digitizer, static_cast<int32_t>(channel), DPPL_PARAM_CH_MCS_CURRENT_CHANNEL);
    // A channel without this parameter is skipped without a message.
    if (current != nullptr)
        current->value = slot;
}

} // namespace

// ============================================================== binding

// The spectrum's fields and the server parameters they show.
static std::array<SRVValueBinding<const double>, 9> valueBindings(SRVMCSSpectrum_t* spectrum) {
    // The array is built anew on each call, so binding and unbinding always cover the same nine
    // fields.
    return {{
        {"PARAM_MCS_CHANNELS", &spectrum->mcsChannels},
        {"PARAM_MCS_SW_DWELL_ENABLE", &spectrum->swDwellEnable},
        {"PARAM_MCS_HW_DWELL_ENABLE", &spectrum->hwDwellEnable},
        {"PARAM_MCS_SW_SWEEP_ENABLE", &spectrum->swSweepEnable},
        {"PARAM_MCS_HW_SWEEP_ENABLE", &spectrum->hwSweepEnable},
        {"PARAM_MCS_MODE", &spectrum->mode},
        {"PARAM_MCS_DWELL_TIME", &spectrum->dwellTime},
        {"PARAM_MCS_ACQ_MODE", &spectrum->acqMode},
        {"PARAM_MCS_PRESET_PASSES", &spectrum->presetPasses},
    }};
}

SRVStatus_t SRV_InitMCSSpectrum(SRVBoard_t* board, uint32_t channel, uint32_t index) {
    if (board == nullptr || channel >= SRV_MAX_CHANNELS || index >= SRV_MAX_MCS_SPECTRA)
        return SRV_ERR_RESOURCE;
    SRVChannel_t* frame = &board->channels[channel];
    SRVMCSSpectrum_t* spectrum = &frame->mcsSpectra[index];
    spectrum->channel = frame;
    spectrum->channelIndex = channel;
    // Clears pointers left from any earlier binding before binding afresh.
    SRV_UnbindMCSSpectrum(spectrum);
    spectrum->state = SRV_MCS_STATE_IDLE;
    // Passes count from 1, which REPLACE_FIRST_PASS and the preset comparison in accumulate rely
    // on.
    spectrum->pass = 1;
    // On failure, channel, state and pass are already set.
    return SRV_BindParameterValues(board, spectrum->collection, valueBindings(spectrum)) ? SRV_SUCCESS
                                                                                         : SRV_ERR_RESOURCE;
}

void SRV_UnbindMCSSpectrum(SRVMCSSpectrum_t* spectrum) { SRV_UnbindParameterValues(valueBindings(spectrum)); }

// ======================================================== accumulation

int SRV_AddMCSDatum(SRVMCSSpectrum_t* spectrum, uint8_t startMarker, uint16_t slot, uint32_t count) {
    if (spectrum == nullptr)
        return SRV_ERR_RESOURCE;
    // A dropped out-of-range slot is not reported: the call still returns success.
    accumulate(spectrum, startMarker, slot, count);
    return SRV_SUCCESS;
}

void SRV_HandleMCSDatum(SRVBoard_t* board, uint32_t channel, const c_DPPEvent_t* event) {
    if (board == nullptr || event == nullptr || channel >= SRV_MAX_CHANNELS)
        return;
    SRVChannel_t* frame = &board->channels[channel];
    if (frame->mcsSpectrumCount == 0)
        return;
    // Only the channel's first MCS spectrum receives board data.
    SRVMCSSpectrum_t* spectrum = &frame->mcsSpectra[0];
    if (spectrum->mcsChannels == nullptr)
        return;
    // Only the low 16 bits of the index are kept, the same width that accumulate compares.
    uint16_t slot = static_cast<uint16_t>(event->specialIndex);
    if (!accumulate(spectrum, event->specialFlag, slot, event->specialWord1))
        return;
    setCurrentChannel(board, channel, slot);
    // With mcsChannels 256.0, slot 255 sends the signal, unless that slot completed the preset
    // pass.
    if (static_cast<double>(slot) == *spectrum->mcsChannels - 1.0 && spectrum->state != SRV_MCS_STATE_PRESET_REACHED)
        SRV_SendMCSSweepSignal(board, static_cast<int32_t>(channel));
}

SRVStatus_t SRV_SendMCSSweepSignal(SRVBoard_t* board, int32_t channel) {
    if (board == nullptr)
        return SRV_ERR_INVALID_PARAMETER;
    c_Digitizer_t* digitizer = &board->digitizer;
    int32_t code = 0;
    if (c_getParamCodeFromCodeName(SWEEP_SIGNAL_NAME, &code) != 0) {
        SRV_BOARD_LOG(SRVLog::MCS, digitizer, C_LOG_ERROR, "Parameter code for '%s' not found", SWEEP_SIGNAL_NAME);
        return SRV_ERR_INVALID_PARAMETER;
    }
    // A channel the board doesn't have has no such parameter either.
    c_Parameter_t* signal = SRV_IsValidChannel(board, channel) ? c_pfindc(digitizer, channel, code) : nullptr;
    if (signal == nullptr) {
        SRV_BOARD_LOG(SRVLog::MCS, digitizer, C_LOG_ERROR, "Parameter '%s' with code '%i' not found", SWEEP_SIGNAL_NAME,
                      code);
        return SRV_ERR_INVALID_PARAMETER;
    }
    // The parameter is set through c_pset, unlike the direct write in setCurrentChannel.
    if (c_pset(digitizer, signal, 1.0) != 0) {
        SRV_BOARD_LOG(SRVLog::MCS, digitizer, C_LOG_ERROR, "c_pset() failed for '%s'.", SWEEP_SIGNAL_NAME);
        return SRV_ERR_INVALID_PARAMETER;
    }
    if (digitizer->channels[channel].acqStatus != ACQSTATUS_RUNNING)
        setCurrentChannel(board, static_cast<uint32_t>(channel), 0.0);
    return SRV_SUCCESS;
}

int SRV_ClearMCSSpectrum(SRVMCSSpectrum_t* spectrum) {
    if (spectrum == nullptr)
        return SRV_ERR_RESOURCE;
    SRV_ClearMCSCounts(spectrum->counts);
    // Returns the record to the same state as SRV_InitMCSSpectrum.
    spectrum->state = SRV_MCS_STATE_IDLE;
    spectrum->pass = 1;
    return SRV_SUCCESS;
}

void SRV_ClearMCSCounts(uint32_t counts[SRV_MCS_MAX_SLOTS]) {
    if (counts != nullptr)
        std::memset(counts, 0, SRV_MCS_MAX_SLOTS * sizeof counts[0]);
}

uint32_t SRV_MCSSlotCount(const SRVMCSSpectrum_t* spectrum) {
    int64_t slots = spectrum != nullptr ? truncated(spectrum->mcsChannels) : 0;
    if (slots < 0)
        return 0;
    // Example: unbound or negative gives 0, and a value above SRV_MCS_MAX_SLOTS gives
    // SRV_MCS_MAX_SLOTS.
    return slots > SRV_MCS_MAX_SLOTS ? SRV_MCS_MAX_SLOTS : static_cast<uint32_t>(slots);
}

// ============================================================== lookup

SRVStatus_t SRV_GetMCSSpectrum(SRVBoard_t* board, const int32_t path[], uint32_t pathLength, SRVMCSSpectrum_t** out) {
    // A NULL path is accepted only together with length 0.
    if (board == nullptr || out == nullptr || (path == nullptr && pathLength != 0))
        return SRV_ERR_INVALID_PARAMETER;
    int32_t channel = -1;
    // An index the path does not give stays -1 and goes on to the validity checks below.
    int32_t index = -1;
    const SRVPathSlot_t slots[] = {{SRV_OBJ_CHANNEL, &channel}, {SRV_OBJ_MCS_SPECTRUM, &index}};
    // The path is read into the channel and MCS-spectrum indexes by object type; a type other than
    // these two fails.
    if (!SRV_ReadIndexPath(path, pathLength, slots, 2))
        return SRV_ERR_INVALID_PARAMETER;
    if (!SRV_IsValidChannel(board, channel)) {
        SRV_LOG(SRVLog::MCS, C_LOG_WARNING, "Invalid channel index '%i'.", channel);
        return SRV_ERR_INVALID_PARAMETER;
    }
    if (!SRV_IsValidMCSSpectrum(board, channel, index)) {
        SRV_LOG(SRVLog::MCS, C_LOG_WARNING, "Invalid MCS spectrum index '%i'.", index);
        return SRV_ERR_INVALID_PARAMETER;
    }
    *out = &board->channels[channel].mcsSpectra[index];
    return SRV_SUCCESS;
}
