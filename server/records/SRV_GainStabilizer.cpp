// The gain stabiliser: binding, reset and switch, the per-cycle step with its
// peak and temperature modes, the net-count centroid, applying the factor.
#include "SRV_GainStabilizer.h"

#include <cmath>
#include <cstring>

#include "SRVParameters.h"
#include "SRV_Log.h"
#include "SRV_Spectra.h"

namespace {

// The channel parameter whose stored value the stabiliser's factor points at; the peak and
// temperature modes write the new factor there, and SRV_ApplyGainCorrection sets it on the board.
const char FACTOR_NAME[] = "PARAM_CH_FGAIN_TEMP";
// After the factor, this channel parameter is set again with its preferred value.
const char FINE_GAIN_NAME[] = "PARAM_CH_ENERGY_FINE_GAIN";

// Periods with enough statistics before the first correction.
const uint32_t PERIODS = SRV_GAIN_STABILIZER_SLOTS;
// With the five weights below, this is slot 4: the slot each period fills once the first periods
// have moved through the lower slots.
const uint32_t NEWEST_SLOT = SRV_GAIN_STABILIZER_SLOTS - 1;
// The weights of the slots, oldest first, and their sum.
const double SLOT_WEIGHTS[SRV_GAIN_STABILIZER_SLOTS] = {0.0625, 0.125, 0.25, 0.5, 1.0};
// The sum of the five weights (0.0625 + 0.125 + 0.25 + 0.5 + 1.0). Dividing by it turns the
// weighted sum into a weighted mean on the scale of one slot.
const double WEIGHT_SUM = 1.9375;
// Result of a mode the stabiliser doesn't know.
const int UNKNOWN_MODE = -8;

// The bins of the stabilisation region.
struct Region {
    // Both bounds are inclusive: the weighted sum covers lo .. hi, and the right baseline window
    // ends at hi.
    uint32_t lo;
    uint32_t hi;
};

// The region as the update uses it, truncated to bin numbers: false when it
// does not lie inside a slot with room for the two baseline windows.
bool regionOf(const SRVGainStabilizer_t* stabilizer, Region* region) {
    // An unbound region bound gives no region, so the update reports low statistics.
    if (stabilizer->roiLow == nullptr || stabilizer->roiHigh == nullptr)
        return false;
    double low = *stabilizer->roiLow;
    double high = *stabilizer->roiHigh;
    // The negated comparisons also reject NaN. Example: low 100.7 and high 102.2 give lo 100 and
    // hi 102, the smallest accepted region of three bins.
    if (!(low >= 0.0) || !(high < static_cast<double>(SRV_SPECTRUM_MAX_BINS)))
        return false;
    region->lo = static_cast<uint32_t>(low);
    region->hi = static_cast<uint32_t>(high);
    // Three bins at least, so that both three-bin baseline windows fit.
    return region->lo + 2 <= region->hi;
}

// The slot being filled; never past the last one.
uint32_t currentSlot(const SRVGainStabilizer_t* stabilizer) {
    // The slot index grows only during the first periods, but the clamp keeps an out-of-range
    // index from addressing past the array.
    return stabilizer->slot < NEWEST_SLOT ? stabilizer->slot : NEWEST_SLOT;
}

// Net counts above the straight baseline through the means of the first and
// the last three bins, summed over lo .. hi-1, and their first moment.
bool netCounts(const double* h, uint32_t lo, uint32_t hi, double* sum, double* moment) {
    *sum = 0.0;
    *moment = 0.0;
    // h[hi] is read, so hi must lie inside the histogram.
    if (h == nullptr || hi >= SRV_SPECTRUM_MAX_BINS || lo > hi || hi - lo < 2)
        return false;
    const double left = (h[lo] + h[lo + 1] + h[lo + 2]) / 3.0;
    const double right = (h[hi - 2] + h[hi - 1] + h[hi]) / 3.0;
    // The distance between the middle bins of the two windows; a region of
    // three bins has both windows on the same bins and a flat baseline.
    const uint32_t span = hi - lo - 2;
    // Example: lo 10 and hi 20 give left as the mean of bins 10–12 and right as the mean of bins
    // 18–20, with span 8 (bin 11 to bin 19). The baseline at bin b is right - (19 - b) * slope,
    // which is right at bin 19 and left at bin 11.
    const double slope = span > 0 ? (right - left) / static_cast<double>(span) : 0.0;
    // Bin hi itself is left out, and only bins above the baseline add, so dips below it do not
    // pull the centroid.
    for (uint32_t b = lo; b < hi; b++) {
        double net = h[b] - (right - static_cast<double>(hi - 1 - b) * slope);
        if (net > 0.0) {
            *sum += net;
            *moment += static_cast<double>(b) * net;
        }
    }
    // Enough statistics means a net sum strictly above the minimum; sum and moment are filled
    // either way.
    return *sum > SRV_GSTAB_MIN_NET_COUNTS;
}

// A server parameter of the spectrum's channel, by code name; NULL when
// missing.
SRVParameter_t* channelParameter(SRVBoard_t* board, const SRVEnergySpectrum_t* spectrum, const char* name) {
    if (board == nullptr || spectrum == nullptr || spectrum->channel == nullptr)
        return nullptr;
    return SRV_FindParameter(board, spectrum->channel->collection, name);
}

// A board parameter's value through the library's read.
bool readBoardValue(SRVBoard_t* board, int32_t code, double* value) {
    // False for a code the library lacks or for a read that returns non-zero.
    c_Parameter_t* param = c_pfind(&board->digitizer, code);
    return param != nullptr && c_pget(&board->digitizer, param, value) == 0;
}

// The weighted sum of the five slots over the region, then the correction.
int correct(SRVGainStabilizer_t* stabilizer, const Region& region, double* work) {
    // work must start zero-filled, since every slot's weighted bins are added into it; the caller
    // allocates it with c_calloc.
    for (uint32_t k = 0; k < SRV_GAIN_STABILIZER_SLOTS; k++)
        for (uint32_t b = region.lo; b <= region.hi; b++)
            work[b] += SLOT_WEIGHTS[k] * stabilizer->hist[k][b];
    for (uint32_t b = region.lo; b <= region.hi; b++)
        work[b] /= WEIGHT_SUM;
    double centroid = 0.0;
    // A centroid at bin 0 gives no ratio.
    if (!SRV_GainStabCentroid(work, region.lo, region.hi, &centroid) || !(centroid > 0.0))
        return SRV_ERR_LOW_STATISTICS;
    *stabilizer->factor = (stabilizer->reference / centroid) * *stabilizer->factor;
    // The slots move one place older, but only inside the region; the newest is cleared for the
    // next period. When statistics are low the slots stay, and the newest keeps accumulating.
    for (uint32_t k = 0; k < NEWEST_SLOT; k++)
        for (uint32_t b = region.lo; b <= region.hi; b++)
            stabilizer->hist[k][b] = stabilizer->hist[k + 1][b];
    for (uint32_t b = region.lo; b <= region.hi; b++)
        stabilizer->hist[NEWEST_SLOT][b] = 0.0;
    return SRV_SUCCESS;
}

} // namespace

// ======================================================= set-up and state

SRVStatus_t SRV_InitGainStabilizer(SRVBoard_t* board, SRVEnergySpectrum_t* spectrum) {
    // -? resource for a missing board or spectrum; every state field is reset before the factor is
    // bound.
    if (board == nullptr || spectrum == nullptr)
        return SRV_ERR_RESOURCE;
    SRVGainStabilizer_t* stabilizer = &spectrum->gainStabilizer;
    stabilizer->spectrum = spectrum;
    stabilizer->periodCount = 0;
    stabilizer->slot = 0;
    stabilizer->reference = 0.0;
    stabilizer->referenceSet = 0;
    stabilizer->enabled = 0;
    SRV_GainStabClearSlots(stabilizer->hist);
    // The factor points into the parameter's own value, so the modes change that parameter's
    // stored value directly.
    SRVParameter_t* factor = channelParameter(board, spectrum, FACTOR_NAME);
    stabilizer->factor = factor != nullptr ? &factor->value : nullptr;
    // A spectrum without a histogram (waveform-only firmware) has nothing to
    // stabilise, and its board no gain correction to bind.
    return factor != nullptr || spectrum->nbins == nullptr ? SRV_SUCCESS : SRV_ERR_RESOURCE;
}

// A disabled stabiliser keeps its state and factor. For that reason SRV_SwitchGainStabilizer sets
// enabled before it calls this.
SRVStatus_t SRV_ResetGainStabilizer(SRVGainStabilizer_t* stabilizer) {
    if (stabilizer == nullptr)
        return SRV_ERR_RESOURCE;
    if (stabilizer->enabled == 0)
        return SRV_SUCCESS;
    stabilizer->periodCount = 0;
    stabilizer->slot = 0;
    stabilizer->referenceSet = 0;
    SRV_GainStabClearSlots(stabilizer->hist);
    if (stabilizer->factor != nullptr)
        *stabilizer->factor = 1.0;
    return SRV_SUCCESS;
}

SRVStatus_t SRV_SwitchGainStabilizer(SRVEnergySpectrum_t* spectrum, uint32_t value) {
    if (spectrum == nullptr)
        return SRV_SUCCESS;
    // Any value other than 1 disables the stabiliser without a reset; the last factor stays
    // stored.
    if (value == 1) {
        spectrum->gainStabilizer.enabled = 1;
        SRV_ResetGainStabilizer(&spectrum->gainStabilizer);
    } else {
        spectrum->gainStabilizer.enabled = 0;
    }
    return SRV_SUCCESS;
}

// Clears the whole slots × bins array in one memset.
void SRV_GainStabClearSlots(double slots[SRV_GAIN_STABILIZER_SLOTS][SRV_SPECTRUM_MAX_BINS]) {
    if (slots != nullptr)
        std::memset(slots, 0, sizeof(double) * SRV_GAIN_STABILIZER_SLOTS * SRV_SPECTRUM_MAX_BINS);
}

// ======================================================== per cycle

int handleGainStabilization(SRVBoard_t* board, SRVGainStabilizer_t* stabilizer) {
    if (board == nullptr || stabilizer == nullptr || stabilizer->enabled == 0 || stabilizer->interval == nullptr)
        return SRV_SUCCESS;
    // The interval, scaled by 1000, is compared with the clock difference. lastUpdate moves
    // forward before the mode runs, so a mode that fails also waits a full interval before it runs
    // again.
    uint64_t now = c_get_time();
    if (static_cast<double>(now - stabilizer->lastUpdate) <= *stabilizer->interval * 1000.0)
        return SRV_SUCCESS;
    stabilizer->lastUpdate = now;

    c_Digitizer_t* digitizer = &board->digitizer;
    const double mode = stabilizer->mode != nullptr ? *stabilizer->mode : 0.0;
    // Taken as an integer; a value that is no number is no mode.
    const int64_t modeNumber = std::fabs(mode) < 1.0e9 ? static_cast<int64_t>(mode) : -1;
    if (modeNumber == SRV_GSTAB_MODE_OFF) {
        return SRV_SUCCESS;
    } else if (modeNumber == SRV_GSTAB_MODE_PEAK) {
        // Low statistics count as success in peak mode, so the unchanged factor is still applied
        // below.
        int result = _handleGainStabilitizationPeak(board, stabilizer);
        if (result != 0) {
            SRV_BOARD_LOG(SRVLog::GainStabilizer, digitizer, C_LOG_ERROR,
                          "_handleGainStabilitizationPeak() failed with error %d", result);
            return result;
        }
    } else if (modeNumber == SRV_GSTAB_MODE_TEMPERATURE) {
        if (SRV_GainStabTemperatureFactor(board, stabilizer) != 0)
            return SRV_ERR_GENERIC;
    } else {
        SRV_BOARD_LOG(SRVLog::GainStabilizer, digitizer, C_LOG_ERROR, "Unsupported stabilization mode: %.0f", mode);
        return UNKNOWN_MODE;
    }
    // Reached only after a peak or temperature step that succeeded.
    if (SRV_ApplyGainCorrection(board, stabilizer) != 0) {
        SRV_BOARD_LOG(SRVLog::GainStabilizer, digitizer, C_LOG_ERROR, "Errors found applying gain correction. ");
        return SRV_ERR_GENERIC;
    }
    return SRV_SUCCESS;
}

int _handleGainStabilitizationPeak(SRVBoard_t* board, SRVGainStabilizer_t* stabilizer) {
    if (board == nullptr || stabilizer == nullptr || stabilizer->spectrum == nullptr ||
        stabilizer->spectrum->channel == nullptr)
        return SRV_ERR_GENERIC;
    const SRVEnergySpectrum_t* spectrum = stabilizer->spectrum;
    uint32_t channel = spectrum->channel->channelNumber;
    if (channel < DPPL_MAX_CHANNELS && stabilizer->roiLow != nullptr && stabilizer->roiHigh != nullptr) {
        const c_ChannelRecord_t* record = &board->digitizer.channels[channel];
        // The events counted are capped at the record's capacity, and none are counted without an
        // event array.
        const uint32_t count = record->events == nullptr            ? 0
                               : record->nEvents < record->capacity ? record->nEvents
                                                                    : record->capacity;
        // The same shift the channel's energy spectrum bins with, so the region bounds mean the
        // same bins in both.
        const uint32_t shift = SRV_SpectrumBinShift(spectrum);
        const double low = *stabilizer->roiLow;
        const double high = *stabilizer->roiHigh;
        double* slot = stabilizer->hist[currentSlot(stabilizer)];
        for (uint32_t i = 0; i < count; i++) {
            // The region test is inclusive at both ends and uses the shifted bin.
            uint32_t bin = static_cast<uint32_t>(record->events[i].energy) >> shift;
            double at = static_cast<double>(bin);
            if (low <= at && at <= high && bin < SRV_SPECTRUM_MAX_BINS)
                slot[bin] += 1.0;
        }
    }

    // Only SRV_ERR_LOW_STATISTICS is softened into success; every other failure becomes
    // SRV_ERR_GENERIC.
    int result = SRV_UpdateGainCorrection(stabilizer);
    if (result == SRV_SUCCESS)
        return SRV_SUCCESS;
    if (result == SRV_ERR_LOW_STATISTICS) {
        SRV_BOARD_LOG(SRVLog::GainStabilizer, &board->digitizer, C_LOG_INFO,
                      "Gain correction skipped, collected statistics too low. ");
        return SRV_SUCCESS;
    }
    SRV_BOARD_LOG(SRVLog::GainStabilizer, &board->digitizer, C_LOG_ERROR, "Errors found updating gain correction. ");
    return SRV_ERR_GENERIC;
}

// Trace after a reset: period 0 takes the reference from slot 0, and periods 0–3 advance the slot
// to 4. Period 4 is the first to correct, and every later period corrects too. A period without
// statistics advances nothing.
int SRV_UpdateGainCorrection(SRVGainStabilizer_t* stabilizer) {
    if (stabilizer == nullptr || stabilizer->factor == nullptr)
        return SRV_ERR_GENERIC;
    // Scratch for the weighted mean; out of memory gives SRV_ERR_BUFFER before any state changes.
    double* work = static_cast<double*>(c_calloc(SRV_SPECTRUM_MAX_BINS, sizeof(double)));
    if (work == nullptr)
        return SRV_ERR_BUFFER;
    int result = SRV_SUCCESS;
    Region region;
    if (!regionOf(stabilizer, &region) ||
        !SRV_GainStabHasStatistics(stabilizer->hist[currentSlot(stabilizer)], region.lo, region.hi)) {
        result = SRV_ERR_LOW_STATISTICS;
    } else if (stabilizer->periodCount < PERIODS) {
        // periodCount 0 means slot 0 is the current slot, which is the slot the reference is taken
        // from.
        if (stabilizer->periodCount == 0 && stabilizer->referenceSet == 0)
            SRV_GainStabTakeReference(stabilizer);
        stabilizer->periodCount++;
        if (stabilizer->slot < NEWEST_SLOT)
            stabilizer->slot++;
        else
            result = correct(stabilizer, region, work);
    } else {
        result = correct(stabilizer, region, work);
    }
    c_free(work);
    return result;
}

bool SRV_GainStabHasStatistics(const double* histogram, uint32_t lo, uint32_t hi) {
    double sum = 0.0;
    double moment = 0.0;
    return netCounts(histogram, lo, hi, &sum, &moment);
}

bool SRV_GainStabCentroid(const double* histogram, uint32_t lo, uint32_t hi, double* centroid) {
    double sum = 0.0;
    double moment = 0.0;
    bool enough = netCounts(histogram, lo, hi, &sum, &moment);
    if (centroid != nullptr)
        *centroid = sum > 0.0 ? moment / sum : 0.0;
    return enough;
}

// The reference centroid comes from slot 0, the histogram of the first period.
int SRV_GainStabTakeReference(SRVGainStabilizer_t* stabilizer) {
    Region region;
    if (stabilizer == nullptr || !regionOf(stabilizer, &region))
        return SRV_ERR_LOW_STATISTICS;
    double centroid = 0.0;
    if (!SRV_GainStabCentroid(stabilizer->hist[0], region.lo, region.hi, &centroid))
        return SRV_ERR_LOW_STATISTICS;
    stabilizer->reference = centroid;
    stabilizer->referenceSet = 1;
    return SRV_SUCCESS;
}

// factor = 1 - (T - Tref) * ppmc * 1e-6. Example: T 45, Tref 35 and ppmc 100 give 1 - 10 * 100e-6
// = 0.999. An unbound ppmc gives 1.0.
int SRV_GainStabTemperatureFactor(SRVBoard_t* board, SRVGainStabilizer_t* stabilizer) {
    if (board == nullptr || stabilizer == nullptr || stabilizer->factor == nullptr)
        return SRV_ERR_GENERIC;
    double temperature = 0.0;
    double reference = 0.0;
    if (!readBoardValue(board, DPPL_PARAM_TEMP_ADC0, &temperature)) {
        SRV_BOARD_LOG(SRVLog::GainStabilizer, &board->digitizer, C_LOG_INFO,
                      "Cannot get ADC0 temperature, cannot apply gain correction.");
        return SRV_ERR_GENERIC;
    }
    if (!readBoardValue(board, DPPL_PARAM_TEMP_ADC0_REF, &reference)) {
        SRV_BOARD_LOG(SRVLog::GainStabilizer, &board->digitizer, C_LOG_INFO,
                      "Cannot get ADC0 temperature reference, cannot apply gain correction.");
        return SRV_ERR_GENERIC;
    }
    const double ppmc = stabilizer->ppmc != nullptr ? *stabilizer->ppmc : 0.0;
    *stabilizer->factor = 1.0 - (temperature - reference) * ppmc * 1e-6;
    return SRV_SUCCESS;
}

// Returns the result of the fine-gain set only when the factor parameter exists; a missing factor
// or fine gain gives SRV_ERR_RESOURCE.
int SRV_ApplyGainCorrection(SRVBoard_t* board, SRVGainStabilizer_t* stabilizer) {
    if (board == nullptr || stabilizer == nullptr || stabilizer->factor == nullptr)
        return SRV_ERR_RESOURCE;
    const SRVEnergySpectrum_t* spectrum = stabilizer->spectrum;
    SRVParameter_t* factor = channelParameter(board, spectrum, FACTOR_NAME);
    SRVParameter_t* fineGain = channelParameter(board, spectrum, FINE_GAIN_NAME);
    // A failed or impossible write of the factor still sets the fine gain
    // again, and a missing fine gain still lets the factor be written.
    if (factor != nullptr && SRVParameter_SetValue(&board->digitizer, factor, *stabilizer->factor) == 0)
        SRV_BOARD_LOG(SRVLog::GainStabilizer, &board->digitizer, C_LOG_INFO, "New Fine Gain correction value %f set. ",
                      *stabilizer->factor);
    if (fineGain == nullptr || fineGain->utilParam == nullptr)
        return SRV_ERR_RESOURCE;
    // The fine gain is set to its preferred value after the factor has been written.
    const int result = SRVParameter_SetValue(&board->digitizer, fineGain, fineGain->utilParam->preferred);
    return factor != nullptr ? result : SRV_ERR_RESOURCE;
}
