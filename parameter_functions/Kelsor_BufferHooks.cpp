/*
 * Kelsor_BufferHooks: the update hooks of the board's readout memory: buffer
 * organisation, aggregates per block transfer, and the reallocation of the
 * readout buffers. Hooks return a library status.
 */
#include <math.h>

#include "KelsorFirmwareTable.h"
#include "KelsorLog.h"
#include "KelsorShared.h"

namespace {

// Highest BUFFORG tried. Both searches count down from here, so the first value that fits is the
// largest one allowed.
const int kMaxBufferOrganisation = 10;
// Used only when BUFFORG is neither a non-empty list nor a range parameter.
const uint32_t kDefaultBufferOrganisationMinimum = 4;

/* Lowest allowed BUFFORG. */
uint32_t bufferOrganisationMinimum(const c_Digitizer_t* digitizer, const c_Parameter_t* bufferOrganisation) {
    // For a list, the minimum is the lowest register value among its entries. The count is held to
    // C_PARAM_MAX_VALUES, so no more entries than that are read.
    if (bufferOrganisation->type == C_PARAM_TYPE_LIST && bufferOrganisation->count > 0) {
        uint32_t lowest = UINT32_MAX;
        uint16_t count =
            bufferOrganisation->count < C_PARAM_MAX_VALUES ? bufferOrganisation->count : C_PARAM_MAX_VALUES;
        for (uint16_t i = 0; i < count; i++)
            if (bufferOrganisation->values[i].regvalue < lowest)
                lowest = bufferOrganisation->values[i].regvalue;
        return lowest;
    }
    // A range gives its min through truncClamped32, so a negative or NaN min becomes 0.
    if (bufferOrganisation->type == C_PARAM_TYPE_RANGE)
        return truncClamped32(bufferOrganisation->min);
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_WARNING,
                     "Unsupporter parameter type for parameter %s. Using default value %u for its minimum.",
                     bufferOrganisation->name, kDefaultBufferOrganisationMinimum);
    return kDefaultBufferOrganisationMinimum;
}

/* M >> n for any n (0 beyond the word). */
uint32_t shiftedMemory(uint32_t memory, uint32_t n) { return n < 32 ? memory >> n : 0; }

// A missing parameter counts as off. The value is truncated toward zero, so 0.7 also counts as
// off.
bool nonZero(const c_Parameter_t* param) { return param != NULL && truncInt(param->value) != 0; }

} // namespace

extern "C" {

// Sums the words of one event from the acquisition flags and the record length. It then picks the
// largest BUFFORG, from 10 down to the parameter's minimum, for which memory >> BUFFORG still
// holds EventAggregation events. When none fits, it lowers EventAggregation to what fits at the
// minimum instead.
int UpdateBuffOrg(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    c_Parameter_t* waveforms = c_pfind(digitizer, DPPL_PARAM_WAVEFORMS);
    c_Parameter_t* timeTag = c_pfind(digitizer, DPPL_PARAM_TIMETAG);
    c_Parameter_t* energy = c_pfind(digitizer, DPPL_PARAM_ENERGY);
    c_Parameter_t* extras = c_pfind(digitizer, DPPL_PARAM_EXTRAS);
    // Passing NULL to nonZero is allowed, so a board without this parameter just adds no word.
    c_Parameter_t* format = c_pfind(digitizer, DPPL_PARAM_FORMAT); /* optional */
    c_Parameter_t* eventAggregation = c_pfind(digitizer, DPPL_PARAM_EVENTAGGR);
    c_Parameter_t* bufferOrganisation = c_pfind(digitizer, DPPL_PARAM_BUFFORG);
    if (waveforms == NULL || timeTag == NULL || energy == NULL || extras == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Acquisition Mode. Can't calculate BUFF_ORG.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    if (eventAggregation == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Event Aggregation. Can't calculate BUFF_ORG.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    if (bufferOrganisation == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Buffer Organization. This parameter won't be set.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    uint32_t minimum = bufferOrganisationMinimum(digitizer, bufferOrganisation);

    /* Event size in words. */
    uint64_t eventWords =
        (nonZero(timeTag) ? 1 : 0) + (nonZero(format) ? 1 : 0) + ((nonZero(energy) || nonZero(extras)) ? 1 : 0);
    // Waveforms add the record length in register units. These come from the record length's own
    // valtoreg when it has one, else from the truncated value. Example: time tag and energy on,
    // format off, waveforms off gives eventWords = 2.
    if (nonZero(waveforms)) {
        c_Parameter_t* recordLength = c_pfind(digitizer, DPPL_PARAM_RECLEN);
        if (recordLength == NULL) {
            KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                             "Can't get Record Length. This parameter won't be set.");
            return DPPL_ERR_NULL_ARGUMENT;
        }
        double length = 0.0;
        // The current record length is read first; a failing status is returned before anything is
        // set.
        int result = c_pget(digitizer, recordLength, &length);
        if (result != 0)
            return result;
        // Builds a reference to the record length, so its converter sees its own parameter on this
        // board.
        c_ParamRef_t lengthRef = {digitizer, recordLength};
        eventWords += recordLength->valtoreg != NULL ? recordLength->valtoreg(&lengthRef, length) : truncLow32(length);
    }

    uint32_t memory = digitizer->descriptor.MemSize;
    double aggregation = eventAggregation->value;
    /* Words one aggregation needs, compared without 32-bit wrap-around. */
    double needed = floor((double)eventWords * aggregation);
    // The counter is 64-bit signed, so a minimum of 0 still ends the loop, and a minimum above 10
    // skips it. Example: memory 2^20, 100 words, aggregation 50: needed is 5000; n = 10, 9 and 8
    // give 1024, 2048 and 4096; n = 7 gives 8192, so BUFFORG is 7.
    for (int64_t n = kMaxBufferOrganisation; n >= (int64_t)minimum; n--)
        if ((double)shiftedMemory(memory, (uint32_t)n) >= needed)
            return c_pset_nopref(digitizer, bufferOrganisation, (double)n);

    // Also keeps the division below from dividing by zero.
    if (eventWords == 0) /* empty events fit any aggregation */
        return c_pset_nopref(digitizer, bufferOrganisation, (double)minimum);
    // Events that fit at the minimum organisation. Example: memory 2^20 and minimum 4 give 65536
    // words; at 100 words per event, 655 fit.
    uint64_t fitting = shiftedMemory(memory, minimum) / eventWords;
    // Zero means a single event is larger than memory >> minimum.
    if (fitting == 0) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Cannot find a suitable event aggregation for the given event size.");
        return DPPL_ERR_NO_EVENT_AGGREGATION;
    }
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_WARNING,
                     "EvtAggr=%.0f is not possible due to event size. EvtAggr will be set to %u.", aggregation,
                     (unsigned)fitting);
    // Aggregation is set before BUFFORG; if setting it fails, BUFFORG is left unchanged.
    int result = c_pset_nopref(digitizer, eventAggregation, (double)fitting);
    if (result != 0)
        return result;
    return c_pset_nopref(digitizer, bufferOrganisation, (double)minimum);
}

// Scope variant. It converts the record length from ns to samples, adds one register unit when the
// family reserves a memory block, and scales MemSize by the same unit. It then searches BUFFORG
// from 10 down to 0, ignoring the parameter's own minimum.
int ScopeUpdateBuffOrg(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    c_Parameter_t* bufferOrganisation = c_pfind(digitizer, DPPL_PARAM_BUFFORG);
    c_Parameter_t* recordLength = c_pfind(digitizer, DPPL_PARAM_RECLEN);
    if (bufferOrganisation == NULL || recordLength == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Record Length parameters. Can't calculate BUFF_ORG.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    double length = 0.0;
    int result = c_pget(digitizer, recordLength, &length);
    if (result != 0)
        return result;
    double period = digitizer->descriptor.SamplePeriod;
    double unit = RecLenUnitSamples(digitizer);
    // A sample period of 0 or less gives 0 samples, which fits at n = 10. Example: 4096 ns at 4 ns
    // per sample is 1024 samples.
    uint64_t samples = truncClamped32(period > 0.0 ? length / period : 0.0);
    if (kelsorFamilyOf(digitizer)->reservedMemoryBlock)
        samples += (uint64_t)unit;
    // MemSize times the unit, held to 32 bits.
    uint32_t words = truncClamped32((double)digitizer->descriptor.MemSize * unit);
    // Example: 2^20 words and 1024 samples: n = 10 gives 1024 >= 1024, so BUFFORG is 10.
    for (int n = kMaxBufferOrganisation; n >= 0; n--)
        if ((uint64_t)(words >> n) >= samples)
            return c_pset_nopref(digitizer, bufferOrganisation, (double)n);
    // Reached only when the samples exceed even the undivided memory.
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                     "unable to find suitable value for 'DPPL_PARAM_BUFFORG' with nSamples=%u", (unsigned)samples);
    return DPPL_ERR_GENERIC;
}

// Aggregates per block transfer are 2^BUFFORG, held to the largest value the register field can
// take.
int UpdateNumAggrBLT(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    c_Parameter_t* bufferOrganisation = c_pfind(digitizer, DPPL_PARAM_BUFFORG);
    if (bufferOrganisation == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Buffer Organization. This parameter won't be set.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    c_Parameter_t* aggregates = c_pfind(digitizer, DPPL_PARAM_NABLT);
    if (aggregates == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Number of Aggregates per BLT. This parameter won't be set.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    // Masking to 0..31 keeps the shift defined for any stored BUFFORG.
    uint32_t exponent = (uint32_t)truncInt(bufferOrganisation->value) & 31u;
    uint32_t count = 1u << exponent;
    /* A whole memory of 1024 aggregates is one more than a 10-bit register
     * holds: ask for as many as it can take. */
    uint32_t registerMaximum = maskFieldMax(aggregates->mask);
    // A mask of 0 gives 0 here, which means no cap at all.
    if (registerMaximum != 0 && count > registerMaximum)
        count = registerMaximum;
    return c_pset_nopref(digitizer, aggregates, (double)count);
}

// Ignores BUFFORG: asks for 1 aggregate per transfer with waveforms on and 1023 with them off. A
// missing waveforms parameter is an error.
int XMOR_UpdateNumAggrBLT(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    c_Parameter_t* aggregates = c_pfind(digitizer, DPPL_PARAM_NABLT);
    if (aggregates == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Number of Aggregates per BLT. This parameter won't be set.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    c_Parameter_t* waveforms = c_pfind(digitizer, DPPL_PARAM_WAVEFORMS);
    if (waveforms == NULL) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR,
                         "Can't get Acquisition Mode. Number of Aggregates per BLT won't be set.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    return c_pset_nopref(digitizer, aggregates, waveforms->value != 0.0 ? 1.0 : 1023.0);
}

// Reallocation is skipped only when the auto-allocation parameter exists and is 0; without that
// parameter it always runs.
int ReallocBuffers(const c_ParamRef_t* ref) {
    if (ref == NULL || ref->board == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Digitizer_t* digitizer = ref->board;
    c_Parameter_t* automatic = c_pfind(digitizer, DPPL_PARAM_AUTOALLOC_BUFFERS);
    if (automatic != NULL && automatic->value == 0.0)
        return DPPL_OK;
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_DETAIL, "Will now recalculate buffers.");
    // A failing status is logged and returned; the new size is logged only on success.
    int result = c_brealloc(digitizer);
    if (result != 0) {
        KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_ERROR, "Error (%i) allocating buffers.", result);
        return result;
    }
    KELSOR_BOARD_LOG(KelsorLog::Kelsor, digitizer, C_LOG_DETAIL, "RO Buffer Size=%u B",
                     digitizer->roBuffer.ROAllocSize);
    return DPPL_OK;
}

} // extern "C"
