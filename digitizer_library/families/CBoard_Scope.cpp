/*
 * CBoard_Scope: setup, event buffer, walker and decoders of the standard
 * waveform firmware (DPP codes 0 and 1).
 *
 * A readout buffer is a plain sequence of events (no board aggregates):
 *   word 0  bits 28-31 0xA, bits 0-27 the event size in words (header included)
 *   word 1  bits 0-7 channel mask (low), 8-23 pattern (upper time-tag bits in
 *           the 48-bit mode), 24 zero-length encoding (refused), 26 flag, 27-31
 *   word 2  bits 0-23 event counter, 24-31 channel mask (high)
 *   word 3  trigger time tag
 * then the same number of payload words for every channel (group) of the mask.
 *
 * The setup (SCOPE_InitBoard, with the family init) is ZarnFirmwareSetup's;
 * the family table here says what each family brings to the firmware.
 *
 * The walker checks every event's size against the bytes read before it
 * touches the event, so a malformed buffer is never read past its end.
 */
#include "CBoard_Scope.h"

#include <string.h>

#include "DravikLog.h"
#include "ZarnBoard_Draq.h"
#include "ZarnBoard_Orlu.h"
#include "ZarnBoard_Pemb.h"
#include "ZarnBoard_Tilk.h"
#include "ZarnDecoderChecks.h"
#include "ZarnFamilySupport.h"
#include "ZarnRecordQueries.h"

namespace {

// Words of an event header; the walker reads a header only while at least this many words remain,
// and each payload starts this many words after its event's first word.
constexpr uint32_t kHeaderWords = 4;
// Value that bits 28-31 of an event's word 0 must hold, or SCOPE_DecodeEventHeader refuses the
// event.
constexpr uint32_t kFixedPattern = 0xA;
constexpr uint32_t kMaskChannels = 16;  /* channels a header mask can name */
// 9 words of 32 bits are 288 bits, which draqSample reads as 24 consecutive 12-bit samples.
constexpr uint32_t kDraqBlockWords = 9; /* 24 samples of 12 bits */
// Channel k of a group takes samples 3k to 3k+2 of every block, so a group's channel gets 3
// samples per block.
constexpr uint32_t kDraqSamplesPerChannel = 3;
// Value of DPPL_PARAM_EXTRAS_OPT that selects the 48-bit time-tag mode; any value from 2 up to but
// not including 3 counts as this mode.
constexpr int32_t kExtrasOpt48Bit = 2;

// Decoder for a family the library does not support on this firmware. It is not NULL, so
// SCOPE_GetEvents accepts the family, decodes the first header and then returns
// DPPL_ERR_NOT_SUPPORTED from this call.
int unsupportedScopeEvent(c_Digitizer_t*, uint32_t*, c_ScopeEvent_t*, uint64_t) { return DPPL_ERR_NOT_SUPPORTED; }

/* The Pemb families, alike: their sample period is the family row's. */
constexpr SCOPE_Family_t pembFamily(uint32_t familyCode) {
    // Unlike the other rows, a Pemb row also carries the ADC shutdown check and restore; fields it
    // does not name are zero-initialized.
    return {.familyCode = familyCode,
            .init = PEMB_InitBoard,
            .checkPLL = PEMB_CheckPLLLock,
            .checkShutdown = PEMB_CheckADCShutdown,
            .restoreShutdown = PEMB_RestoreADCShutdown,
            .decodeEvent = SCOPE_DecodeTwoPerWordEvent,
            .waveformStep = 2,
            .timeTagTickPs = 8000};
}

/* Waveform steps: two samples a word; Draq blocks three a channel; Tilk words
 * say how many. The time tag counts 10 ns on the Orlu family, 8 ns on the
 * others. */
const SCOPE_Family_t kScopeFamilies[] = {
    {.familyCode = 0,
     .init = ORLU_InitBoard,
     .checkPLL = ORLU_CheckPLLLock,
     .decodeEvent = SCOPE_DecodeTwoPerWordEvent,
     .waveformStep = 2,
     .samplePeriod = 10.0,
     .timeTagTickPs = 10000},
    {.familyCode = 4,
     .init = DRAQ_InitBoard,
     .checkPLL = DRAQ_CheckPLLLock,
     .decodeEvent = DRAQ_DecodeScopeEvent,
     .waveformStep = 3,
     .samplePeriod = 16.0,
     .timeTagTickPs = 8000},
    {.familyCode = 5,
     .init = TILK_InitBoard,
     .checkPLL = TILK_CheckPLLLock,
     .decodeEvent = TILK_DecodeScopeEvent,
     .waveformStep = 1,
     .samplePeriod = 1.0,
     .timeTagTickPs = 8000},
    /* the family knows the firmware; the library does not support it there */
    {.familyCode = 6, .decodeEvent = unsupportedScopeEvent, .waveformStep = 1},
    pembFamily(11),
    pembFamily(14),
};

/* DPPL_PARAM_EXTRAS_OPT, looked up once per record. */
int extrasOption(c_Digitizer_t* d, c_Parameter_t** param) {
    // The lookup result is cached in the scope buffer, so d->scope must exist; both callers check
    // this before calling.
    if (d->scope->extrasOpt == NULL)
        d->scope->extrasOpt = c_pfind(d, DPPL_PARAM_EXTRAS_OPT);
    // A failed lookup leaves the cache NULL, so the next call searches again.
    if (d->scope->extrasOpt == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Unable to get extras opt.");
        return DPPL_ERR_PARAMETER;
    }
    *param = d->scope->extrasOpt;
    return 0;
}

/* A double as a non-negative integer count (NaN and negatives give 0). */
uint32_t truncatedCount(double value) {
    // Any comparison with NaN is false, so NaN gives 0, as do negatives and values below 1 (0.7
    // gives 0).
    if (!(value >= 1.0))
        return 0;
    // Clamped before the cast, because converting a double beyond the uint32_t range is undefined.
    if (value >= 4294967295.0)
        return 0xFFFFFFFFu;
    // Fractions are dropped: 12.9 gives 12.
    return (uint32_t)value;
}

/* ------------------------------------------------------ payload decoding */

/* The next free event of a channel; it must carry a waveform with slot 0. */
int takeEvent(c_Digitizer_t* d, uint32_t ch, c_DPPEvent_t** event) {
    const GENERIC_DecoderPlace_t at = GENERIC_ChannelPlace(ZarnLogModule(DravikLog::Scope), d, ch);
    c_ChannelRecord_t* rec = &d->channels[ch];
    // nEvents counts the events this readout has already taken from the channel. SCOPE_GetEvents
    // resets it to 0, so slots fill from index 0. A full record is refused with the count it would
    // need.
    if (rec->events == NULL || rec->nEvents >= rec->capacity)
        return GENERIC_RefuseEventRoom(at, rec->nEvents + 1, rec->capacity);
    c_DPPEvent_t* e = &rec->events[rec->nEvents];
    // *event is set only when the trace check returns 0; on any other code the caller returns at
    // once.
    int code = GENERIC_CheckAnalogTrace0(at, e->waveform);
    if (code == 0)
        *event = e;
    return code;
}

/* The fields every family fills before its samples. */
void startEvent(c_DPPEvent_t* e, const c_ScopeEvent_t* header, uint64_t tickPs) {
    e->energy = 0;
    e->shortCharge = 0;
    // Time stamp in picoseconds: an extended time tag of 1000 at an 8000 ps tick gives 8,000,000
    // ps.
    e->timeStamp = header->timeTag * tickPs;
    // extendTimeTag leaves this at either 0 or EVTFLAG_ROLLOVER, so it is the only flag an event
    // of this firmware carries.
    e->flags = header->rollOverFlag;
    // Only trace 0 is written by these decoders, so only its probe is set.
    e->waveform->traces[0].probe = DPPL_PROBE_INPUT;
}

/* Bookkeeping once a channel's samples are written. */
void finishEvent(c_DPPEvent_t* e, c_Digitizer_t* d, uint32_t ch, uint32_t samples) {
    e->waveform->nSamples = samples;
    d->evtCount[ch] += 1;
    d->lastChTimeStamp[ch] = e->timeStamp;
    // extendTimeTag keeps the time-tag state in channel 0's record. Each other decoded channel
    // gets a copy, so every channel's record shows the same board state.
    if (ch != 0) {
        c_ChannelRecord_t* own = &d->channels[ch];
        const c_ChannelRecord_t* base = &d->channels[0];
        own->lastRawTimeTag = base->lastRawTimeTag;
        own->rollOver1 = base->rollOver1;
        own->lastExtTimeTag = base->lastExtTimeTag;
        own->rollOver2 = base->rollOver2;
    }
    // Counted last, so the next takeEvent for this channel gets the following slot.
    d->channels[ch].nEvents += 1;
}

/* After the last channel: the payload must have been consumed exactly. */
int finishPayload(c_Digitizer_t* d, const c_ScopeEvent_t* header, uint64_t consumed, uint64_t tickPs) {
    // consumed adds wordsPerChannel once for each channel or group that was decoded. With a
    // 20-word payload and mask 0b11, each channel has 10 words. On a one-channel board only 10 are
    // consumed, so the event is refused.
    if (consumed != header->payloadWords) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "End of Event not met.");
        return DPPL_ERR_INVALID_EVENT;
    }
    // The board-wide maximum is updated once per event header, from the header's time tag.
    uint64_t timeStamp = header->timeTag * tickPs;
    if (timeStamp > d->maxTimeStamp) {
        d->maxTimeStamp = timeStamp;
        d->lastTimeStamp = timeStamp;
    }
    return 0;
}

// Bounds the mask loops by the board's channels and by the 16 channels a mask can name, so 1u <<
// ch stays within the mask.
uint32_t maskChannels(const c_Digitizer_t* d) {
    uint32_t n = d->descriptor.NumChannels;
    return n < kMaskChannels ? n : kMaskChannels;
}

/* Orlu and Pemb: two 14-bit samples a word (bits 0-13, then 16-29). */
int decodeTwoPerWord(c_Digitizer_t* d, uint32_t* payload, c_ScopeEvent_t* header, uint64_t tickPs) {
    // Cleared first, so channels missing from the mask leave NULL in the header's waveform table.
    memset(header->waveforms, 0, sizeof header->waveforms);
    const uint32_t words = header->wordsPerChannel;
    uint64_t consumed = 0;
    // Channel payloads follow one another in ascending channel order, each wordsPerChannel words
    // long.
    for (uint32_t ch = 0; ch < maskChannels(d); ++ch) {
        if ((header->channelMask & (1u << ch)) == 0)
            continue;
        c_DPPEvent_t* e = NULL;
        int code = takeEvent(d, ch, &e);
        if (code != 0)
            return code;
        startEvent(e, header, tickPs);
        header->waveforms[ch] = e->waveform;
        c_Trace_t* trace = &e->waveform->traces[0];
        // Two samples a word: 100 words need room for 200 samples. This is checked before any
        // sample is written.
        if ((uint64_t)trace->capacity < 2ull * words)
            return DPPL_ERR_OUT_OF_MEMORY;
        int16_t* out = (int16_t*)trace->samples;
        const uint32_t* in = payload + consumed;
        for (uint32_t w = 0; w < words; ++w) {
            // The 14-bit mask keeps each sample in 0 to 16383, which always fits an int16_t.
            out[2 * w] = (int16_t)(in[w] & 0x3FFFu);
            out[2 * w + 1] = (int16_t)((in[w] >> 16) & 0x3FFFu);
        }
        finishEvent(e, d, ch, 2 * words);
        consumed += words;
    }
    return finishPayload(d, header, consumed, tickPs);
}

/* 12-bit sample s (0-23) of a 9-word block, read as one 288-bit string. */
uint32_t draqSample(const uint32_t* block, uint32_t s) {
    // Example: s = 5 starts at bit 60, which is word 1 at offset 28. The 12 bits span bits 28-31
    // of word 1 and bits 0-7 of word 2, joined in the 64-bit value.
    uint32_t bit = 12 * s;
    uint32_t word = bit / 32, offset = bit % 32;
    uint64_t bits = block[word];
    // Word 8 has no successor. Sample 23 starts at bit 276 (word 8, offset 20) and ends inside
    // that word, so no next word is needed.
    if (word + 1 < kDraqBlockWords)
        bits |= (uint64_t)block[word + 1] << 32;
    return (uint32_t)(bits >> offset) & 0xFFFu;
}

int decodeDraqGroup(c_Digitizer_t* d, const uint32_t* payload, c_ScopeEvent_t* header, uint32_t group,
                    uint64_t tickPs) {
    // DRAQ_DecodeScopeEvent has checked that wordsPerChannel is a multiple of 9: 27 words give 3
    // blocks, or 9 samples a channel.
    const uint32_t blocks = header->wordsPerChannel / kDraqBlockWords;
    // Every channel of the group is taken and its capacity checked before any sample is written,
    // because each block mixes all of them.
    c_DPPEvent_t* events[DPPL_CHANNELS_PER_GROUP] = {NULL};
    for (uint32_t k = 0; k < DPPL_CHANNELS_PER_GROUP; ++k) {
        uint32_t ch = group * DPPL_CHANNELS_PER_GROUP + k;
        int code = takeEvent(d, ch, &events[k]);
        if (code != 0)
            return code;
        startEvent(events[k], header, tickPs);
        header->waveforms[ch] = events[k]->waveform;
        if ((uint64_t)events[k]->waveform->traces[0].capacity < (uint64_t)kDraqSamplesPerChannel * blocks)
            return DPPL_ERR_OUT_OF_MEMORY;
    }
    // Block b supplies samples 3b to 3b+2 of every channel in the group, in channel order inside
    // the block.
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint32_t* block = payload + (size_t)b * kDraqBlockWords;
        for (uint32_t k = 0; k < DPPL_CHANNELS_PER_GROUP; ++k) {
            int16_t* out = (int16_t*)events[k]->waveform->traces[0].samples;
            for (uint32_t j = 0; j < kDraqSamplesPerChannel; ++j)
                out[kDraqSamplesPerChannel * b + j] = (int16_t)draqSample(block, kDraqSamplesPerChannel * k + j);
        }
    }
    // The events are counted only after every block has been written.
    for (uint32_t k = 0; k < DPPL_CHANNELS_PER_GROUP; ++k)
        finishEvent(events[k], d, group * DPPL_CHANNELS_PER_GROUP + k, kDraqSamplesPerChannel * blocks);
    return 0;
}

/* ------------------------------------------------------------ header */

void extendTimeTag(c_Digitizer_t* d, const uint32_t* event, bool mode48, c_ScopeEvent_t* out) {
    // Channel 0's record holds the time-tag extension state for the whole board; finishEvent
    // copies it to the other channels.
    c_ChannelRecord_t* base = &d->channels[0];
    uint64_t t;
    out->rollOverFlag = 0;
    // In 48-bit mode the header pattern supplies bits 32-47, and rollOver1 stores that pattern. A
    // 48-bit value below the previous extended tag counts one wrap in rollOver2 and flags the
    // event.
    if (mode48) {
        uint64_t raw = event[3];
        base->rollOver1 = out->pattern;
        base->lastRawTimeTag = raw;
        t = raw + ((uint64_t)out->pattern << 32);
        if (t < base->lastExtTimeTag) {
            base->rollOver2 += 1;
            out->rollOverFlag = EVTFLAG_ROLLOVER;
        }
    } else {
        // In 31-bit mode bit 31 is dropped. A raw tag below the previous one counts a wrap: after
        // 0x7FFFFFF0, a raw 0x10 makes rollOver1 1 and t 0x80000010.
        uint64_t raw = event[3] & 0x7FFFFFFFu;
        if (raw < base->lastRawTimeTag) {
            base->rollOver1 += 1;
            out->rollOverFlag = EVTFLAG_ROLLOVER;
        }
        base->lastRawTimeTag = raw;
        t = raw + (base->rollOver1 << 31);
    }
    base->lastExtTimeTag = t;
    // In 48-bit mode, each wrap counted in rollOver2 adds 2^48 to the tag.
    out->timeTag = mode48 ? t + (base->rollOver2 << 48) : t + base->rollOver2;
}

// Number of channels (or groups) named in a mask, using the GCC/Clang builtin.
uint32_t popCount(uint32_t mask) { return (uint32_t)__builtin_popcount(mask); }

} // namespace

extern "C" {

/* -------------------------------------------------------------- setup */

const SCOPE_Family_t* SCOPE_FindFamily(uint32_t familyCode) {
    // Linear search that returns the first matching row. The pointer refers to the static table,
    // so it stays valid for the whole program.
    for (const SCOPE_Family_t& family : kScopeFamilies)
        if (family.familyCode == familyCode)
            return &family;
    return NULL;
}

void SCOPE_FreeBuffer(c_Digitizer_t* d) {
    // Does nothing when there is no buffer, so repeated calls do nothing more.
    if (d->scope == NULL)
        return;
    c_free(d->scope->items);
    c_free(d->scope);
    // Reset so that later checks of d->scope see no buffer.
    d->scope = NULL;
}

int SCOPE_InitReplay(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // Other DPP codes return success without touching the scope buffer.
    if (d->descriptor.DPPCode != 0 && d->descriptor.DPPCode != 1)
        return 0;
    // Replaces any earlier buffer before allocating a new one.
    SCOPE_FreeBuffer(d);
    // Zeroed, so extrasOpt starts NULL (the first extrasOption looks it up) and items starts NULL.
    d->scope = (c_ScopeBuffer_t*)c_calloc(1, sizeof(c_ScopeBuffer_t));
    if (d->scope == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Can't allocate memory for Scope Event Buffer.");
        return DPPL_ERR_OUT_OF_MEMORY;
    }
    int code = SCOPE_AllocEventBuffer(d);
    // On any failure the scope buffer is freed again, leaving d->scope NULL.
    if (code != 0)
        SCOPE_FreeBuffer(d);
    return code;
}

int SCOPE_AllocEventBuffer(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_ScopeBuffer_t* scope = d->scope;
    // With no scope buffer there is nothing to size, which counts as success.
    if (scope == NULL)
        return 0;
    // The old items are dropped first, so every return below leaves either a fresh buffer or an
    // empty one with capacity 0.
    c_free(scope->items);
    scope->items = NULL;
    scope->capacity = scope->nEvents = 0;
    c_Parameter_t* nablt = c_pfind(d, DPPL_PARAM_NABLT);
    if (nablt == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Can't find DPPL_PARAM_NABLT.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    if (isSecondGenerationReplay(d))
        return DPPL_ERR_NOT_SUPPORTED;
    double value = 0.0;
    int code = c_pget(d, nablt, &value);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Can't get DPPL_PARAM_NABLT.");
        return code;
    }
    // NABLT sets how many event headers one readout can hold: 3.0 gives 3. With 0, the walker
    // refuses the first event it meets.
    uint32_t count = truncatedCount(value);
    if (count == 0)
        return 0;
    scope->items = (c_ScopeEvent_t*)c_calloc(count, sizeof(c_ScopeEvent_t));
    if (scope->items == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Can't allocate memory for Scope Event Buffer.");
        return DPPL_ERR_OUT_OF_MEMORY;
    }
    scope->capacity = count;
    return 0;
}

/* ------------------------------------------------------------ walker */

int SCOPE_GetEvents(c_Digitizer_t* d, c_ReadoutBuffer_t* buffer) {
    if (d == NULL || buffer == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    const SCOPE_Family_t* family = SCOPE_FindFamily(d->descriptor.FamilyCode);
    if (family == NULL || family->decodeEvent == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "No scope decoder for family %u.",
                         (unsigned)d->descriptor.FamilyCode);
        return DPPL_ERR_INVALID_DPP_CODE;
    }
    c_ScopeBuffer_t* scope = d->scope;
    if (scope == NULL) {
        /* e.g. a replayed file: its buffers are not sized for event headers */
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "The record has no scope event buffer.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    c_Parameter_t* extras = NULL;
    // Looked up before any counter is reset, so a missing parameter leaves the previous readout's
    // counts intact.
    int code = extrasOption(d, &extras);
    if (code != 0)
        return code;
    // Every readout starts from slot 0, overwriting the events of the previous one.
    scope->nEvents = 0;
    for (uint32_t ch = 0; ch < DPPL_MAX_CHANNELS; ++ch)
        d->channels[ch].nEvents = 0;

    // Bytes beyond the last whole word are not walked. The final check then refuses the buffer.
    const uint32_t words = buffer->ROBytes / 4;
    uint32_t* data = (uint32_t*)buffer->ROBuf;
    if (data == NULL && words > 0)
        return DPPL_ERR_NULL_ARGUMENT;
    uint32_t position = 0;
    // position never passes words, because each size is checked against the words left, so the
    // subtraction cannot wrap.
    while (words - position >= kHeaderWords) {
        // A size of 0 would not advance the walk, but SCOPE_DecodeEventHeader refuses any size
        // below the header before position moves.
        uint32_t size = data[position] & 0x0FFFFFFFu;
        // Checked before the header or payload is read. The decoders read at most payloadWords, so
        // they stay inside this event.
        if (size > words - position) {
            DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "End of Aggregate not met.");
            return DPPL_ERR_INVALID_EVENT;
        }
        if (scope->nEvents >= scope->capacity)
            return GENERIC_RefuseEventRoom(GENERIC_BoardPlace(ZarnLogModule(DravikLog::Scope), d), scope->nEvents + 1,
                                           scope->capacity);
        c_ScopeEvent_t* event = &scope->items[scope->nEvents];
        code = SCOPE_DecodeEventHeader(d, data + position, event);
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "can't decode scope event header [ERR %i]", code);
            return code;
        }
        // The payload begins right after the 4 header words; the family's tick converts time tags
        // to picoseconds.
        code = family->decodeEvent(d, data + position + kHeaderWords, event, family->timeTagTickPs);
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "can't decode scope event [ERR %i]", code);
            return code;
        }
        scope->nEvents += 1;
        position += size;
    }
    // A remainder the walk cannot consume is refused. With ROBytes 70 (17 words) and one 16-word
    // event, position ends at 16, and 64 is not 70.
    if ((uint64_t)position * 4 != buffer->ROBytes) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "End of Aggregate not met.");
        return DPPL_ERR_INVALID_EVENT;
    }
    return 0;
}

int SCOPE_DecodeEventHeader(c_Digitizer_t* d, uint32_t* event, c_ScopeEvent_t* out) {
    if (d == NULL || event == NULL || out == NULL || d->scope == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_Parameter_t* extras = NULL;
    int code = extrasOption(d, &extras);
    if (code != 0)
        return code;
    /* truncated to an integer: any value in [2, 3) selects the 48-bit mode */
    const bool mode48 = extras->value >= kExtrasOpt48Bit && extras->value < kExtrasOpt48Bit + 1;
    if ((event[0] >> 28) != kFixedPattern) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Invalid fixed pattern.");
        return DPPL_ERR_INVALID_EVENT;
    }
    // Bit 24 marks zero-length encoding, which this decoder does not read.
    if (event[1] & (1u << 24)) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "ZLE not supported.");
        return DPPL_ERR_INVALID_EVENT;
    }
    const uint32_t size = event[0] & 0x0FFFFFFFu;
    // Low 8 bits come from word 1 and high 8 bits from bits 24-31 of word 2, making a 16-bit mask.
    const uint32_t mask = (event[1] & 0xFFu) | ((event[2] >> 24) << 8);
    /* a size below the header would step backwards (or not at all) */
    if (size < kHeaderWords || (mask != 0 && (size - kHeaderWords) % popCount(mask) != 0)) {
        DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Invalid event size.");
        return DPPL_ERR_INVALID_EVENT;
    }
    // Bits 8-23 of word 1; extendTimeTag uses them as the upper time-tag bits in 48-bit mode.
    out->pattern = (uint16_t)((event[1] >> 8) & 0xFFFFu);
    out->flag26 = (uint8_t)((event[1] >> 26) & 1u);
    out->high5 = (uint8_t)(event[1] >> 27);
    out->counter = event[2] & 0xFFFFFFu;
    out->sizeBytes = size * 4;
    out->channelMask = mask;
    out->payloadWords = size - kHeaderWords;
    // An empty mask gives 0 words a channel. finishPayload then accepts the event only if its
    // payload is empty.
    out->wordsPerChannel = mask != 0 ? out->payloadWords / popCount(mask) : 0;
    // Runs last, so a refused header leaves channel 0's time-tag state untouched.
    extendTimeTag(d, event, mode48, out);
    return 0;
}

/* ----------------------------------------------------- payload decoders */

int SCOPE_DecodeTwoPerWordEvent(c_Digitizer_t* d, uint32_t* payload, c_ScopeEvent_t* event, uint64_t tickPs) {
    if (d == NULL || payload == NULL || event == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    return decodeTwoPerWord(d, payload, event, tickPs);
}

int DRAQ_DecodeScopeEvent(c_Digitizer_t* d, uint32_t* payload, c_ScopeEvent_t* event, uint64_t tickPs) {
    if (d == NULL || payload == NULL || event == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    memset(event->waveforms, 0, sizeof event->waveforms);
    // Here the mask bits name groups, not channels, bounded by the board's group count and
    // DPPL_MAX_GROUPS.
    uint32_t groups = d->descriptor.NumGroups < DPPL_MAX_GROUPS ? d->descriptor.NumGroups : DPPL_MAX_GROUPS;
    uint64_t consumed = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if ((event->channelMask & (1u << g)) == 0)
            continue;
        // The size is the same for every group, but it is checked only when a group is present, so
        // a mask with no group is not refused here.
        if (event->wordsPerChannel % kDraqBlockWords != 0) {
            DRAVIK_BOARD_LOG(DravikLog::Scope, d, C_LOG_ERROR, "Invalid event size.");
            return DPPL_ERR_INVALID_EVENT;
        }
        int code = decodeDraqGroup(d, payload + consumed, event, g, tickPs);
        if (code != 0)
            return code;
        // Each group's payload follows the previous one's.
        consumed += event->wordsPerChannel;
    }
    return finishPayload(d, event, consumed, tickPs);
}

/* Tilk: 10-bit samples, bits 30-31 of a word tell how many (0 to 3) it holds. */
int TILK_DecodeScopeEvent(c_Digitizer_t* d, uint32_t* payload, c_ScopeEvent_t* event, uint64_t tickPs) {
    if (d == NULL || payload == NULL || event == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    memset(event->waveforms, 0, sizeof event->waveforms);
    const uint32_t words = event->wordsPerChannel;
    uint64_t consumed = 0;
    for (uint32_t ch = 0; ch < maskChannels(d); ++ch) {
        if ((event->channelMask & (1u << ch)) == 0)
            continue;
        c_DPPEvent_t* e = NULL;
        int code = takeEvent(d, ch, &e);
        if (code != 0)
            return code;
        startEvent(e, event, tickPs);
        event->waveforms[ch] = e->waveform;
        c_Trace_t* trace = &e->waveform->traces[0];
        int16_t* out = (int16_t*)trace->samples;
        const uint32_t* in = payload + consumed;
        uint32_t written = 0;
        for (uint32_t w = 0; w < words; ++w) {
            // Bits 30-31 give 0 to 3 samples, taken from bits 0-9, 10-19 and 20-29 in that order.
            uint32_t n = in[w] >> 30;
            // Checked per word before it is written: with capacity 5 and two 3-sample words, the
            // second word (3 + 3 > 5) is refused.
            if (written + n > trace->capacity)
                return DPPL_ERR_OUT_OF_MEMORY;
            for (uint32_t k = 0; k < n; ++k)
                out[written++] = (int16_t)((in[w] >> (10 * k)) & 0x3FFu);
        }
        // Words can carry fewer than 3 samples, so nSamples is the number actually written, not 3
        // × words.
        finishEvent(e, d, ch, written);
        consumed += words;
    }
    return finishPayload(d, event, consumed, tickPs);
}

/* ------------------------------------------------ definition functions */

int Vexil_DefineVirtualProbeValues(c_Parameter_t*) { return DPPL_ERR_NOT_SUPPORTED; }

// Neither definition is available for this firmware; both return DPPL_ERR_NOT_SUPPORTED.
int Vexil_DefineWaveDownsamplingValues(c_Parameter_t*) { return DPPL_ERR_NOT_SUPPORTED; }

} // extern "C"
