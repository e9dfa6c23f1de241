/* The simulated board's encoders against the library's decoders: every field
 * the encoder writes comes back from the walker and the decoder (energy,
 * charges, time stamps across roll-overs and across reads, flags, fine time,
 * waveforms and probes, bookkeeping); and every firmware of the library's
 * rows, on every simulated board that runs it, gives back the events the
 * simulator's row encodes. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "../support/SimBoards.h"
#include "../support/SimProfiles.h"
#include "DecodeSupport.h"
#include "ZarnSimulator.h"

using namespace dectest;

namespace {

constexpr uint32_t kDual = 1u << 11, kWaves = 1u << 16, kExtras = 1u << 17, kTimeTag = 1u << 18, kEnergy = 1u << 19;
constexpr double kOffsetNs = 5.0;
constexpr uint64_t kOffsetPs = 5000;

int16_t inputSample(const Pulse& p, uint32_t i) {
    if (p.wave.empty())
        return 0;
    return std::clamp<int16_t>(p.wave[std::min<size_t>(i, p.wave.size() - 1)], 0, 0x3FFF);
}

/* Digital traces the encoders draw: the trigger window, the second half. */
uint8_t window(const Pulse& p, uint32_t i) { return i >= p.preTrigger && i < p.preTrigger + 16 ? 1 : 0; }
uint8_t secondHalf(const Pulse& p, uint32_t i) { return i >= p.wave.size() / 2 ? 1 : 0; }

/* The same time offset, kOffsetNs, on every channel of the record. */
void offsetEveryChannel(Record& r, const Format& format) {
    for (uint32_t ch = 0; ch < format.channels; ++ch)
        r.channel(ch, DPPL_PARAM_CH_TIME_OFFSET, kOffsetNs);
}

bool saturated(const Pulse& p) { return (p.flags & ZARN_SIM_EVENT_SATURATED) != 0; }

/* The flags of a pulse-shape or couple pulse-height event: pile-up and
 * saturation as the pulse carried them, the roll-over where the decoder
 * raises it. */
uint32_t coupleFlags(const Pulse& p, bool rollOver) {
    uint32_t flags = (p.flags & ZARN_SIM_EVENT_PILEUP) ? EVTFLAG_PILEUP : 0;
    flags |= saturated(p) ? EVTFLAG_SATURATED : 0;
    return flags | (rollOver ? EVTFLAG_ROLLOVER : 0);
}

/* Roll-overs of a tagBits-bit time tag, channel by channel: whether a
 * pulse's tag lies in another period of 2^tagBits ticks than the channel's
 * previous pulse (the first pulse of a channel follows period 0). */
class RollOvers {
public:
    explicit RollOvers(uint32_t tagBits) : bits_(tagBits) {}
    bool crossed(const Pulse& p) {
        uint64_t period = p.tag >> bits_;
        bool rolled = period != last_[p.channel];
        last_[p.channel] = period;
        return rolled;
    }

private:
    uint32_t bits_;
    std::map<uint32_t, uint64_t> last_;
};

/* Splits pulses into two reads, and each read into aggregates of 16 pulses a
 * unit: the decoders' state must carry from one read to the next. */
template <typename Check>
void decodeInTwoReads(Record& r, Encoder& enc, const std::vector<Pulse>& pulses, const std::vector<uint32_t>& channels,
                      Check&& check) {
    size_t half = pulses.size() / 2;
    std::vector<Pulse> reads[2] = {std::vector<Pulse>(pulses.begin(), pulses.begin() + (long)half),
                                   std::vector<Pulse>(pulses.begin() + (long)half, pulses.end())};
    for (const std::vector<Pulse>& part : reads) {
        r.load(enc.buffer(part, 16));
        ASSERT_EQ(r.walk(), 0);
        for (uint32_t ch : channels) {
            std::vector<Pulse> expected = OfChannel(part, ch);
            ASSERT_EQ(r->channels[ch].nEvents, expected.size()) << "channel " << ch;
            for (size_t i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "channel " << ch << " event " << i);
                check(expected[i], r->channels[ch].events[i]);
            }
        }
    }
}

/* The traces of one decoded event against its pulse: nSamples samples, the
 * probes of slots 0, 1, 3 and 4, the input on slot 0 (a dual trace carries
 * every other sample twice and repeats them on slot 1, else slot 1 is 0
 * where it is checked), the trigger window on slot 3 and the second half on
 * slot 4. */
struct Traces {
    uint32_t nSamples;
    int probes[4];
    bool dual;
    bool slot1Samples;
};

void expectTraces(const c_DPPEvent_t& e, const Pulse& p, const Traces& t) {
    const c_Waveform_t* w = e.waveform;
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->nSamples, t.nSamples);
    EXPECT_EQ(w->traces[0].probe, t.probes[0]);
    EXPECT_EQ(w->traces[1].probe, t.probes[1]);
    EXPECT_EQ(w->traces[3].probe, t.probes[2]);
    EXPECT_EQ(w->traces[4].probe, t.probes[3]);
    const int16_t* s0 = (const int16_t*)w->traces[0].samples;
    const int16_t* s1 = (const int16_t*)w->traces[1].samples;
    const uint8_t* d3 = (const uint8_t*)w->traces[3].samples;
    const uint8_t* d4 = (const uint8_t*)w->traces[4].samples;
    for (uint32_t i = 0; i < w->nSamples; ++i) {
        uint32_t at = t.dual ? i & ~1u : i;
        ASSERT_EQ(s0[i], inputSample(p, at)) << "sample " << i;
        if (t.slot1Samples) {
            ASSERT_EQ(s1[i], t.dual ? inputSample(p, at) : 0) << "sample " << i;
        }
        ASSERT_EQ(d3[i], window(p, i)) << "sample " << i;
        ASSERT_EQ(d4[i], secondHalf(p, i)) << "sample " << i;
    }
}

/* ---------------------------------------------------------- pulse height */

struct OrluCase {
    const char* name;
    uint32_t family;
    uint32_t config;
    uint32_t samples;
};

class OrluRoundTrip : public testing::TestWithParam<OrluCase> {};

TEST_P(OrluRoundTrip, EveryFieldComesBack) {
    const OrluCase& c = GetParam();
    Format format = OrluPha(c.family);
    Record r(format);
    const std::vector<uint32_t> channels = {0, 2, 5};
    for (uint32_t ch = 0; ch < format.channels; ++ch) {
        r.channel(ch, DPPL_PARAM_CH_GAINREG, 1);
        r.channel(ch, DPPL_PARAM_CH_TIME_OFFSET, kOffsetNs);
    }
    /* Traces hold whole waveform words (2 samples each). */
    r.allocate(128, c.samples ? 128 : 0, (c.samples + 1) / 2 * 2);
    Encoder enc(ZarnSim_OrluPHAEncoder, format);
    enc.regs[0x8000] = c.config;
    /* Gaps below 2^29 ticks: the 30-bit tag rolls over every few events. */
    std::vector<Pulse> pulses = MakePulses(7, channels, 40, 1u << 29, 16383, c.samples);
    const bool energyWord = (c.config & kEnergy) != 0, dual = (c.config & kDual) != 0;
    const uint32_t fullScale = (1u << format.energyBits) - 1;
    RollOvers rollOvers(30);
    uint64_t latest = 0;

    decodeInTwoReads(r, enc, pulses, channels, [&](const Pulse& p, const c_DPPEvent_t& e) {
        latest = std::max(latest, e.timeStamp);
        const bool rolled = rollOvers.crossed(p);
        uint32_t flags = 0;
        if (energyWord) {
            flags |= saturated(p) ? EVTFLAG_SATURATED : 0;
            flags |= (p.flags & ZARN_SIM_EVENT_PILEUP) && !saturated(p) ? EVTFLAG_PILEUP : 0;
            flags |= rolled ? EVTFLAG_ROLLOVER : 0;
            EXPECT_EQ(e.energy, saturated(p) ? fullScale : p.energy);
            /* Roll-overs are announced by the energy word: the time is whole. */
            EXPECT_EQ(e.timeStamp, p.tag * 10000 + kOffsetPs);
        } else {
            EXPECT_EQ(e.energy, 0);
            EXPECT_EQ(e.timeStamp, (p.tag & 0x3FFFFFFF) * 10000 + kOffsetPs);
        }
        EXPECT_EQ(e.flags, flags);
        EXPECT_EQ(e.shortCharge, 0);
        uint32_t waveWords = (c.samples + 1) / 2;
        EXPECT_EQ(e.sizeWords, waveWords + ((c.config & kTimeTag) ? 1u : 0u) + (energyWord ? 1u : 0u));
        if (c.samples == 0) {
            EXPECT_EQ(e.waveform, nullptr);
            return;
        }
        expectTraces(e, p, {2 * waveWords, {1, dual ? 1 : 0, 26, (c.config >> 20 & 0xF) == 5 ? 13 : 9}, dual, true});
    });
    /* Bookkeeping: counts, last time stamps, the largest time stamp. */
    for (uint32_t ch : channels) {
        std::vector<Pulse> mine = OfChannel(pulses, ch);
        EXPECT_EQ(r->evtCount[ch], mine.size());
        EXPECT_EQ(r->evtCount2[ch], 0u);
        ASSERT_GT(r->channels[ch].nEvents, 0u);
        EXPECT_EQ(r->lastChTimeStamp[ch], r->channels[ch].events[r->channels[ch].nEvents - 1].timeStamp);
    }
    EXPECT_EQ(r->maxTimeStamp, latest);
    EXPECT_EQ(r->lastTimeStamp, latest);
}

INSTANTIATE_TEST_SUITE_P(Formats, OrluRoundTrip,
                         testing::Values(OrluCase{"EnergyAndTime", 16, kTimeTag | kEnergy, 0},
                                         OrluCase{"Waveforms", 16, kTimeTag | kEnergy | kWaves | (5u << 20), 40},
                                         OrluCase{"OddWaveformLength", 16, kTimeTag | kEnergy | kWaves, 23},
                                         OrluCase{"DualTraceFamily7", 7, kTimeTag | kEnergy | kWaves | kDual, 24},
                                         OrluCase{"TimeTagOnly", 16, kTimeTag, 0}),
                         [](const testing::TestParamInfo<OrluCase>& info) { return info.param.name; });

/* ------------------------------------------------------------ pulse shape */

struct PsdCase {
    const char* name;
    uint32_t config;
    uint32_t extrasFormat;
    uint32_t samples;
};

class PembPsdRoundTrip : public testing::TestWithParam<PsdCase> {};

TEST_P(PembPsdRoundTrip, EveryFieldComesBack) {
    const PsdCase& c = GetParam();
    Format format = PembPsd();
    Record r(format);
    const std::vector<uint32_t> channels = {0, 1, 4, 5};
    offsetEveryChannel(r, format);
    r.allocate(128, c.samples ? 128 : 0, (c.samples + 7) / 8 * 8); /* whole units of 8 samples */
    Encoder enc(ZarnSim_PembPSDEncoder, format);
    enc.regs[0x8000] = c.config;
    for (uint32_t ch = 0; ch < format.channels; ch += 2)
        enc.regs[0x1080 | (ch << 8)] = c.extrasFormat << 8;
    /* Gaps below 2^30 ticks across 31-bit roll-overs, to beyond 2^34. */
    std::vector<Pulse> pulses = MakePulses(11, channels, 40, 1u << 30, 16383, c.samples);
    const bool extras = (c.config & kExtras) != 0;
    const bool upperInExtras = extras && c.extrasFormat <= 2, fine = extras && c.extrasFormat == 2;
    RollOvers rollOvers(31);

    decodeInTwoReads(r, enc, pulses, channels, [&](const Pulse& p, const c_DPPEvent_t& e) {
        const bool rolled = rollOvers.crossed(p);
        EXPECT_EQ(e.flags, coupleFlags(p, rolled && !upperInExtras) | (fine ? EVTFLAG_FINE_TIME : 0));
        EXPECT_EQ(e.energy, saturated(p) ? 0x7FFF : p.energy);
        EXPECT_EQ(e.shortCharge, saturated(p) ? 0x7FFF : (int16_t)(p.energy / 4));
        uint64_t coarse = p.tag * 4000 + kOffsetPs;
        if (fine) {
            /* 1024ths of a sample, dithered within one of them. */
            uint64_t steps = (uint64_t)(p.fine * 1024);
            EXPECT_GE(e.timeStamp, coarse + steps * 4000 / 1024);
            EXPECT_LE(e.timeStamp, coarse + (steps + 1) * 4000 / 1024);
        } else {
            EXPECT_EQ(e.timeStamp, coarse);
        }
        if (c.samples == 0)
            return;
        /* Slot 1: a single trace without the software CFD. */
        expectTraces(e, p, {8 * ((c.samples + 7) / 8), {1, 0, 24, 25}, false, true});
    });
    for (uint32_t ch : channels)
        EXPECT_EQ(r->evtCount[ch], OfChannel(pulses, ch).size());
}

INSTANTIATE_TEST_SUITE_P(Formats, PembPsdRoundTrip,
                         testing::Values(PsdCase{"UpperTagInExtras", kTimeTag | kEnergy | kExtras, 0, 0},
                                         PsdCase{"FineTimeInExtras", kTimeTag | kEnergy | kExtras, 2, 0},
                                         PsdCase{"ExtrasWithoutTime", kTimeTag | kEnergy | kExtras, 5, 0},
                                         PsdCase{"NoExtras", kTimeTag | kEnergy, 0, 0},
                                         PsdCase{"Waveforms", kTimeTag | kEnergy | kExtras | kWaves, 1, 36}),
                         [](const testing::TestParamInfo<PsdCase>& info) { return info.param.name; });

/* ----------------------------------------------------- couple pulse height */

struct PhaCase {
    const char* name;
    int32_t minor;
    uint32_t config;
    uint32_t samples;
};

class PembPhaRoundTrip : public testing::TestWithParam<PhaCase> {};

TEST_P(PembPhaRoundTrip, EveryFieldComesBack) {
    const PhaCase& c = GetParam();
    Format format = PembPha(c.minor);
    Record r(format);
    const std::vector<uint32_t> channels = {2, 3, 6};
    offsetEveryChannel(r, format);
    r.allocate(128, c.samples ? 128 : 0, c.samples);
    Encoder enc(ZarnSim_PembPHAEncoder, format);
    enc.regs[0x8000] = c.config;
    std::vector<Pulse> pulses = MakePulses(13, channels, 40, 1u << 30, 16383, c.samples);
    const bool extras = (c.config & kExtras) != 0;
    RollOvers rollOvers(31);

    decodeInTwoReads(r, enc, pulses, channels, [&](const Pulse& p, const c_DPPEvent_t& e) {
        const bool rolled = rollOvers.crossed(p);
        EXPECT_EQ(e.flags, coupleFlags(p, rolled && !extras));
        EXPECT_EQ(e.energy, saturated(p) ? 0x3FFF : p.energy);
        EXPECT_EQ(e.timeStamp, p.tag * 4000 + kOffsetPs);
        if (c.samples == 0)
            return;
        expectTraces(e, p, {8 * ((c.samples + 7) / 8), {1, 0, 26, 10}, false, false});
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, PembPhaRoundTrip,
                         testing::Values(PhaCase{"Revision136UpperTagInExtras", 136, kTimeTag | kEnergy | kExtras, 0},
                                         PhaCase{"Revision135RollOverRequests", 135, kTimeTag | kEnergy, 0},
                                         PhaCase{"Waveforms", 136, kTimeTag | kEnergy | kWaves | (1u << 20), 16}),
                         [](const testing::TestParamInfo<PhaCase>& info) { return info.param.name; });

/* ------------------------------------------------------ every firmware row */

/* The DPP codes of the library's firmware rows. */
std::vector<int32_t> libraryFirmwareCodes() {
    std::vector<int32_t> codes;
    for (int32_t code = 0; code < 256; ++code)
        if (ZarnFirmware_Find(code) != NULL)
            codes.push_back(code);
    return codes;
}

/* The shipped boards that run a firmware, where the library supports it on
 * the board's family and the simulator serves it. */
std::vector<testsup::SimProfile> boardsRunning(int32_t dppCode) {
    std::vector<testsup::SimProfile> boards;
    for (const testsup::SimProfile& p : testsup::shippedProfiles().boards)
        if (p.dppCode == (uint32_t)dppCode && testsup::librarySupports(p) && testsup::simulatorServes(p))
            boards.push_back(p);
    return boards;
}

/* The simulated board's register file, without the side effects of a read:
 * what its encoder reads while it runs. */
uint32_t liveRegister(void* link, uint32_t address) {
    uint32_t value = 0;
    ZarnSim_PeekRegister(*static_cast<int32_t*>(link), address, &value);
    return value;
}

/* A board of the profile opened through the library, and the simulator's
 * encoder of its firmware reading the board's registers as the board does. */
class OpenedBoard {
public:
    explicit OpenedBoard(const testsup::SimProfile& profile) : profile_(profile), encoder_{}, enc_(encoder_) {}

    /* Opens the board; false when the open or the simulator's encoder fails. */
    ::testing::AssertionResult open() {
        int code = testsup::openProfile(record_.get(), profile_);
        if (code != 0)
            return ::testing::AssertionFailure() << "open: " << code;
        if (!zsim::FindEncoder(profile_.dppCode, &encoder_))
            return ::testing::AssertionFailure() << "no encoder of firmware " << profile_.dppCode;
        link_ = record_.link();
        const zsim::FamilyMap& map = zsim::FamilyMapFor(profile_.info.FamilyCode, profile_.dppCode);
        enc_.context.board = &link_;
        enc_.context.readRegister = liveRegister;
        enc_.context.dppCode = profile_.dppCode;
        enc_.context.dppMinor = profile_.dppMinor;
        enc_.context.familyCode = profile_.info.FamilyCode;
        enc_.context.channels = record_->descriptor.NumChannels;
        enc_.context.adcBits = profile_.info.ADC_NBits;
        enc_.context.samplePeriodNs = profile_.samplePeriodNs > 0 ? profile_.samplePeriodNs : map.samplePeriodNs;
        /* no time offsets: an event's time is its pulse's */
        for (uint32_t ch = 0; ch < record_->descriptor.NumChannels; ++ch) {
            c_Parameter_t* offset = c_pfindc(record_.get(), ch, DPPL_PARAM_CH_TIME_OFFSET);
            if (offset != NULL && c_pset(record_.get(), offset, 0) != 0)
                return ::testing::AssertionFailure() << "time offset of channel " << ch;
        }
        return ::testing::AssertionSuccess();
    }
    /* Turns the board's waveforms on where its register map has a switch. */
    void recordWaveforms() {
        const zsim::Field& waves = zsim::FamilyMapFor(profile_.info.FamilyCode, profile_.dppCode).waveformEnable;
        if (waves.Present())
            ZarnSim_PokeRegister(link_, waves.address, record_.peek(waves.address) | waves.mask);
    }
    c_Digitizer_t* get() const { return record_.get(); }
    c_Digitizer_t* operator->() const { return record_.get(); }
    double periodNs() const { return enc_.context.samplePeriodNs; }
    /* The board's buffer of the pulses as the board frames them: unit
     * aggregates of up to perAggregate pulses a unit, or, for a firmware that
     * frames every trigger apart, one board aggregate a trigger. */
    std::vector<uint32_t> encode(const std::vector<Pulse>& pulses, uint32_t perAggregate) {
        const bool perTrigger =
            encoder_.eventsPerAggregate != nullptr && encoder_.eventsPerAggregate(&enc_.context, 0) == 0;
        return perTrigger ? triggers(pulses) : enc_.buffer(pulses, perAggregate);
    }
    /* The words become the readout buffer; the walk of one read. */
    int walk(const std::vector<uint32_t>& words) {
        c_ReadoutBuffer_t& buffer = record_->roBuffer;
        if (words.size() * sizeof(uint32_t) > buffer.ROAllocSize)
            return DPPL_ERR_READOUT_BUFFER;
        std::memcpy(buffer.ROBuf, words.data(), words.size() * sizeof(uint32_t));
        buffer.ROBytes = (uint32_t)(words.size() * sizeof(uint32_t));
        GENERIC_InvalidateReadCache(record_.get());
        return GENERIC_GetEvents(record_.get(), &buffer);
    }

private:
    /* One board aggregate a trigger: the pulses of one time tag, each channel's
     * unit encoded on its own, the header finished by the encoder. */
    std::vector<uint32_t> triggers(const std::vector<Pulse>& pulses) {
        std::vector<uint32_t> out;
        for (size_t first = 0; first < pulses.size();) {
            size_t end = first;
            while (end < pulses.size() && pulses[end].tag == pulses[first].tag)
                ++end;
            std::map<uint32_t, std::vector<Pulse>> byUnit;
            for (size_t i = first; i < end; ++i)
                byUnit[pulses[i].channel / encoder_.channelsPerUnit].push_back(pulses[i]);
            std::vector<uint32_t> aggregate(4, 0);
            for (const auto& [unit, inUnit] : byUnit) {
                std::vector<uint32_t> words = enc_.unit(unit, inUnit);
                aggregate.insert(aggregate.end(), words.begin(), words.end());
            }
            aggregate[0] = 0xA0000000u | (uint32_t)aggregate.size();
            ZarnSim_Event_t trigger = pulses[first].event();
            if (encoder_.finishHeader != nullptr)
                encoder_.finishHeader(&enc_.context, aggregate.data(), &trigger);
            out.insert(out.end(), aggregate.begin(), aggregate.end());
            first = end;
        }
        return out;
    }

    const testsup::SimProfile& profile_;
    testsup::OpenedRecord record_;
    ZarnSim_Encoder_t encoder_;
    Encoder enc_;
    int32_t link_ = -1;
};

/* Pulses on every channel of the board, their times multiples of every clock
 * that counts them (the sample period, and the time-tag clock of the
 * standard waveform firmware), so that a time stamp is the pulse's time to
 * the picosecond; a firmware that frames every trigger apart records every
 * channel at each trigger. Energies and samples within the board's ADC range. */
std::vector<Pulse> pulsesFor(const testsup::SimProfile& p, const OpenedBoard& board, bool perTrigger,
                             uint32_t samples) {
    const uint64_t periodPs = (uint64_t)std::llround(board.periodNs() * 1000);
    uint64_t gridPs = periodPs;
    if (testsup::isWaveformFirmware(p.dppCode))
        gridPs =
            std::lcm(periodPs, (uint64_t)std::llround(zsim::ScopeFormatFor(p.info.FamilyCode).timeTagTickNs * 1000));
    const uint64_t grid = gridPs / periodPs;
    const uint32_t fullScale = (1u << p.info.ADC_NBits) - 1;
    const PulseShape shape{(int32_t)fullScale / 16, (int32_t)fullScale,
                           [](uint32_t energy, int32_t) { return (int32_t)(energy / 4); }};
    std::vector<uint32_t> channels;
    for (uint32_t ch = 0; ch < board->descriptor.NumChannels; ++ch)
        channels.push_back(ch);
    /* Gaps up to 2^29 ticks: within the shortest time tag, across the roll-overs of every tag. */
    std::vector<Pulse> pulses = testsup::GeneratePulses(29, perTrigger ? std::vector<uint32_t>{0} : channels, 40,
                                                        (1u << 29) / grid, fullScale, samples, shape);
    for (Pulse& pulse : pulses)
        pulse.tag *= grid;
    if (!perTrigger)
        return pulses;
    std::vector<Pulse> triggers;
    for (const Pulse& pulse : pulses)
        for (uint32_t ch : channels) {
            triggers.push_back(pulse);
            triggers.back().channel = ch;
        }
    return triggers;
}

/* The pulses in reads, the decoders' state carried from one to the next:
 * two, or as many triggers a read as the record holds event headers. */
std::vector<std::vector<Pulse>> readsOf(const std::vector<Pulse>& pulses, const OpenedBoard& board) {
    std::vector<size_t> starts = {0};
    if (board->scope == NULL) {
        starts.push_back(pulses.size() / 2);
    } else {
        for (size_t i = 1, triggers = 1; i < pulses.size(); ++i)
            if (pulses[i].tag != pulses[i - 1].tag && triggers++ % board->scope->capacity == 0)
                starts.push_back(i);
    }
    starts.push_back(pulses.size());
    std::vector<std::vector<Pulse>> reads;
    for (size_t k = 0; k + 1 < starts.size(); ++k)
        reads.emplace_back(pulses.begin() + (long)starts[k], pulses.begin() + (long)starts[k + 1]);
    return reads;
}

/* A decoded event against its pulse: the time to the picosecond (with a fine
 * time, to its resolution), the energy where the firmware has one and the
 * pulse is below the full scale, the samples of a waveform. */
void expectEventOfPulse(const c_DPPEvent_t& e, const Pulse& pulse, uint64_t periodPs, bool energies, uint32_t samples) {
    const uint64_t at = pulse.tag * periodPs;
    if (e.flags & EVTFLAG_FINE_TIME) {
        /* in 1024ths of a sample, dithered within one of them */
        const double fine = (double)e.timeStamp - (double)at - pulse.fine * (double)periodPs;
        EXPECT_LE(std::abs(fine), 2.0 * (double)periodPs / 1024 + 1) << e.timeStamp;
    } else {
        EXPECT_EQ(e.timeStamp, at);
    }
    if (!energies) {
        EXPECT_EQ(e.energy, 0u);
    } else if ((pulse.flags & ZARN_SIM_EVENT_SATURATED) == 0) {
        EXPECT_EQ(e.energy, pulse.energy);
    }
    if (samples == 0)
        return;
    ASSERT_NE(e.waveform, nullptr);
    ASSERT_EQ(e.waveform->nSamples, samples);
    const c_Trace_t& input = e.waveform->traces[0];
    ASSERT_EQ(input.probe, DPPL_PROBE_INPUT);
    ASSERT_EQ(e.waveform->traces[1].probe, DPPL_PROBE_NONE);
    const int16_t* s0 = (const int16_t*)input.samples;
    for (uint32_t k = 0; k < samples; ++k)
        ASSERT_EQ(s0[k], pulse.wave[k]) << "sample " << k;
}

/* A firmware tells a saturation or a pile-up of every pulse that had it, or
 * of none (a saturated pulse's pile-up may go untold), and never of a pulse
 * without it. */
void expectFlagsTold(const std::vector<std::pair<uint32_t, uint32_t>>& pulseAndEventFlags) {
    bool toldSaturation = false, toldPileUp = false;
    for (const auto& [pulse, event] : pulseAndEventFlags) {
        toldSaturation |= (event & EVTFLAG_SATURATED) != 0;
        toldPileUp |= (event & EVTFLAG_PILEUP) != 0;
    }
    for (const auto& [pulse, event] : pulseAndEventFlags) {
        const bool saturated = (pulse & ZARN_SIM_EVENT_SATURATED) != 0, pileUp = (pulse & ZARN_SIM_EVENT_PILEUP) != 0;
        if (toldSaturation)
            EXPECT_EQ(saturated, (event & EVTFLAG_SATURATED) != 0) << pulse << " " << event;
        if (toldPileUp && !saturated)
            EXPECT_EQ(pileUp, (event & EVTFLAG_PILEUP) != 0) << pulse << " " << event;
        if (!pileUp)
            EXPECT_EQ(event & EVTFLAG_PILEUP, 0u) << pulse << " " << event;
    }
}

class EveryFirmwareRow : public testing::TestWithParam<int32_t> {};

TEST_P(EveryFirmwareRow, TheBoardsGiveBackTheEventsTheSimulatorEncodes) {
    const std::vector<testsup::SimProfile> boards = boardsRunning(GetParam());
    ASSERT_FALSE(boards.empty()) << "no simulated board runs firmware " << GetParam();
    for (const testsup::SimProfile& p : boards)
        for (bool waves : {false, true}) {
            const bool perTrigger = testsup::isWaveformFirmware(p.dppCode);
            if (!waves && perTrigger)
                continue; /* its events are waveforms */
            SCOPED_TRACE(testing::Message() << p.name << (waves ? ", waveforms" : ""));
            OpenedBoard board(p);
            ASSERT_TRUE(board.open());
            const uint32_t step = ZarnFirmware_WaveformStep(board.get());
            const uint32_t samples = waves ? (48 + step - 1) / step * step : 0;
            if (waves)
                board.recordWaveforms();
            const std::vector<Pulse> pulses = pulsesFor(p, board, perTrigger, samples);
            ASSERT_EQ(0, _bfixedalloc(board.get(), 8u << 20, 64, waves ? 64 : 0, samples));
            const uint64_t periodPs = (uint64_t)std::llround(board.periodNs() * 1000);
            std::vector<std::pair<uint32_t, uint32_t>> flags;
            for (const std::vector<Pulse>& part : readsOf(pulses, board)) {
                ASSERT_EQ(0, board.walk(board.encode(part, 16)));
                for (uint32_t ch = 0; ch < board->descriptor.NumChannels; ++ch) {
                    const std::vector<Pulse> expected = OfChannel(part, ch);
                    /* the events of pulses, without those that carry none (time reports) */
                    std::vector<const c_DPPEvent_t*> decoded;
                    for (uint32_t i = 0; i < board->channels[ch].nEvents; ++i)
                        if ((board->channels[ch].events[i].flags & (EVTFLAG_PSEUDO | EVTFLAG_MCS)) == 0)
                            decoded.push_back(&board->channels[ch].events[i]);
                    ASSERT_EQ(decoded.size(), expected.size()) << "channel " << ch;
                    for (size_t i = 0; i < expected.size(); ++i) {
                        SCOPED_TRACE(testing::Message() << "channel " << ch << " event " << i);
                        ASSERT_NO_FATAL_FAILURE(expectEventOfPulse(*decoded[i], expected[i], periodPs,
                                                                   board->descriptor.EnergyBits != 0, samples));
                        flags.emplace_back(expected[i].flags, decoded[i]->flags);
                    }
                }
            }
            expectFlagsTold(flags);
        }
}

INSTANTIATE_TEST_SUITE_P(LibraryRows, EveryFirmwareRow, testing::ValuesIn(libraryFirmwareCodes()),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return "DPPCode" + std::to_string(info.param);
                         });

} // namespace
