// Command 30: the waveform copy of a channel's recent event.
#include <cstdint>

#include "SRV_CommandRequest.h"
#include "SRV_Waveforms.h"

using WaveformFields = SRVFields<SRV_CMD_GET_WAVEFORM>;

// Appends one trace of n samples; a slot without a buffer is sent as zeros.
static void appendTrace(SRVReply* reply, const c_Trace_t& trace, bool analog, uint32_t n) {
    if (trace.samples != NULL && trace.capacity >= n) {
        if (analog)
            reply->i16(static_cast<const int16_t*>(trace.samples), n);
        else
            reply->u8(static_cast<const uint8_t*>(trace.samples), n);
        return;
    }
    for (uint32_t i = 0; i < n && reply->ok(); i++) {
        if (analog)
            reply->i16(0);
        else
            reply->u8(0);
    }
}

// The traces of the data mask's bits, in the reply's order.
static void appendWaveform(SRVReply* reply, uint64_t dataMask, const c_Waveform_t* waveform) {
    uint32_t n = waveform->nSamples;
    uint32_t capacity = SRV_WaveformStoredCapacity(waveform);
    if (n > capacity)
        n = capacity;
    // Each field's trace slot, and whether it is analog (16-bit samples) or
    // digital (one byte a sample).
    using F = WaveformFields;
    SRV_EachField(dataMask, [&](SRVField field) {
        switch (field) {
        case F::ANALOG_TRACE_0: return appendTrace(reply, waveform->traces[0], true, n);
        case F::ANALOG_TRACE_1: return appendTrace(reply, waveform->traces[1], true, n);
        case F::DIGITAL_TRACE_0: return appendTrace(reply, waveform->traces[3], false, n);
        case F::DIGITAL_TRACE_1: return appendTrace(reply, waveform->traces[4], false, n);
        default: return;
        }
    });
}

// Command 30: u64 dataMask, int32 channel; reply fields: analog traces 0
// and 1 (int16 x n), digital traces 0 and 1 (u8 x n), n the stored sample
// count.
void* SRV_CmdGetWaveform(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    c_Waveform_t* waveform = NULL;
    SRVStatus_t result = SRV_GetChannelWaveform(request.board, request.channel, &waveform);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS)
        appendWaveform(&reply, request.dataMask, waveform);
    return SRV_GiveReply(&reply, result, replySize, status);
}
