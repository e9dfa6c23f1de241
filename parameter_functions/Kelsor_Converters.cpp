/*
 * Kelsor_Converters: the value/register converters of channel and board
 * parameters (time and samples, energy normalisation, DC offset, flat-top
 * delay, scope record length). The high-voltage converters are in
 * Kelsor_HighVoltage.cpp.
 *
 * Converters never fail: a missing parameter or an unusable input (a zero
 * sample period, a zero calibration gain, NaN) is logged and gives 0, which
 * the library writes or reports like any other value.
 */
#include <math.h>

#include "KelsorFirmwareTable.h"
#include "KelsorLog.h"
#include "KelsorShared.h"

namespace {

// 655.35 is 65535 / 100. The reverse converters divide by the same factor, written as code * 100 /
// 65535, so both directions agree.
const double kDcoScale = 655.35;                       /* DAC codes per percent of full scale */
// ReliabToPercent multiplies by this, so field 7 gives 100.
const double kReliabilityPercent = 14.285714285714286; /* 100 / 7 */

/* round(value / increment) * increment for a range parameter with a step. */
double roundToIncrement(const c_Parameter_t* param, double value) {
    // A value is returned unchanged for a non-range parameter, or for a zero or non-finite step.
    // Example: step 0.5 and value 3.3 give round(6.6) * 0.5 = 3.5.
    if (param->type != C_PARAM_TYPE_RANGE || param->incr == 0.0 || !isfinite(param->incr))
        return value;
    return round(value / param->incr) * param->incr;
}

/* r clamped to 0..F and truncated. */
uint32_t clampField(double r, uint32_t fieldMax) {
    // Values above the field maximum give that maximum and negatives give 0. A mask of 0 makes the
    // maximum 0, so every value gives 0.
    if (r > (double)fieldMax)
        return fieldMax;
    if (r < 0.0)
        return 0;
    return (uint32_t)r;
}

// The code range is inclusive at both ends; a NULL collection never matches.
bool codeIn(const c_ParamCollection_t* collection, int32_t code) {
    return collection != NULL && code >= collection->firstCode && code <= collection->lastCode;
}

/* ---------------------------------------------------- time and samples */

uint32_t nanoToSamples(const c_ParamRef_t* ref, double value, double factor) {
    // Truncates value / (factor * period). Example: 100 ns, factor 2 and period 4 give 12.5, so
    // 12. An unusable period is logged and gives 0.
    double period;
    if (!refUsable(ref) || !samplePeriod(ref, &period))
        return 0;
    return truncLow32(value / (factor * period));
}

// Inverse of the above, without a check of the period. Example: 12 * 4 * 2 = 96 ns, so the
// truncated remainder is lost on a round trip.
double samplesToNano(const c_ParamRef_t* ref, uint32_t field, double factor) {
    if (!refUsable(ref))
        return 0.0;
    return ((double)field * ref->board->descriptor.SamplePeriod) * factor;
}

/* ---------------------------------------------------------- DC offset */

/* Polarity and calibration of the parameter's channel or group. */
struct DcoCalibration {
    // Channel or group index, used in log lines.
    uint32_t number;
    // Polarity value as stored. The Morvane lookup sets it to 0.0, and the XMOR converters do not
    // read it.
    double polarity;
    double gain;   /* P0 */
    double offset; /* P1 */
};

// Uses the channel parameters when the calling code lies in channel 0's code range, else the group
// parameters. In both cases the index comes from channelOf. Returns false after logging when
// neither range matches or a parameter is missing.
bool findDcoCalibration(const c_ParamRef_t* ref, DcoCalibration* out) {
    c_Digitizer_t* digitizer = ref->board;
    int32_t code = ref->param->code;
    uint32_t number = channelOf(ref);
    c_Parameter_t *polarity = NULL, *p0 = NULL, *p1 = NULL;
    bool known = false;
    if (codeIn(digitizer->channels[0].coll, code)) {
        known = true;
        polarity = c_pfindc(digitizer, (int32_t)number, DPPL_PARAM_CH_POLARITY);
        p0 = c_pfindc(digitizer, (int32_t)number, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P0);
        p1 = c_pfindc(digitizer, (int32_t)number, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P1);
    } else if (digitizer->descriptor.NumGroups > 0 && codeIn(digitizer->groupColl[0], code)) {
        known = true;
        polarity = c_pfindg(digitizer, (int32_t)number, DPPL_PARAM_GR_POLARITY);
        p0 = c_pfindg(digitizer, (int32_t)number, DPPL_PARAM_GR_DC_OFFSET_CALIBRATION_P0);
        p1 = c_pfindg(digitizer, (int32_t)number, DPPL_PARAM_GR_DC_OFFSET_CALIBRATION_P1);
    }
    if (!known || polarity == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Can't get Polarity. Can't set DC OFFSET properly.", number);
        return false;
    }
    if (p0 == NULL || p1 == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Can't get Calibration Parameters. Can't set DC OFFSET properly.", number);
        return false;
    }
    *out = {number, polarity->value, p0->value, p1->value};
    return true;
}

// Morvane lookup: channel calibration only, with no polarity parameter.
bool findMorvaneDcoCalibration(const c_ParamRef_t* ref, DcoCalibration* out) {
    uint32_t channel = channelOf(ref);
    c_Parameter_t* p0 = c_pfindc(ref->board, (int32_t)channel, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P0);
    c_Parameter_t* p1 = c_pfindc(ref->board, (int32_t)channel, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P1);
    if (p0 == NULL || p1 == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, ref->board, C_LOG_ERROR,
                         "[%u]: Can't get Calibration Parameters. Can't set DC OFFSET properly.", channel);
        return false;
    }
    *out = {channel, 0.0, p0->value, p1->value};
    return true;
}

/* A calibration gain of 0 (or a NaN anywhere) cannot be inverted. */
bool dcoCalibrationUsable(const c_ParamRef_t* ref, const DcoCalibration& calibration, double value) {
    // The input value is checked as well, so a NaN value gives 0 instead of reaching clampField.
    if (calibration.gain != 0.0 && isfinite(calibration.gain) && isfinite(calibration.offset) && isfinite(value))
        return true;
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, ref->board, C_LOG_ERROR,
                     "[%u]: Invalid DC offset calibration (P0 %f, P1 %f). Can't set DC OFFSET properly.",
                     calibration.number, calibration.gain, calibration.offset);
    return false;
}

} // namespace

extern "C" {

// The suffix is the factor the sample period is multiplied by. Example: NanoToSample8 at 4 ns per
// sample turns 64 ns into 2.
uint32_t NanoToSample(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 1.0); }
uint32_t NanoToSample2(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 2.0); }
uint32_t NanoToSample4(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 4.0); }
uint32_t NanoToSample8(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 8.0); }
uint32_t NanoToSample12(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 12.0); }
uint32_t NanoToSample16(const c_ParamRef_t* ref, double value) { return nanoToSamples(ref, value, 16.0); }
double SampleToNano(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 1.0); }
double SampleToNano2(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 2.0); }
double SampleToNano4(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 4.0); }
double SampleToNano8(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 8.0); }
double SampleToNano12(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 12.0); }
double SampleToNano16(const c_ParamRef_t* ref, uint32_t field) { return samplesToNano(ref, field, 16.0); }

// Subtracts three samples. Example: 40 ns at 4 ns gives 10 - 3 = 7. A value under three samples
// goes negative, and truncLow32 keeps the low 32 bits of that.
uint32_t NanoToSample_offset3(const c_ParamRef_t* ref, double value) {
    double period;
    if (!refUsable(ref) || !samplePeriod(ref, &period))
        return 0;
    return truncLow32(value / period - 3.0);
}

// Adds the three samples back in 32-bit arithmetic. Example: 7 gives 10, and 10 * 4 ns is 40 ns.
double SampleToNano_offset3(const c_ParamRef_t* ref, uint32_t field) {
    if (!refUsable(ref))
        return 0.0;
    return (double)(uint32_t)(field + 3u) * ref->board->descriptor.SamplePeriod;
}

// The reference is not used; only the field matters.
double ReliabToPercent(const c_ParamRef_t* ref, uint32_t field) {
    (void)ref;
    return field * kReliabilityPercent;
}

// Returns the first shift s with trunc(enf * 2^(s+1)) > N, where N is decay samples times rise
// samples. Example: decay 4000 ns, rise 400 ns and 4 ns per sample give N = 1000 * 100 = 100000.
// Then enf 1 needs 2^17 = 131072, so s = 16.
uint32_t EnfToShf(const c_ParamRef_t* ref, double enf) {
    double period;
    if (!refUsable(ref) || !samplePeriod(ref, &period))
        return 0;
    c_Digitizer_t* digitizer = ref->board;
    uint32_t channel = channelOf(ref);
    c_Parameter_t *rise, *decay;
    if (!kelsorEnfTimes(digitizer, channel, &rise, &decay))
        return 0;
    /* A factor of 0 or less would never be doubled past N. */
    if (!(enf > 0.0) || !isfinite(enf)) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Invalid energy normalization factor %f. Can't calculate ENF.", channel, enf);
        return 0;
    }
    // Each time is truncated to whole samples before the product is taken in 32-bit arithmetic.
    uint32_t n = truncLow32(decay->value / period) * truncLow32(rise->value / period);
    // A factor that is already above N on its own gives all ones.
    if (truncClamped32(enf) > n)
        return 0xFFFFFFFFu;
    /* The first s with trunc(enf * 2^(s+1)) > N, compared without wrapping;
     * enf > 0 doubles past any N (at worst to infinity) within the bound. */
    for (uint32_t s = 0; s < 2200; s++)
        if (floor(ldexp(enf, (int)s + 1)) > (double)n)
            return s;
    // Reached only when no shift below the bound exceeds N.
    return 0xFFFFFFFFu;
}

// A shift cannot be turned back into the factor. The stored value is returned only while it still
// converts to this field; otherwise, or with an unusable reference, the result is 1.0.
double ShfToEnf(const c_ParamRef_t* ref, uint32_t field) {
    if (!refUsable(ref))
        return 1.0;
    const c_Parameter_t* param = ref->param;
    if (param->valtoreg != NULL && param->valtoreg(ref, param->value) == field)
        return param->value;
    return 1.0;
}

// Mirrors the percent as 100 - value when the polarity matches the firmware's orientation, then
// inverts the calibration. Example: P0 1, P1 0, not mirrored, 25 gives (100 - 25) * 655.35 =
// 49151.25, so 49151.
uint32_t DC_OFFValToReg(const c_ParamRef_t* ref, double value) {
    DcoCalibration calibration;
    if (!refUsable(ref) || !findDcoCalibration(ref, &calibration))
        return 0;
    // The firmware flag swaps which polarity value (0 or 1) counts as mirrored.
    bool reversed = kelsorFirmwareOf(ref->board)->dcoPolarityReversed;
    bool mirrored = reversed ? calibration.polarity == 0.0 : calibration.polarity == 1.0;
    if (!dcoCalibrationUsable(ref, calibration, value))
        return 0;
    double x = mirrored ? 100.0 - value : value;
    double r = (100.0 - (x - calibration.offset) / calibration.gain) * kDcoScale;
    return clampField(r, maskFieldMax(ref->param->mask));
}

// For polarity 0 or 1, the direct case here is the opposite of the mirrored case in
// DC_OFFValToReg. Example: 49151 in the direct case with P0 1 and P1 0 gives 16384 * 100 / 65535,
// about 25.0004, before rounding to the step.
double DC_OFFRegToVal(const c_ParamRef_t* ref, uint32_t field) {
    DcoCalibration calibration;
    if (!refUsable(ref) || !findDcoCalibration(ref, &calibration))
        return 0.0;
    bool reversed = kelsorFirmwareOf(ref->board)->dcoPolarityReversed;
    bool direct = reversed ? calibration.polarity == 1.0 : calibration.polarity == 0.0;
    double code = (double)field;
    double value = direct ? ((65535.0 - code) * 100.0 / 65535.0) * calibration.gain + calibration.offset
                          : 100.0 - ((100.0 - code * 100.0 / 65535.0) * calibration.gain + calibration.offset);
    return roundToIncrement(ref->param, value);
}

// No polarity and no 100 - x inversion. Example: P0 1, P1 0 and 25 give 25 * 655.35 = 16383.75, so
// 16383.
uint32_t XMOR_DC_OFFValToReg(const c_ParamRef_t* ref, double value) {
    DcoCalibration calibration;
    if (!refUsable(ref) || !findMorvaneDcoCalibration(ref, &calibration))
        return 0;
    if (!dcoCalibrationUsable(ref, calibration, value))
        return 0;
    double r = (value - calibration.offset) / calibration.gain * kDcoScale;
    return clampField(r, maskFieldMax(ref->param->mask));
}

// Example: 16383 * 100 / 65535 is about 24.999 before rounding to the step.
double XMOR_DC_OFFRegToVal(const c_ParamRef_t* ref, uint32_t field) {
    DcoCalibration calibration;
    if (!refUsable(ref) || !findMorvaneDcoCalibration(ref, &calibration))
        return 0.0;
    double value = (double)field * 100.0 / 65535.0 * calibration.gain + calibration.offset;
    return roundToIncrement(ref->param, value);
}

// The delay is a percent of the channel's flat top. Example: 50 of a 200 ns flat top is 100 ns.
// That delay is rounded to the flat top's step and converted by the flat top's own valtoreg, with
// the calling reference passed to it.
uint32_t FTDValToReg(const c_ParamRef_t* ref, double value) {
    if (!refUsable(ref))
        return 0;
    uint32_t channel = channelOf(ref);
    c_Parameter_t* flatTop = c_pfindc(ref->board, (int32_t)channel, DPPL_PARAM_CH_TRAP_TFLAT);
    if (flatTop == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, ref->board, C_LOG_ERROR, "[%u]: Can't get Flat Top. Can't calculate FTD.",
                         channel);
        return 0;
    }
    double delay = value / 100.0 * flatTop->value;
    // Without a flat-top converter, the delay itself is truncated.
    if (flatTop->valtoreg == NULL)
        return truncLow32(delay);
    if (flatTop->incr != 0.0 && isfinite(flatTop->incr))
        delay = round(delay / flatTop->incr) * flatTop->incr;
    return flatTop->valtoreg(ref, delay);
}

// Inverse of FTDValToReg: the field goes through the flat top's regtoval to a delay, which is then
// expressed as a percent of the flat top. A zero or non-finite flat top is logged and gives 0.
double FTDRegToVal(const c_ParamRef_t* ref, uint32_t field) {
    if (!refUsable(ref))
        return 0.0;
    uint32_t channel = channelOf(ref);
    c_Parameter_t* flatTop = c_pfindc(ref->board, (int32_t)channel, DPPL_PARAM_CH_TRAP_TFLAT);
    if (flatTop == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, ref->board, C_LOG_ERROR, "[%u]: Can't get Flat Top. Can't get FTD.",
                         channel);
        return 0.0;
    }
    if (flatTop->value == 0.0 || !isfinite(flatTop->value)) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, ref->board, C_LOG_ERROR, "[%u]: Flat Top is %f. Can't get FTD.", channel,
                         flatTop->value);
        return 0.0;
    }
    double delay = flatTop->regtoval != NULL ? flatTop->regtoval(ref, field) : (double)field;
    return roundToIncrement(ref->param, delay * 100.0 / flatTop->value);
}

// Register units of unit samples each. Example: 4 samples per unit at 4 ns per sample is 16 ns per
// unit, so 4096 ns gives 256.
uint32_t ScopeRecLenValToReg(const c_ParamRef_t* ref, double value) {
    double period;
    if (!refUsable(ref) || !samplePeriod(ref, &period))
        return 0;
    return truncLow32(value / (RecLenUnitSamples(ref->board) * period));
}

// Inverse of the above: units times samples per unit times the sample period.
double ScopeRecLenRegToVal(const c_ParamRef_t* ref, uint32_t field) {
    if (!refUsable(ref))
        return 0.0;
    return RecLenUnitSamples(ref->board) * ((double)field * ref->board->descriptor.SamplePeriod);
}

} // extern "C"
