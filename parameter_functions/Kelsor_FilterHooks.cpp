/*
 * Kelsor_FilterHooks: the update hooks of the energy filter: trapezoid shift
 * and normalisation, gain register, triangle filters and flat-top delay.
 * Hooks return a library status.
 */
#include <math.h>
#include <string.h>

#include "KelsorFirmwareTable.h"
#include "KelsorLog.h"
#include "KelsorShared.h"

namespace {

/* A parameter's own valtoreg applied to its current value with the caller's
 * reference (its value truncated when it has none). */
uint32_t kelsorRegisterValue(const c_ParamRef_t* ref, const c_Parameter_t* param) {
    // With a valtoreg converter the register value is whatever it returns for the current value,
    // with the caller's reference passed through. Without one the stored double goes through
    // truncLow32. Both trapezoid hooks and SetGainReg take rise and decay in these register units,
    // never as raw values.
    if (param->valtoreg != NULL)
        return param->valtoreg(ref, param->value);
    return truncLow32(param->value);
}

/* The fine gain the board applies: the channel's fine gain times the gain
 * stabiliser's correction (DPPL_PARAM_CH_FGAIN_TEMP, 1.0 on a channel
 * without one), so that a new correction reaches the gain register. */
double correctedFineGain(c_Digitizer_t* digitizer, int32_t channel, double fineGain) {
    // The correction is looked up on the same channel as the gain. Example: fine gain 2.0 with
    // FGAIN_TEMP 0.98 gives 1.96. If the channel has no FGAIN_TEMP parameter, the gain comes back
    // unchanged.
    c_Parameter_t* correction = c_pfindc(digitizer, channel, DPPL_PARAM_CH_FGAIN_TEMP);
    return correction != NULL ? fineGain * correction->value : fineGain;
}

/* The trapezoid shift of the calling parameter's channel (its index byte):
 * TRAP_NORM := log2(decay x rise / fine gain), in register units. */
int kelsorSetTrapShift(const c_ParamRef_t* ref, const c_LogModule_t* log, const KelsorShiftTexts_t* texts) {
    c_Digitizer_t* digitizer = ref->board;
    if (ref->param == NULL) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR, "%s", texts->noCaller);
        return DPPL_ERR_PARAMETER;
    }
    // The channel is the calling parameter's index, so the caller must be a per-channel parameter.
    // A NULL caller has already been rejected above.
    int32_t channel = ref->param->index;
    c_Parameter_t* rise = c_pfindc(digitizer, channel, DPPL_PARAM_CH_TRAP_TRISE);
    if (rise == NULL) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR, texts->noRise, channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* decay = c_pfindc(digitizer, channel, DPPL_PARAM_CH_TDECAY);
    if (decay == NULL) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR, texts->noDecay, channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* fineGain = c_pfindc(digitizer, channel, DPPL_PARAM_CH_FGAIN);
    // A missing fine gain is an error only when the branch texts carry a noGain message. With
    // noGain NULL the computation goes on with a gain of 1.0 (see the next use).
    if (fineGain == NULL && texts->noGain != NULL) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR, texts->noGain, channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* trapNorm = c_pfindc(digitizer, channel, DPPL_PARAM_CH_TRAP_NORM);
    if (trapNorm == NULL) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR, texts->noNorm, channel);
        return DPPL_ERR_PARAMETER;
    }
    // Decay and rise are multiplied as uint32_t register values. Any valtoreg they have is applied
    // first.
    uint32_t product = kelsorRegisterValue(ref, decay) * kelsorRegisterValue(ref, rise);
    // The uncorrected gain is 1.0 when the channel has no FGAIN. Either way, the FGAIN_TEMP
    // correction is then applied on top.
    double gain = correctedFineGain(digitizer, channel, fineGain != NULL ? fineGain->value : 1.0);
    // log2 is formed as ln(x)/ln(2). Example: decay 1000 and rise 64 give product 64000; with gain
    // 1.0, log2(64000) ≈ 15.97. truncClamped32 then stores 15 in TRAP_NORM.
    double shift = ::log((double)product / gain) / ::log(2.0);
    /* ln(0) or the logarithm of a negative gain has no shift. */
    if (!isfinite(shift)) {
        KELSOR_BOARD_LOG(log, digitizer, C_LOG_ERROR,
                         "[%d]: Invalid filter settings (rise x decay %u, fine gain %f). Can't compute SHF.", channel,
                         product, gain);
        return DPPL_ERR_PARAMETER;
    }
    /* A quotient below 1 (negative shift) gives shift 0, not a wrapped one. */
    return c_pset_nopref(digitizer, trapNorm, (double)truncClamped32(shift));
}

} // namespace

extern "C" {

// Which computation runs depends on the board's firmware entry. A shift branch computes the
// trapezoid shift with that branch's log module and messages. Otherwise no shift is computed here:
// the channel's fine gain is set again to its own current value through c_pset_nopref.
int SetNewShift(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_PARAMETER;
    const KelsorShiftBranch_t* branch = kelsorFirmwareOf(ref->board)->shift;
    if (branch != NULL)
        return kelsorSetTrapShift(ref, branch->log, &branch->texts);
    // The fallback needs the calling parameter to know which channel's fine gain to set.
    if (ref->param == NULL)
        return DPPL_ERR_PARAMETER;
    c_Parameter_t* fineGain = c_pfindc(ref->board, (int32_t)channelOf(ref), DPPL_PARAM_CH_FGAIN);
    if (fineGain == NULL)
        return DPPL_ERR_PARAMETER;
    return c_pset_nopref(ref->board, fineGain, fineGain->value);
}

// The calling parameter (TRAP_NORM, as the log text names it) supplies both the channel and the
// shift. Its value is used as the exponent of 2.
int SetGainReg(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_PARAMETER;
    c_Digitizer_t* digitizer = ref->board;
    if (ref->param == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "SetGainReg calling parameter (TRAP_NORM) not found. Can't get channel nor shf value.");
        return DPPL_ERR_PARAMETER;
    }
    uint32_t channel = channelOf(ref);
    int64_t shift = truncInt(ref->param->value);
    c_Parameter_t* rise = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_TRAP_TRISE);
    if (rise == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "[%u]: Can't get Trap Rise Time.", channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* decay = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_TDECAY);
    if (decay == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "[%u]: Can't get Input Decay Time.", channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* fineGain = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_FGAIN);
    if (fineGain == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "[%u]: Can't get Fine Gain.", channel);
        return DPPL_ERR_PARAMETER;
    }
    c_Parameter_t* gainReg = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_GAINREG);
    if (gainReg == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Can't get GAINREG parameter. Can't set its value.", channel);
        return DPPL_ERR_PARAMETER;
    }
    // The rise × decay product here is formed in double from the register values.
    double samples = (double)kelsorRegisterValue(ref, decay) * (double)kelsorRegisterValue(ref, rise);
    // The exponent is clamped to ±4096 before the int cast. Anything past that range already
    // drives ldexp to infinity or zero, so the clamp only keeps the cast in range.
    int exponent = shift > 4096 ? 4096 : shift < -4096 ? -4096 : (int)shift;
    double fine = correctedFineGain(digitizer, (int32_t)channel, fineGain->value);
    // GAINREG = corrected fine gain × 2^shift × GAINREG max / (rise × decay). Example: fine 1.0,
    // shift 15, max 65535, samples 64000 gives 32768 × 65535 / 64000 ≈ 33553.9, stored as 33553. A
    // zero product yields NaN instead of a division by zero.
    double gain = samples != 0.0 ? ldexp(fine, exponent) * gainReg->max / samples : NAN;
    // This check catches two cases: NaN from a zero rise × decay product, and infinity from a
    // large exponent. In both the register is left unset and an error is returned.
    if (!isfinite(gain)) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Invalid filter settings (rise x decay %.0f, shift %d). Can't set GAINREG.", channel,
                         samples, exponent);
        return DPPL_ERR_PARAMETER;
    }
    return c_pset_nopref(digitizer, gainReg, (double)truncClamped32(gain));
}

int SetNewTrapNorm(const c_ParamRef_t* ref) {
    double period;
    if (!refUsable(ref))
        return DPPL_ERR_PARAMETER;
    c_Digitizer_t* digitizer = ref->board;
    uint32_t channel = channelOf(ref);
    c_Parameter_t *rise, *decay;
    // If kelsorEnfTimes does not yield the rise and decay parameters, the hook ends with DPPL_OK
    // and writes nothing.
    if (!kelsorEnfTimes(digitizer, channel, &rise, &decay))
        return DPPL_OK;
    c_Parameter_t* gainTemp = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_FGAIN_TEMP);
    // A channel without FGAIN_TEMP is treated as having no gain stabiliser. The hook then succeeds
    // without touching TRAP_NORM.
    if (gainTemp == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_WARNING,
                         "[%u]: Can't get Fine Gain Temp. Assuming it is not supported", channel);
        return DPPL_OK;
    }
    // The sample period turns the rise and decay times into sample counts below.
    if (!samplePeriod(ref, &period))
        return DPPL_ERR_PARAMETER;
    double enf = ref->param->value;
    // The shift comes from the caller's value through EnfToShf. It is unsigned and is capped at
    // 4096 before ldexp.
    uint32_t shift = EnfToShf(ref, enf);
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_DETAIL, "[%u]: Current enf %.5f, fgain_temp %.5f", channel,
                     enf, gainTemp->value);
    // n is the decay length in samples times the rise length in samples. Each quotient goes
    // through truncLow32 before the uint32_t multiply.
    uint32_t n = truncLow32(decay->value / period) * truncLow32(rise->value / period);
    double scale = gainTemp->value * enf;
    // TRAP_NORM = 65535 × 2^shift × (FGAIN_TEMP × enf) / n. Example: shift 15, enf 1.0, FGAIN_TEMP
    // 1.0, n 64000 gives ≈ 33553.92, stored without rounding. A zero n or zero scale gives NaN,
    // which is rejected below.
    double norm =
        (n != 0 && scale != 0.0) ? 65535.0 * ldexp(1.0, shift > 4096 ? 4096 : (int)shift) / ((double)n / scale) : NAN;
    c_Parameter_t* trapNorm = c_pfindc(digitizer, (int32_t)channel, DPPL_PARAM_CH_TRAP_NORM);
    if (trapNorm == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Can't get TRAP_NORM parameter. Can't set its value.", channel);
        return DPPL_ERR_PARAMETER;
    }
    if (!isfinite(norm)) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "[%u]: Invalid filter settings (N %u, enf %f). Can't set TRAP_NORM.", channel, n, enf);
        return DPPL_ERR_PARAMETER;
    }
    return c_pset_nopref(digitizer, trapNorm, norm);
}

int RecalcTriangParams(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    // The trapezoid shift is refreshed first only when the caller's codename is exactly
    // "DPPL_PARAM_CH_TDECAY". A failure there stops the hook before the triangle recalculation. A
    // NULL caller skips this step.
    if (ref->param != NULL && strcmp(ref->param->codename, "DPPL_PARAM_CH_TDECAY") == 0) {
        int result = SetNewShift(ref);
        if (result != 0) {
            KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "Error (%i) in SetNewShift.", result);
            return result;
        }
    }
    uint32_t channel = channelOf(ref);
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_INFO, "Will now recalculate triangle parameters for ch %u.",
                     channel);
    int32_t slowNorm = 0, fastNorm = 0, slowShift = 0, fastShift = 0;
    // c_calcTriangParams fills the four outputs. A nonzero result is passed back unchanged and
    // nothing is written.
    int result = c_calcTriangParams(digitizer, (int32_t)channel, &slowNorm, &fastNorm, &slowShift, &fastShift);
    if (result != 0) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "Error (%i) in triang params calculation.", result);
        return result;
    }
    // The table fixes the order of the writes: fast norm, fast shift, slow norm, slow shift.
    const struct {
        int32_t code;
        int32_t value;
        const char* missing;
    } targets[] = {
        {DPPL_PARAM_CH_FAST_TRIANG_NORM, fastNorm, "Can't get fast triang norm param."},
        {DPPL_PARAM_CH_FAST_TRIANG_SHIFT, fastShift, "Can't get fast triang shift param."},
        {DPPL_PARAM_CH_SLOW_TRIANG_NORM, slowNorm, "Can't get slow triang norm param."},
        {DPPL_PARAM_CH_SLOW_TRIANG_SHIFT, slowShift, "Can't get slow triang shift param."},
    };
    // The first missing parameter or failed set stops the loop. Parameters already written keep
    // their new values.
    for (const auto& target : targets) {
        c_Parameter_t* param = c_pfindc(digitizer, (int32_t)channel, target.code);
        if (param == NULL) {
            KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "%s", target.missing);
            return DPPL_ERR_NULL_ARGUMENT;
        }
        result = c_pset_nopref(digitizer, param, (double)target.value);
        if (result != 0)
            return result;
    }
    return DPPL_OK;
}

int UpdateFTD(const c_ParamRef_t* ref) {
    // Delegates to kelsorRefreshChannelParam for the channel's TRAP_FTD, passing "Flat Top Delay"
    // as its display name.
    return kelsorRefreshChannelParam(ref, DPPL_PARAM_CH_TRAP_FTD, "Flat Top Delay");
}

} // extern "C"
