/*
 * ZarnROBuffDumper_Replay: what a replay record takes from a raw-data file:
 * the buffer sizes of its header, checked against what the recording's own
 * firmware and parameters size a record to and bounded by the bytes of data
 * the file holds; then one data record per read, its size checked against
 * the readout buffer and its first word against the board family; and the
 * way back to the first record when the replay stops.
 */
#include "ZarnROBuffDumper.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "DravikLog.h"
#include "ZarnFamilyRows.h"
#include "ZarnFirmwareTable.h"
#include "ZarnParameters_Collections.h"
#include "ZarnROBuffDumperShared.h"
#include "ZarnReplayDamage.h"

namespace {

/* What any header may ask, whatever its parameters say: a header that
 * carries none (one the library did not write) is judged by this alone. */
constexpr double kReplayBudgetBytes = 1024.0 * 1024.0 * 1024.0;
/* What the heap spends on each block besides its bytes (the allocator's
 * header and the C library's chunk): a waveform is one block and one more
 * for each trace, so that short traces on many events cost far more than
 * their samples. */
constexpr double kBlockOverheadBytes = 64;
/* A replay decodes one data record at a time, so the largest record the
 * file could hold bounds what it can use: no event of any firmware takes
 * less than one 32-bit word of a record, and no trace sample less than one
 * byte. */
constexpr uint32_t kMinEventBytes = 4;
constexpr uint32_t kMinSampleBytes = 1;
/* What a replay keeps whatever its records hold. */
constexpr uint32_t kMinReplayReadoutBytes = 4;
constexpr uint32_t kMinReplayEvents = 1;

/* A value brought into [low, high]. */
uint32_t clampTo(uint32_t value, uint32_t low, uint32_t high) {
    return value < low ? low : value > high ? high : value;
}

/* The sizes of a replay record's buffers: its readout buffer, the samples
 * of each trace and the events of each of its channels. */
struct ReplaySizes {
    uint32_t readout;
    uint32_t samples;
    uint32_t channels;
    uint32_t events[DPPL_MAX_CHANNELS];
};

uint32_t channelsOf(const c_BoardDescriptor_t* board) {
    return board->NumChannels < DPPL_MAX_CHANNELS ? board->NumChannels : DPPL_MAX_CHANNELS;
}

ReplaySizes sizesAsked(const c_RawDataHeader_t* header) {
    ReplaySizes sizes = {header->roSize, header->waveSamples, channelsOf(&header->descriptor), {}};
    memcpy(sizes.events, header->eventsPerChannel, sizes.channels * sizeof sizes.events[0]);
    return sizes;
}

/* The sizes brought within what the file's largest possible record can
 * fill; a replay keeps a readout buffer of one word and one event on every
 * channel whatever its records. */
ReplaySizes sizesBoundByRecords(const ReplaySizes& asked, uint32_t largest) {
    uint32_t readout = largest > kMinReplayReadoutBytes ? largest : kMinReplayReadoutBytes;
    uint32_t events = largest / kMinEventBytes > kMinReplayEvents ? largest / kMinEventBytes : kMinReplayEvents;
    ReplaySizes bound = asked;
    bound.readout = clampTo(asked.readout, kMinReplayReadoutBytes, readout);
    if (asked.samples > largest / kMinSampleBytes)
        bound.samples = largest / kMinSampleBytes;
    for (uint32_t ch = 0; ch < bound.channels; ch++)
        bound.events[ch] = clampTo(asked.events[ch], kMinReplayEvents, events);
    return bound;
}

/* The bytes a replay record of the board allocates for buffers of these
 * sizes: the readout buffer, each channel's events and, on as many of them
 * as the family's record gives one, a waveform with the trace slots its
 * firmware's row fills (analog samples of two bytes, digital of one). */
double replayBytes(const c_BoardDescriptor_t* board, const ReplaySizes& sizes) {
    uint32_t slots = ZarnFirmware_TraceSlotsOf(board);
    double bytesPerSample = 0.0, blocks = 1.0; /* the waveform's own block */
    for (int slot = 0; slot < DPPL_TRACE_SLOTS; slot++) {
        if ((slots & (1u << slot)) == 0)
            continue;
        bytesPerSample += slot < DPPL_ANALOG_TRACES ? sizeof(int16_t) : sizeof(uint8_t);
        blocks += 1.0;
    }
    double perWaveform = 0.0;
    if (sizes.samples != 0)
        perWaveform = sizeof(c_Waveform_t) + bytesPerSample * sizes.samples + kBlockOverheadBytes * blocks;
    /* A family's replay gives a waveform to as many events of a channel as
     * its own record holds (the device's: one). */
    uint32_t waveformEvents = ZarnFamily_Find(board->FamilyCode)->waveformEvents;
    double total = sizes.readout;
    for (uint32_t ch = 0; ch < sizes.channels; ch++) {
        double events = sizes.events[ch];
        total += sizeof(c_DPPEvent_t) * events +
                 perWaveform * (waveformEvents != 0 && events > waveformEvents ? waveformEvents : events);
    }
    return total;
}

/* A board parameter's value as the recording holds it; false when the header
 * has no value of the code (-1: the recorder had no such parameter). */
bool recordedBoardValue(const c_RawDataHeader_t* header, int32_t code, double* value) {
    int32_t firstCode = 0, lastCode = 0;
    if (header->brdparams == NULL || !getParamCategoryCodeRange(PARAM_CATEGORY_BOARD, &firstCode, &lastCode) ||
        code < firstCode)
        return false;
    size_t index = (size_t)(code - firstCode);
    if (index >= c_malloc_size(header->brdparams) / sizeof(double))
        return false;
    *value = header->brdparams[index];
    return isfinite(*value) && *value >= 0.0;
}

/* The sizes the recording's own parameters give a live record of its
 * firmware: aggregates per transfer times events per aggregate on every
 * channel and, with waveforms on, the record length over down-sampling and
 * sample period, up to the firmware's next whole waveform unit. The readout
 * buffer is the board's (no parameter sizes it): as the header asks, the
 * file's records bound it. False when the header holds no such values. */
bool sizesOfRecordedParameters(const c_RawDataHeader_t* header, ReplaySizes* sizes) {
    double aggregates = 0, events = 0, waveforms = 0;
    if (!recordedBoardValue(header, DPPL_PARAM_NABLT, &aggregates) ||
        !recordedBoardValue(header, DPPL_PARAM_EVENTAGGR, &events) ||
        !recordedBoardValue(header, DPPL_PARAM_WAVEFORMS, &waveforms))
        return false;
    double channelEvents = floor(aggregates) * floor(events);
    *sizes = ReplaySizes{header->roSize, 0, channelsOf(&header->descriptor), {}};
    for (uint32_t ch = 0; ch < sizes->channels; ch++)
        sizes->events[ch] = channelEvents < (double)UINT32_MAX ? (uint32_t)channelEvents : UINT32_MAX;
    if (waveforms < 1.0)
        return true;
    double recordLength = 0, downSampling = 1;
    if (!recordedBoardValue(header, DPPL_PARAM_RECLEN, &recordLength))
        return false;
    if (!recordedBoardValue(header, DPPL_PARAM_WAVEFORM_DOWNSAMPLING, &downSampling) || downSampling < 1.0)
        downSampling = 1.0;
    double period = header->descriptor.SamplePeriod;
    double samples = period > 0.0 ? ceil(recordLength / (downSampling * period)) : 0.0;
    double step = ZarnFirmware_WaveformStepOf(&header->descriptor);
    samples = ceil(samples / step) * step;
    sizes->samples = samples < (double)UINT32_MAX ? (uint32_t)samples : UINT32_MAX;
    return true;
}

/* Families whose buffers begin with the second-generation marker. */
constexpr uint32_t kGen2Families[] = {6111, 6122, 6133};
constexpr uint32_t kGen2HeaderMask = 0xFFF00000u, kGen2HeaderValue = 0x5B900000u;
constexpr uint32_t kAggregateHeaderBits = 0xA0000000u;

bool isGen2Family(uint32_t family) {
    for (uint32_t code : kGen2Families)
        if (family == code)
            return true;
    return false;
}

bool bufferHeaderOk(const char* bytes, uint32_t size, uint32_t family) {
    if (size < sizeof(uint32_t))
        return false;
    uint32_t first = 0;
    memcpy(&first, bytes, sizeof first);
    if (isGen2Family(family))
        return (first & kGen2HeaderMask) == kGen2HeaderValue;
    return (first & kAggregateHeaderBits) == kAggregateHeaderBits;
}

/* A data record that loses the framing ends the replay there: what follows
 * it can't be trusted to be framed as records. The reader is left at the end
 * of the file, so that the next read finds the end as after the last record. */
int endReplayAt(c_ROBuffDumper_t* dumper, long long offset) {
    ZarnReplay_NoteDamaged(dumper, offset, NULL, true);
    fseeko(dumper->file, 0, SEEK_END);
    return DPPL_ERR_READ_DATA;
}

} // namespace

namespace robuff {

bool largestPossibleRecord(FILE* file, uint32_t* largest) {
    long long left = bytesLeft(file);
    if (left < 0)
        return false;
    long long bytes = left - (long long)sizeof(uint32_t);
    *largest = bytes <= 0 ? 0 : bytes >= (long long)UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
    return true;
}

void boundByRecords(c_RawDataHeader_t* header, uint32_t largest) {
    ReplaySizes asked = sizesAsked(header);
    ReplaySizes bound = sizesBoundByRecords(asked, largest);
    header->roSize = bound.readout;
    header->waveSamples = bound.samples;
    memcpy(header->eventsPerChannel, bound.events, bound.channels * sizeof bound.events[0]);
    if (memcmp(&asked, &bound, sizeof asked) != 0)
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_DETAIL,
                   "Replay buffers bounded by the largest record the file can hold (%u bytes): readout %u, "
                   "trace length %u.",
                   (unsigned)largest, (unsigned)header->roSize, (unsigned)header->waveSamples);
}

bool replaySizeIsSane(const c_RawDataHeader_t* header, uint32_t largest) {
    const c_BoardDescriptor_t* board = &header->descriptor;
    ReplaySizes asked = sizesAsked(header);
    double askedBytes = replayBytes(board, asked);
    double fileBytes = replayBytes(board, sizesBoundByRecords(asked, largest));
    ReplaySizes recorded;
    double recordedBytes = sizesOfRecordedParameters(header, &recorded) ? replayBytes(board, recorded) : 0.0;
    if (askedBytes <= kReplayBudgetBytes || askedBytes <= recordedBytes || askedBytes <= fileBytes)
        return true;
    DRAVIK_LOG(
        DravikLog::ROBuffDumper, C_LOG_ERROR,
        "Header asks for %.0f bytes of buffers (readout %u, trace length %u), more than its firmware and parameters "
        "size (%.0f) and its file can fill (%.0f). Data seems corrupted.",
        askedBytes, (unsigned)header->roSize, (unsigned)header->waveSamples, recordedBytes, fileBytes);
    return false;
}

} // namespace robuff

using namespace robuff;

extern "C" {

int c_bdreadrecord(c_ROBuffDumper_t* dumper, c_ReadoutBuffer_t* buffer, uint32_t familyCode) {
    if (buffer == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    buffer->ROBytes = 0;
    if (dumper == NULL || dumper->file == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    FILE* file = dumper->file;
    /* Where the record began, asked only when it fails: a read of many
     * small records asks the file nothing but the records. */
    uint32_t size = 0;
    size_t got = fread(&size, 1, sizeof size, file);
    if (got < sizeof size) {
        if (feof(file)) {
            ZarnReplay_ReportDamaged(dumper);
            return BD_END_OF_FILE; /* a size cut by the end of the file ends the data too */
        }
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "Can't read buffer size from file.");
        return endReplayAt(dumper, (long long)ftello(file) - (long long)got);
    }
    const long long sizeWord = (long long)sizeof size;
    if (size == 0) {
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "Data record of 0 bytes.");
        return endReplayAt(dumper, (long long)ftello(file) - sizeWord);
    }
    if (size > buffer->ROAllocSize || buffer->ROBuf == NULL) {
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "Not enough space on Readout buffer: avail=%u, required=%u.",
                   (unsigned)buffer->ROAllocSize, (unsigned)size);
        return endReplayAt(dumper, (long long)ftello(file) - sizeWord);
    }
    size_t read = fread(buffer->ROBuf, 1, size, file);
    if (read != size) {
        if (feof(file))
            DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR,
                       "Data record of %u bytes cut by the end of the file after %lld.", (unsigned)size,
                       (long long)read);
        else
            DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "Buffersize read (%u) differs than expected (%u).",
                       (unsigned)read, (unsigned)size);
        return endReplayAt(dumper, (long long)ftello(file) - (long long)read - sizeWord);
    }
    /* The framing holds: the record alone is lost, and the next read goes on
     * with the record after it. */
    if (!bufferHeaderOk(buffer->ROBuf, size, familyCode)) {
        ZarnReplay_NoteDamaged(dumper, ZarnReplay_LastRecordAt(dumper, size),
                               "Buffer Header failed check. Data seems corrupted.", false);
        return DPPL_ERR_READ_DATA;
    }
    buffer->ROBytes = size;
    return 0;
}

int c_bdrewind(c_ROBuffDumper_t* dumper) {
    if (dumper == NULL)
        return -2;
    if (dumper->file == NULL || fsetpos(dumper->file, &dumper->dataStart) != 0)
        return -1;
    ZarnReplay_ReportDamaged(dumper);
    clearerr(dumper->file);
    return 0;
}

} // extern "C"
