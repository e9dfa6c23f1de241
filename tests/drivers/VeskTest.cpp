/* Vesk charge-integration and pulse-shape drivers: the high-voltage channels
 * and setup failures of the shipped family-12 boards, the simulated encoders
 * decoded field for field, and the format rules and malformed aggregates on
 * hand-built words. */
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include "DriverSupport.h"
#include "ZarnBoard_Vesk.h"
#include "ZarnComm.h"

using namespace drvtest;

namespace {

/* The shipped boards' descriptors, the pulse-shape setup's refusals and the
 * live runs are rows of FamilyBoardsTest.cpp. */

struct OpenCase {
    // Used only to label the cases: PrintTo prints it and the instantiation's name generator turns
    // it into the test name.
    const char* name;
    c_ConnParams_t params;
    int32_t polarity; /* of both HV channels, from the model's last letter */
};
// Lets gtest print a failing case by its name instead of dumping the connection parameters byte by
// byte.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class VeskOpen : public testing::TestWithParam<OpenCase> {};

// Opens each shipped board on the live support and checks both HV channels. Each has one range,
// numbered 1, at register base 8, with two conversion points. Their polarity comes from the case.
// After the setup the board must report no error status.
TEST_P(VeskOpen, ShippedBoardOpensWithHighVoltageAndEveryChannelEnabled) {
    const OpenCase& c = GetParam();
    LiveBoard b;
    ASSERT_EQ(0, b.open(c.params));
    ASSERT_EQ(2u, b->descriptor.HVChannels);
    for (uint32_t h = 0; h < 2; ++h) {
        const c_HVChannelBlock_t& hv = b->hv[h];
        EXPECT_EQ(1u, hv.rangeCount);
        EXPECT_EQ(1u, hv.activeRange);
        EXPECT_EQ(8u, hv.regBase);
        EXPECT_EQ(c.polarity, hv.polarity);
        EXPECT_STREQ("HV_RANGE_PMT", hv.ranges[0].codename);
        EXPECT_EQ(2u, hv.ranges[0].conv[0].nPoints);
    }
    EXPECT_EQ(0xFFu, b.peek(0x8120)); /* the enable bits cleared by the setup come back with the defaults */
    EXPECT_EQ(0, c_checkStatus(b.get()));
}

// The charge-integration board's HV channels have polarity 0 and the pulse-shape board's have
// polarity 1.
INSTANTIATE_TEST_SUITE_P(Boards, VeskOpen,
                         testing::Values(OpenCase{"ChargeIntegration", VeskCI(), 0},
                                         OpenCase{"PulseShape", VeskPSD(), 1}),
                         [](const testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

// The setup first reads and then writes register 0x8120. Failing the nth access maps to the read
// or the write error, and the board must be left closed.
TEST(VeskInit, ChannelEnableRegisterFailuresFailTheOpen) {
    /* Access 1 of 0x8120 is the setup's read, access 2 its write-back. */
    const std::pair<uint32_t, int> cases[] = {{1, DPPL_ERR_READ_REGISTER}, {2, DPPL_ERR_WRITE_REGISTER}};
    for (const auto& [nth, code] : cases) {
        // Clears the previous case's injected fault so that each open sees only one failing
        // access.
        ZarnSim_ResetFaults();
        ASSERT_EQ(0, ZarnSim_FailRegisterAccess(0x8120, nth, ZARN_COMM_CommError));
        LiveBoard b;
        EXPECT_EQ(code, b.open(VeskPSD())) << nth;
        EXPECT_EQ(DGTZ_KIND_CLOSED, b->kind);
    }
    // Faults persist in the simulator, so they are cleared here to keep them out of later tests.
    ZarnSim_ResetFaults();
}

// Family code 6 gives the board no HV channels. Even so, removing the HV_RANGE_SD definition makes
// init fail, so the range lookup does not depend on the channel count.
TEST(VeskInit, EveryRangeMustBeDefinedAlsoWithoutHighVoltage) {
    Record r(VeskPSDFormat());
    r->descriptor.FamilyCode = 6; /* no high-voltage channels */
    EXPECT_EQ(0, VESK_InitBoard(r.get()));
    EXPECT_EQ(0u, r->descriptor.HVChannels);
    xmlNodePtr sd = c_xml_getfirstnodefromxpathquery(c_getLibraryDefinitions(),
                                                     "/Definitions/ParameterValues/HV_RANGES/HV_RANGE_SD");
    ASSERT_NE(nullptr, sd);
    xmlNodePtr parent = sd->parent;
    xmlUnlinkNode(sd);
    // Uses EXPECT, not ASSERT, so the node is always re-attached to the shared library definitions
    // even when this check fails.
    EXPECT_EQ(DPPL_ERR_GENERIC, VESK_InitBoard(r.get()));
    xmlAddChild(parent, sd);
    EXPECT_EQ(0, VESK_InitBoard(r.get()));
}

// Both tables cover selectors 0 to 7, with 6 and 7 refused as -1. Any selector past 7, up to the
// largest uint32, is also -1.
TEST(VeskInit, ProbeTables) {
    const int32_t a[8] = {19, 20, 21, 13, 23, 22, -1, -1};
    const int32_t b[8] = {25, 20, 16, 15, 23, 22, -1, -1};
    for (uint32_t s = 0; s < 8; ++s) {
        EXPECT_EQ(a[s], VESK_DigitalProbeCodeA(s));
        EXPECT_EQ(b[s], VESK_DigitalProbeCodeB(s));
    }
    EXPECT_EQ(-1, VESK_DigitalProbeCodeA(8));
    EXPECT_EQ(-1, VESK_DigitalProbeCodeB(0xFFFFFFFFu));
}

/* ------------------------------------------------------------ round trip */

struct VeskCase {
    const char* name;
    bool psd, dual, waves, extras;
    uint32_t extrasOption; /* 0: the extras carry the upper time-tag bits (pulse shape) */
};
void PrintTo(const VeskCase& c, std::ostream* os) { *os << c.name; }

class VeskRoundTrip : public testing::TestWithParam<VeskCase> {};

// Encodes pulses on channels 0, 4 and 7 with the simulated encoder, decodes the buffer and
// compares every event with the pulse it came from.
TEST_P(VeskRoundTrip, EncodedPulsesDecodeFieldForField) {
    const VeskCase& c = GetParam();
    const uint32_t samples = 40; /* 5 units */
    const Format format = c.psd ? VeskPSDFormat() : VeskCIFormat();
    Encoder enc(c.psd ? ZarnSim_VeskPSDEncoder : ZarnSim_VeskCIEncoder, format);
    // Bits 18 and 19 are always set. Bit 11 turns on dual trace, 16 waveforms and 17 the extras
    // word. The field at bit 20 gives table-A selector 2, and the field at bit 26 gives table-B
    // selector 4.
    enc.regs[0x8000] = (1u << 18) | (1u << 19) | (c.dual ? 1u << 11 : 0) | (c.waves ? 1u << 16 : 0) |
                       (c.extras ? 1u << 17 : 0) | (2u << 20) | (4u << 26);
    for (uint32_t ch = 0; ch < 8; ++ch)
        enc.regs[0x1080 | (ch << 8)] = c.extrasOption << 8;
    std::vector<Pulse> pulses = MakePulses(21, {0, 4, 7}, 40, 3000000000ull, 30000, samples, 12);

    Record r(format);
    // Reserves 64 event slots per channel, and waveform buffers only when the case records
    // waveforms.
    r.allocate(64, c.waves ? 64 : 0, samples);
    r.channel(4, DPPL_PARAM_CH_TIME_OFFSET, 2.5); /* ns */
    r.load(enc.buffer(pulses, 16));
    ASSERT_EQ(0, r.walk());

    // When the extras supply the upper tag bits, no roll-over is inferred, so EVTFLAG_ROLLOVER
    // never appears.
    const bool upper = c.psd && c.extras && c.extrasOption == 0;
    uint64_t largest = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectEventsOfPulses(
        r, pulses, {0u, 4u, 7u},
        [&](uint32_t ch, size_t i, const Pulse& p, const c_DPPEvent_t& e, bool saturated, bool rolled) {
            // Time stamps are in picoseconds, with 4000 per tag unit. The 2.5 ns channel offset
            // adds 2500, but only on pulse-shape boards, because the charge-integration decoder
            // ignores the offset.
            const uint64_t offset = c.psd && ch == 4 ? 2500 : 0;
            EXPECT_EQ(p.tag * 4000 + offset, e.timeStamp) << ch << "/" << i;
            if (c.psd) {
                // Pulse-shape saturation clamps both charges to 0x7FFF. Otherwise the short charge
                // is the energy divided by 4, so energy 1000 gives 250.
                EXPECT_EQ(saturated ? 0x7FFFu : p.energy, e.energy) << ch << "/" << i;
                EXPECT_EQ(saturated ? 0x7FFF : (int16_t)(p.energy / 4), e.shortCharge);
                // Pile-up is dropped on a saturated event, so the saturated flag alone is expected
                // then.
                uint32_t flags = (saturated ? EVTFLAG_SATURATED : 0) | (!upper && rolled ? EVTFLAG_ROLLOVER : 0) |
                                 ((p.flags & ZARN_SIM_EVENT_PILEUP) && !saturated ? EVTFLAG_PILEUP : 0);
                EXPECT_EQ(flags, e.flags) << ch << "/" << i;
            } else {
                // Charge integration saturates at 0xFFFF and reports neither a short charge nor
                // flags.
                EXPECT_EQ(saturated ? 0xFFFFu : p.energy, e.energy) << ch << "/" << i;
                EXPECT_EQ(0, e.shortCharge);
                EXPECT_EQ(0u, e.flags);
            }
            largest = std::max(largest, e.timeStamp);
            ExpectEventWords(e, c.waves, 5, c.extras, samples);
            // Stops before dereferencing e.waveform when there are no waveforms or the word check
            // already failed fatally.
            if (!c.waves || testing::Test::HasFatalFailure())
                return;
            const c_Waveform_t& w = *e.waveform;
            EXPECT_EQ(1, w.traces[0].probe);
            EXPECT_EQ(c.dual ? 5 : 0, w.traces[1].probe);
            EXPECT_EQ(26, w.traces[3].probe);
            EXPECT_EQ(24, w.traces[4].probe);
            EXPECT_EQ(21, w.traces[5].probe); /* table A, selector 2 */
            EXPECT_EQ(23, w.traces[6].probe); /* table B, selector 4 */
            const int16_t* s0 = (const int16_t*)w.traces[0].samples;
            const int16_t* s1 = (const int16_t*)w.traces[1].samples;
            const uint8_t* d3 = (const uint8_t*)w.traces[3].samples;
            const uint8_t* d4 = (const uint8_t*)w.traces[4].samples;
            const uint8_t* d5 = (const uint8_t*)w.traces[5].samples;
            for (uint32_t s = 0; s < samples; ++s) {
                // In dual trace each pair of samples repeats the even sample. For example, samples
                // 4 and 5 both come from wave[4].
                const uint32_t from = c.dual ? s & ~1u : s;
                ASSERT_EQ(p.wave[from], s0[s]) << s;
                // The second dual trace is half the difference from the first sample, centred on
                // 2048 and clamped to 12 bits. For example, wave[0]+100 gives 2098.
                ASSERT_EQ(c.dual ? std::clamp((p.wave[from] - p.wave[0]) / 2 + 2048, 0, 4095) : 0, s1[s]) << s;
                // Digital trace 3 is high for the 16 samples from the pre-trigger, trace 4 over
                // the second half (sample 20 onwards of 40), and trace 5 never.
                ASSERT_EQ(from >= p.preTrigger && from < p.preTrigger + 16 ? 1 : 0, d3[s]) << s;
                ASSERT_EQ(from >= samples / 2 ? 1 : 0, d4[s]) << s;
                ASSERT_EQ(0, d5[s]);
            }
        }));
    for (uint32_t ch : {0u, 4u, 7u})
        EXPECT_EQ(c.psd ? OfChannel(pulses, ch).size() : 0u, r->evtCount[ch]);
    EXPECT_EQ(largest, r->maxTimeStamp);
}

INSTANTIATE_TEST_SUITE_P(Formats, VeskRoundTrip,
                         testing::Values(VeskCase{"PsdChargeOnly", true, false, false, false, 0},
                                         VeskCase{"PsdUpperBits", true, false, false, true, 0},
                                         VeskCase{"PsdExtrasWithoutUpperBits", true, false, false, true, 1},
                                         VeskCase{"PsdSingleTrace", true, false, true, true, 0},
                                         VeskCase{"PsdDualTrace", true, true, true, false, 0},
                                         VeskCase{"CiChargeOnly", false, false, false, false, 0},
                                         VeskCase{"CiExtrasSkipped", false, false, false, true, 0},
                                         VeskCase{"CiDualTrace", false, true, true, true, 0}),
                         [](const testing::TestParamInfo<VeskCase>& info) { return info.param.name; });

/* ------------------------------------------------------- hand-built words */

constexpr uint32_t kTimeTag = 1u << 29, kCharge = 1u << 30, kExtras = 1u << 28, kWaves = 1u << 27;
// Bits of an aggregate's format word. The upper-bits and dual flags sit at 22 and 31, and the
// content flags at 27 to 30.
constexpr uint32_t kUpper = 1u << 22, kDual = 1u << 31;

class VeskWords : public testing::Test {
protected:
    // Each test gets both formats with 8 event slots, 8 waveform buffers and 8 samples per
    // waveform.
    VeskWords() : psd(VeskPSDFormat()), ci(VeskCIFormat()) {
        psd.allocate(8, 8, 8);
        ci.allocate(8, 8, 8);
    }
    // Clears channel 1's time state before each decode, so that roll-over comparison never sees a
    // tag from an earlier call in the same test.
    int decodePSD(std::vector<uint32_t> words, int32_t* n) {
        _clearChannelTimeState(psd.get(), 1);
        return psd.decode(VESK_DecodePSDChannelAggregate, 1, std::move(words), n);
    }
    int decodeCI(std::vector<uint32_t> words, int32_t* n) {
        _clearChannelTimeState(ci.get(), 1);
        return ci.decode(VESK_DecodeCIChannelAggregate, 1, std::move(words), n);
    }
    Record psd, ci;
};

// Each row pairs a charge word (long charge in bits 16-31, pile-up in bit 15, short charge in bits
// 0-14) with the expected energy, short charge and flags. A long charge above 0x7FFF, such as
// 0x9000, is clamped.
TEST_F(VeskWords, PulseShapeChargeWordFlags) {
    ExpectChargeWords(psd, VESK_DecodePSDChannelAggregate, 1,
                      {
                          /* no pile-up on a full short charge */
                          {(0x1234u << 16) | 0x8000u | 0x7FFF, 0x1234, 0x7FFF, EVTFLAG_SATURATED},
                          {(0x7FFFu << 16) | 5, 0x7FFF, 5, EVTFLAG_SATURATED},
                          {(0x9000u << 16) | 5, 0x7FFF, 5, EVTFLAG_SATURATED},
                          {(0x7FFEu << 16) | 0x8000u | 5, 0x7FFE, 5, EVTFLAG_PILEUP},
                      });
}

// Header size 8 is the header, the format word and three events of tag plus extras.
TEST_F(VeskWords, PulseShapeExtrasWord) {
    int32_t n = -1;
    /* Bit 22 set: extras bits 0-14 replace rollOver1 on every event, bit 15 gives 0x10. */
    ASSERT_EQ(0, decodePSD({0x80000008u, kTimeTag | kExtras | kUpper, 100, 0x8002u, 50, 0x0001u, 60, 0x0001u}, &n));
    ASSERT_EQ(3, n);
    EXPECT_EQ(((2ull << 32) + 100) * 4000, psd.event(1, 0).timeStamp);
    EXPECT_EQ(0x10u, psd.event(1, 0).flags);
    /* A tag below the previous one with an upper part going down: the second
     * level counts it. */
    EXPECT_EQ(((1ull << 32) + 50 + (1ull << 47)) * 4000, psd.event(1, 1).timeStamp);
    EXPECT_EQ(EVTFLAG_ROLLOVER, psd.event(1, 1).flags);
    EXPECT_EQ(0u, psd.event(1, 2).flags);
    /* Bit 22 clear: the extras word is read, roll-overs counted by comparison. */
    ASSERT_EQ(0, decodePSD({0x80000006u, kTimeTag | kExtras, 100, 0x7FFFu, 50, 0x7FFFu}, &n));
    EXPECT_EQ(100u * 4000, psd.event(1, 0).timeStamp);
    EXPECT_EQ(((1ull << 32) + 50) * 4000, psd.event(1, 1).timeStamp);
    EXPECT_EQ(EVTFLAG_ROLLOVER, psd.event(1, 1).flags);
}

// Any 23-bit charge from -32768 to 32767 keeps its 16-bit two's-complement bits, so -1 gives
// 0xFFFF and -32768 gives 0x8000. Larger charges give 0xFFFF and smaller ones give 0.
TEST_F(VeskWords, ChargeIntegrationCharges) {
    struct Case {
        uint32_t q; /* 23-bit two's complement */
        uint16_t energy;
    };
    const Case cases[] = {{0, 0},
                          {32767, 0x7FFF},
                          {32768, 0xFFFF},
                          {0x3FFFFF, 0xFFFF},
                          {0x7FFFFF, 0xFFFF} /* -1 */,
                          {0x800000u - 32768, 0x8000},
                          {0x800000u - 32769, 0},
                          {0x400000, 0} /* the most negative */};
    for (const Case& c : cases) {
        int32_t n = -1;
        // Sets bits 23 to 31 of the charge word to show that the decoder reads only the 23 low
        // bits.
        ASSERT_EQ(0, decodeCI({0x80000003u, kCharge, 0xFF800000u | c.q}, &n)) << c.q;
        EXPECT_EQ(c.energy, ci.event(1, 0).energy) << std::hex << c.q;
        EXPECT_EQ(0, ci.event(1, 0).shortCharge);
        EXPECT_EQ(0u, ci.event(1, 0).flags);
    }
}

// Two events of tag, extras and charge. The second tag, 0x10, lies below 0xFFFFFF00 and gains
// 1<<32 without a roll-over flag. The 100 ns offset is not applied and evtCount stays 0, yet the
// last and largest time stamps follow the events.
TEST_F(VeskWords, ChargeIntegrationTimeHasNoFlagsNoOffsetAndNoCounts) {
    ci.channel(1, DPPL_PARAM_CH_TIME_OFFSET, 100.0);
    int32_t n = -1;
    /* Size in bits 0-17: the bits above belong to the walker's step only. */
    ASSERT_EQ(0,
              decodeCI({0x80FC0008u, kTimeTag | kExtras | kCharge, 0xFFFFFF00u, 0xFFFFFFFFu, 10u, 0x10, 0x10, 7}, &n));
    ASSERT_EQ(2, n);
    EXPECT_EQ(0xFFFFFF00ull * 4000, ci.event(1, 0).timeStamp);
    EXPECT_EQ(((1ull << 32) + 0x10) * 4000, ci.event(1, 1).timeStamp);
    EXPECT_EQ(0u, ci.event(1, 1).flags);
    EXPECT_EQ(7, ci.event(1, 1).energy);
    EXPECT_EQ(0u, ci->evtCount[1]);
    EXPECT_EQ(ci.event(1, 1).timeStamp, ci->maxTimeStamp);
    EXPECT_EQ(ci.event(1, 1).timeStamp, ci->lastTimeStamp);
}

// Format word kWaves|1 gives one waveform unit of 8 samples, packed two per word in the four
// following words.
TEST_F(VeskWords, DualTraceNeverRunsTheSoftwareCfd) {
    /* fineTimeEnabled without the CFD parameters: a single trace needs the
     * settings and fails, a dual trace does not read them. */
    psd->channels[1].fineTimeEnabled = 1;
    int32_t n = -1;
    std::vector<uint32_t> single = {0x80000006u, kWaves | 1u, 0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u};
    EXPECT_EQ(DPPL_ERR_PARAMETER, decodePSD(single, &n));
    std::vector<uint32_t> dual = single;
    dual[1] |= kDual;
    ASSERT_EQ(0, decodePSD(dual, &n));
    ASSERT_EQ(1, n);
    const c_DPPEvent_t& e = psd.event(1, 0);
    EXPECT_EQ(0u, e.flags & EVTFLAG_FINE_TIME);
    const c_Waveform_t& w = *e.waveform;
    EXPECT_EQ(5, w.traces[1].probe);
    // The first trace takes bits 16-31 of each word and the second bits 0-15, each held for two
    // samples. For example, word 0x00020001 gives 2,2 and 1,1.
    const int16_t expect0[8] = {2, 2, 4, 4, 6, 6, 8, 8}, expect1[8] = {1, 1, 3, 3, 5, 5, 7, 7};
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(expect0[s], ((const int16_t*)w.traces[0].samples)[s]);
        EXPECT_EQ(expect1[s], ((const int16_t*)w.traces[1].samples)[s]);
    }
}

TEST_F(VeskWords, SingleTraceWaveformWordBitsAndProbes) {
    /* Selectors 3 (table A: 13) and 2 (table B: 16); every digital bit on its own. */
    int32_t n = -1;
    // The table-A selector is at bit 16 and table B at bit 19. Each word's low half is sample 2k
    // and its high half sample 2k+1, with the analog value in bits 0-11 and four digital bits
    // above it.
    ASSERT_EQ(0, decodePSD({0x80000006u, kWaves | (3u << 16) | (2u << 19) | 1u, 0x00020001u | (1u << 14) | (1u << 31),
                            0x00040003u | (1u << 12) | (1u << 29), 0x0FFF0005u | (1u << 13) | (1u << 30),
                            0x00000000u | (1u << 15) | (1u << 28)},
                           &n));
    ASSERT_EQ(1, n);
    const c_Waveform_t& w = *psd.event(1, 0).waveform;
    ASSERT_EQ(8u, w.nSamples);
    const int32_t probes[7] = {1, 0, 0, 26, 24, 13, 16};
    for (int slot : {0, 1, 3, 4, 5, 6})
        EXPECT_EQ(probes[slot], w.traces[slot].probe) << slot;
    // 0x0FFF shows that all 12 analog bits are kept. Samples 6 and 7 carry only digital bits.
    const int16_t analog[8] = {1, 2, 3, 4, 5, 0xFFF, 0, 0};
    const uint8_t digital[4][8] = {{0, 0, 1, 0, 0, 0, 0, 1},  /* bits 12 and 28 */
                                   {0, 0, 0, 1, 1, 0, 0, 0},  /* 13 and 29 */
                                   {1, 0, 0, 0, 0, 1, 0, 0},  /* 14 and 30 */
                                   {0, 1, 0, 0, 0, 0, 1, 0}}; /* 15 and 31 */
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(analog[s], ((const int16_t*)w.traces[0].samples)[s]) << s;
        EXPECT_EQ(0, ((const int16_t*)w.traces[1].samples)[s]) << s;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(digital[k][s], ((const uint8_t*)w.traces[3 + k].samples)[s]) << "slot " << 3 + k << " " << s;
    }
}

TEST_F(VeskWords, SingleTraceWithFineTimeRunsTheSoftwareCfd) {
    psd->channels[1].fineTimeEnabled = 1;
    // At 4 ns per sample, 12 ns of pre-trigger is 3 samples.
    psd.channel(1, DPPL_PARAM_CH_PRETRG, 12.0); /* ns: 3 samples */
    psd.channel(1, DPPL_PARAM_CH_GATEPRE, 0.0);
    psd.channel(1, DPPL_PARAM_CH_POLARITY, 1.0);
    psd.channel(1, DPPL_PARAM_CH_CFD_DELAY, 4.0);
    psd.channel(1, DPPL_PARAM_CH_CFD_FRACTION, 0.5);
    psd.channel(1, DPPL_PARAM_CH_CFD_SMOOTHEXP, 0.0);
    int32_t n = -1;
    /* A step at sample 4: the CFD signal crosses its baseline at sample 5. */
    ASSERT_EQ(
        0,
        decodePSD({0x80000007u, kTimeTag | kWaves | 1u, 10, 0x03E803E8u, 0x03E803E8u, 0x00640064u, 0x00640064u}, &n));
    const c_DPPEvent_t& e = psd.event(1, 0);
    EXPECT_EQ(7, e.waveform->traces[1].probe);
    EXPECT_NE(0u, e.flags & EVTFLAG_FINE_TIME);
    EXPECT_GE(e.timeStamp, 10u * 4000 + 8000); /* between samples 4 and 5, from sample 2 */
    EXPECT_LE(e.timeStamp, 10u * 4000 + 12000);
}

// Both decoders must refuse each aggregate and report no events. These cases are: no valid-header
// bit, no event words, size 1, 3 words that don't divide into tag-plus-charge events, 9 events for
// 8 slots, and probe selectors that the tables map to -1.
TEST_F(VeskWords, MalformedAggregatesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int code;
    };
    const std::vector<Case> cases = {
        {"header bit 31 clear", {0x00000003u, kCharge, 1}, DPPL_ERR_INVALID_EVENT},
        {"no event words", {0x80000002u, kDual}, DPPL_ERR_INVALID_EVENT},
        {"size below the header", {0x80000001u, kCharge}, DPPL_ERR_INVALID_EVENT},
        {"size not whole events", {0x80000005u, kTimeTag | kCharge, 1, 2, 3}, DPPL_ERR_INVALID_EVENT},
        {"more events than slots", {0x8000000Bu, kCharge, 1, 2, 3, 4, 5, 6, 7, 8, 9}, DPPL_ERR_EVENT_BUFFER_OVERFLOW},
        {"refused probe of table A", {0x80000006u, kWaves | (6u << 16) | 1u, 0, 0, 0, 0}, DPPL_ERR_INVALID_EVENT},
        {"refused probe of table B", {0x80000006u, kWaves | (7u << 19) | 1u, 0, 0, 0, 0}, DPPL_ERR_INVALID_EVENT},
    };
    for (const Case& c : cases) {
        int32_t n = -1;
        EXPECT_EQ(c.code, decodePSD(c.words, &n)) << c.what;
        EXPECT_EQ(0, n) << c.what;
        EXPECT_EQ(c.code, decodeCI(c.words, &n)) << c.what;
        EXPECT_EQ(0, n) << c.what;
    }
    // A record without waveform buffers is handed a waveform aggregate on channel 0, which gives
    // the trace error.
    Record r(VeskPSDFormat());
    r.allocate(8, 0, 0);
    int32_t n = -1;
    EXPECT_EQ(DPPL_ERR_INVALID_TRACE,
              r.decode(VESK_DecodePSDChannelAggregate, 0, {0x80000006u, kWaves | 1u, 0, 0, 0, 0}, &n));
}

} // namespace
