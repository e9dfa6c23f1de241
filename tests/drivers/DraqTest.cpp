/* Draq charge driver: what only the Draq board does at open, the simulated
 * encoder decoded field for field, and the group format rules and malformed
 * aggregates on hand-built words. */
#include <gtest/gtest.h>

#include "DriverSupport.h"
#include "ZarnBoard_Draq.h"

using namespace drvtest;

namespace {

/* The shipped board's descriptor, setup refusals and live run are rows of
 * FamilyBoardsTest.cpp. */

TEST(DraqOpen, ShippedBoardEnablesEveryGroupAndReportsPllUnlock) {
    // Opens the shipped Draq profile through the library, then checks the same record before and
    // after the simulator raises a PLL unlock.
    LiveBoard b;
    ASSERT_EQ(0, b.open(DraqQDC()));
    // All four low bits of register 0x8120 must be set, one for each of the four groups the
    // shipped Draq descriptor reports in FamilyBoardsTest.cpp.
    EXPECT_EQ(0xFu, b.peek(0x8120) & 0xFu);
    EXPECT_EQ(0, DRAQ_CheckPLLLock(b.get()));
    ASSERT_EQ(0, ZarnSim_RaiseCondition(b.link(), ZARN_SIM_COND_PLL_UNLOCK, 0));
    // Once the unlock is raised, the check returns the lock-loss code instead of 0 and records the
    // PLL bit in failStatus.
    EXPECT_EQ(DPPL_ERR_PLL_LOCK_LOSS, DRAQ_CheckPLLLock(b.get()));
    EXPECT_NE(0u, b->failStatus & FAILSTATUS_PLL_UNLOCK);
}

/* ------------------------------------------------------------ round trip */

struct DraqCase {
    // One round-trip configuration: waves and extras choose whether the encoder writes waveform
    // and extras words, and name labels the test instance.
    const char* name;
    bool waves, extras;
};
// gtest prints a case through this overload, so failure messages show the case name.
void PrintTo(const DraqCase& c, std::ostream* os) { *os << c.name; }

class DraqRoundTrip : public testing::TestWithParam<DraqCase> {};

TEST_P(DraqRoundTrip, EncodedPulsesDecodeFieldForField) {
    const DraqCase& c = GetParam();
    // Thirty-two samples fill the four units of four waveform words that ExpectEventWords expects
    // below, at two 16-bit samples per word.
    const uint32_t samples = 32;
    Encoder enc(ZarnSim_DraqQDCEncoder, DraqFormat());
    // Bits 16 and 17 of the encoder's register 0x8000 switch on waveform and extras words; the
    // field at bit 12 is set to 2 in every case.
    enc.regs[0x8000] = (c.waves ? 1u << 16 : 0) | (c.extras ? 1u << 17 : 0) | (2u << 12);
    // Seed 5 gives thirty pulses on each of channels 1, 6, 9 and 15, with tag gaps up to 3e9 ticks
    // so the 32-bit tags can roll over, energies below 60000 and 12-bit waveform values.
    std::vector<Pulse> pulses = MakePulses(5, {1, 6, 9, 15}, 30, 3000000000ull, 60000, samples, 12);

    Record r(DraqFormat());
    // Room for 64 events per channel, with waveform storage only when the case encodes waveforms.
    r.allocate(64, c.waves ? 64 : 0, samples);
    // Time stamps come out in picoseconds, so this offset lowers every channel-9 stamp by 32.
    r.channel(9, DPPL_PARAM_CH_TIME_OFFSET, -0.032); /* ns: -32 ps */
    r.load(enc.buffer(pulses, 20));
    ASSERT_EQ(0, r.walk());
    ASSERT_NO_FATAL_FAILURE(ExpectEventsOfPulses(
        r, pulses, {1u, 6u, 9u, 15u},
        [&](uint32_t ch, size_t i, const Pulse& p, const c_DPPEvent_t& e, bool saturated, bool rolled) {
            // Draq energies are 16 bits wide, so a saturated pulse reads as full scale 0xFFFF
            // whatever energy it was generated with.
            EXPECT_EQ(saturated ? 0xFFFFu : p.energy, e.energy) << ch << "/" << i;
            // This format has no short charge, so the field stays 0.
            EXPECT_EQ(0, e.shortCharge);
            // With extras the upper tag bits come from the extras word, so the roll-over flag is
            // expected only without extras.
            const uint32_t flags = (saturated ? EVTFLAG_SATURATED : 0) | (!c.extras && rolled ? EVTFLAG_ROLLOVER : 0);
            EXPECT_EQ(flags, e.flags) << ch << "/" << i;
            // A 16 ns sample period makes each tag count 16000 ps: tag 3 on channel 9 gives 48000
            // - 32 = 47968.
            EXPECT_EQ(p.tag * 16000 - (ch == 9 ? 32 : 0), e.timeStamp) << ch << "/" << i;
            ExpectEventWords(e, c.waves, 4, c.extras, samples);
            // Waveform checks stop here when the case has no waveforms or when ExpectEventWords
            // found the waveform missing, so a null waveform is never read.
            if (!c.waves || testing::Test::HasFatalFailure())
                return;
            const c_Waveform_t& w = *e.waveform;
            EXPECT_EQ(5, w.traces[0].probe);
            EXPECT_EQ(24, w.traces[3].probe);
            EXPECT_EQ(26, w.traces[4].probe);
            EXPECT_EQ(15, w.traces[5].probe);
            EXPECT_EQ(20, w.traces[6].probe);
            const int16_t* s0 = (const int16_t*)w.traces[0].samples;
            const uint8_t* d3 = (const uint8_t*)w.traces[3].samples;
            const uint8_t* d4 = (const uint8_t*)w.traces[4].samples;
            for (uint32_t s = 0; s < samples; ++s) {
                ASSERT_EQ(p.wave[s], s0[s]) << s;
                // Slot 3 is high for 16 samples from the pre-trigger index: pre-trigger 8 marks
                // samples 8 to 23.
                ASSERT_EQ(s >= p.preTrigger && s < p.preTrigger + 16 ? 1 : 0, d3[s]) << s;
                // Slot 4 is high over the second half of the window, samples 16 to 31 of 32.
                ASSERT_EQ(s >= samples / 2 ? 1 : 0, d4[s]) << s;
            }
        }));
    // The record's per-channel counters must match the number of pulses each channel was given.
    for (uint32_t ch : {1u, 6u, 9u, 15u})
        EXPECT_EQ(OfChannel(pulses, ch).size(), r->evtCount[ch]);
}

// The four combinations of waveforms and extras, each named after its test instance.
INSTANTIATE_TEST_SUITE_P(Formats, DraqRoundTrip,
                         testing::Values(DraqCase{"ChargeOnly", false, false}, DraqCase{"Extras", false, true},
                                         DraqCase{"Waveforms", true, false},
                                         DraqCase{"WaveformsAndExtras", true, true}),
                         [](const testing::TestParamInfo<DraqCase>& info) { return info.param.name; });

/* ------------------------------------------------------- hand-built words */

constexpr uint32_t kExtras = 1u << 28, kWaves = 1u << 27;

// Feeds hand-built words for group 1 straight to the group decoder, on a Draq record with four
// event slots and four 8-sample waveforms per channel.
class DraqWords : public testing::Test {
protected:
    DraqWords() : r(DraqFormat()) { r.allocate(4, 4, 8); }
    /* Group 1 (channels 8 to 15), every channel's events from its first slot. */
    int decode(std::vector<uint32_t> words) {
        // Each call starts from an invalidated read cache, as Record::decode does.
        GENERIC_InvalidateReadCache(r.get());
        uint32_t numbers[8], room[8];
        c_DPPEvent_t* first[8];
        // Group slot j stands for record channel 8 + j. Every call writes from the channel's first
        // event, so each decode overwrites the previous one and the tests read events from index
        // 0.
        for (uint32_t j = 0; j < 8; ++j) {
            numbers[j] = 8 + j;
            room[j] = r->channels[8 + j].capacity;
            first[j] = r->channels[8 + j].events;
        }
        // counts is indexed by group slot, not by channel: counts[5] is channel 13.
        return DRAQ_DecodeQDCGroupAggregate(r.get(), words.data(), numbers, room, first, counts);
    }
    // Bits 28-31 pick the channel within the group; the value and its flag bits go below them.
    static uint32_t charge(uint32_t j, uint32_t value) { return (j << 28) | value; }
    Record r;
    // Zeroed so that slots the decoder leaves alone read as 0.
    uint32_t counts[8] = {};
};

TEST_F(DraqWords, ChargeWordPicksTheChannelAndCarriesSaturation) {
    // Size 8 is the header and format words plus three events of two words each, a time tag and a
    // charge word.
    ASSERT_EQ(0,
              decode({0x80000008u, 0, 100, charge(5, 0x1234), 200, charge(5, 0xFFFF | (1u << 26)), 300, charge(0, 7)}));
    // Two events land on slot 5 (channel 13) and one on slot 0 (channel 8), with none elsewhere.
    EXPECT_EQ(2u, counts[5]);
    EXPECT_EQ(1u, counts[0]);
    EXPECT_EQ(0u, counts[1]);
    EXPECT_EQ(0x1234, r.event(13, 0).energy);
    // Tag 100 at 16000 ps per tick.
    EXPECT_EQ(1600000u, r.event(13, 0).timeStamp);
    // Bit 26 of the charge word sets the saturated flag.
    EXPECT_EQ(EVTFLAG_SATURATED, r.event(13, 1).flags);
    EXPECT_EQ(7, r.event(8, 0).energy);
    EXPECT_EQ(2u, r->evtCount[13]);
    // The channel's last time stamp follows its last decoded event.
    EXPECT_EQ(r.event(13, 1).timeStamp, r->lastChTimeStamp[13]);
}

TEST_F(DraqWords, WaveformWordBitsAndProbes) {
    /* Table D selector 1 (41); every digital bit pair on its own. */
    ASSERT_EQ(0,
              decode({0x80000008u, kWaves | (1u << 22) | 1u, 7, 0x00020001u | (1u << 14) | (1u << 31),
                      0x00040003u | (1u << 12) | (1u << 29) | (1u << 15) | (1u << 30), 0x0FFF0005u, 0, charge(3, 9)}));
    // Size 8 is the two header words and one event of six: the tag, four waveform words (the
    // single unit given in the format word's low bits) and the charge word.
    ASSERT_EQ(1u, counts[3]);
    const c_DPPEvent_t& e = r.event(11, 0);
    EXPECT_EQ(9, e.energy);
    EXPECT_EQ(7u * 16000, e.timeStamp);
    const c_Waveform_t& w = *e.waveform;
    // One unit of four words at two samples per word.
    ASSERT_EQ(8u, w.nSamples);
    const int32_t probes[7] = {41, 0, 0, 24, 26, 15, 20};
    for (int slot : {0, 3, 4, 5, 6})
        EXPECT_EQ(probes[slot], w.traces[slot].probe) << slot;
    // The low half of each word is the earlier sample and the high half the later, both taken from
    // the low 12 bits: 0x0FFF0005 gives 5 then 0xFFF, and the zero word gives two zeros.
    const int16_t analog[8] = {1, 2, 3, 4, 5, 0xFFF, 0, 0};
    // Bit 12 + k of the low half and bit 28 + k of the high half set slot 3 + k for the even and
    // the odd sample: bit 14 of the first word marks sample 0 of slot 5.
    const uint8_t digital[4][8] = {{0, 0, 1, 0, 0, 0, 0, 0},  /* bits 12 and 28 */
                                   {0, 0, 0, 1, 0, 0, 0, 0},  /* 13 and 29 */
                                   {1, 0, 0, 1, 0, 0, 0, 0},  /* 14 and 30 */
                                   {0, 1, 1, 0, 0, 0, 0, 0}}; /* 15 and 31 */
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(analog[s], ((const int16_t*)w.traces[0].samples)[s]) << s;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(digital[k][s], ((const uint8_t*)w.traces[3 + k].samples)[s]) << "slot " << 3 + k << " " << s;
    }
}

// The second charge word has 8 in bits 28-31, past the group's channels 0 to 7.
TEST_F(DraqWords, InvalidChannelIdFailsTheAggregate) {
    EXPECT_EQ(DPPL_ERR_INVALID_EVENT, decode({0x80000006u, 0, 1, charge(2, 1), 2, 0x80000000u | 3}));
    // The valid first event is not delivered either, because the failure drops the whole
    // aggregate.
    EXPECT_EQ(0u, counts[2]);
}

TEST_F(DraqWords, StoppedChannelIsDecodedButNotDeliveredUnlessReplayed) {
    // Slot 2 is channel 10, which is stopped; slot 3 is channel 11, which is running.
    r.channel(10, DPPL_PARAM_CH_ACQ_RUN, 0);
    r.channel(11, DPPL_PARAM_CH_ACQ_RUN, 1);
    /* More events of the stopped channel than it has slots: they reuse one. */
    std::vector<uint32_t> words = {0x8000000Eu, 0};
    // Six two-word events plus the two header words make size 14.
    for (uint32_t i = 0; i < 6; ++i) {
        words.push_back(1000 - i * 100); /* falling tags: a roll-over each */
        words.push_back(charge(2, i));
    }
    ASSERT_EQ(0, decode(words));
    // None of the six events reaches the stopped channel.
    EXPECT_EQ(0u, counts[2]);
    EXPECT_EQ(0u, r->evtCount[10]);
    // Tags 1000, 900, ..., 500 fall five times after the first.
    EXPECT_EQ(5u, r->channels[10].rollOver1); /* its time-tag state moved all the same */
    // A running channel in the same group still gets its event.
    ASSERT_EQ(0, decode({0x80000004u, 0, 5, charge(3, 9)}));
    EXPECT_EQ(1u, counts[3]);
    // With replay set, the stopped channel's event is delivered.
    r->replay = 1;
    ASSERT_EQ(0, decode({0x80000004u, 0, 5, charge(2, 9)}));
    r->replay = 0;
    EXPECT_EQ(1u, counts[2]);
}

TEST_F(DraqWords, WithoutExtrasTimeStampsFollowTheRawTags) {
    ASSERT_EQ(0, decode({0x8000000Au, 0, 0xFFFFFFF0u, charge(1, 1), 0x10, charge(1, 2), 0x20, charge(1, 3), 0x08,
                         charge(1, 4)}));
    ASSERT_EQ(4u, counts[1]);
    // The first raw tag stands as it is.
    EXPECT_EQ(0xFFFFFFF0ull * 16000, r.event(9, 0).timeStamp);
    // 0x10 after 0xFFFFFFF0 is one roll-over, which adds 2^32 ticks and sets the roll-over flag.
    EXPECT_EQ(((1ull << 32) + 0x10) * 16000, r.event(9, 1).timeStamp);
    EXPECT_EQ(EVTFLAG_ROLLOVER, r.event(9, 1).flags);
    // 0x20 after 0x10 does not fall, so no flag is set.
    EXPECT_EQ(0u, r.event(9, 2).flags);
    // 0x08 after 0x20 falls again, adding a second 2^32.
    EXPECT_EQ(((2ull << 32) + 0x08) * 16000, r.event(9, 3).timeStamp);
    /* With extras the upper bits replace the count. */
    ASSERT_EQ(0, decode({0x80000005u, kExtras, 0x30, 0x0003, charge(1, 5)}));
    // The extras word 3 gives (3 << 32) + 0x30 ticks, although the channel's count stood at 2
    // after the previous aggregate, and no flag is set.
    EXPECT_EQ(((3ull << 32) + 0x30) * 16000, r.event(9, 0).timeStamp);
    EXPECT_EQ(0u, r.event(9, 0).flags);
}

TEST_F(DraqWords, MalformedAggregatesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int code;
    };
    // The cases are: header bit 31 clear; size 1, shorter than the two header words; three data
    // words for two-word events; analog selector 3 at bit 22; and five events on slot 4, which has
    // four slots.
    const std::vector<Case> cases = {
        {"header bit 31 clear", {0x00000004u, 0, 1, charge(0, 1)}, DPPL_ERR_INVALID_EVENT},
        {"size below the header", {0x80000001u, 0}, DPPL_ERR_INVALID_EVENT},
        {"size not whole events", {0x80000005u, 0, 1, charge(0, 1), 2}, DPPL_ERR_INVALID_EVENT},
        {"refused analog probe",
         {0x8000000Au, kWaves | (3u << 22) | 1u, 1, 0, 0, 0, 0, charge(0, 1)},
         DPPL_ERR_INVALID_EVENT},
        {"more events than slots",
         {0x8000000Cu, 0, 1, charge(4, 1), 2, charge(4, 1), 3, charge(4, 1), 4, charge(4, 1), 5, charge(4, 1)},
         DPPL_ERR_EVENT_BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, decode(c.words)) << c.what;
        // A refused aggregate delivers no event to any slot.
        for (uint32_t n : counts)
            EXPECT_EQ(0u, n) << c.what;
    }
    // A header-only aggregate holds no events and decodes without error.
    EXPECT_EQ(0, decode({0x80000002u, kExtras}));
}

TEST(DraqWaveforms, WaveformWordsWithoutWaveformRecordFail) {
    Record r(DraqFormat());
    r.allocate(4, 0, 0);
    std::vector<uint32_t> words = {0x80000008u, kWaves | 1u, 1, 0, 0, 0, 0, 0};
    // This test uses group 0, so slot j is channel j.
    uint32_t numbers[8] = {0, 1, 2, 3, 4, 5, 6, 7}, room[8], counts[8];
    c_DPPEvent_t* first[8];
    for (uint32_t j = 0; j < 8; ++j) {
        room[j] = r->channels[j].capacity;
        first[j] = r->channels[j].events;
    }
    // Waveform words on a record allocated without waveform storage are an invalid trace.
    EXPECT_EQ(DPPL_ERR_INVALID_TRACE,
              DRAQ_DecodeQDCGroupAggregate(r.get(), words.data(), numbers, room, first, counts));
}

} // namespace
