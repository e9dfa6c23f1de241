/* What the Vesk, Tilk and Draq drivers do alike, one row a shipped board: the
 * board opens with its descriptor and every parameter at its preferred value,
 * the family setup refuses a replay record, an unreadable register and an
 * unknown memory code, and a live run delivers every generated event. What
 * only one family does is tested in its own file. */
#include <gtest/gtest.h>

#include <algorithm>

#include "DriverSupport.h"
#include "ZarnBoard_Draq.h"
#include "ZarnBoard_Tilk.h"
#include "ZarnBoard_Vesk.h"
#include "ZarnComm.h"
#include "ZarnFirmwareSetup.h"

using namespace drvtest;

namespace {

/* ------------------------------------------------------------------ open */

struct DescriptorCase {
    // One shipped board's expected descriptor values, together with the profile to open.
    const char* name;
    c_ConnParams_t params;
    int32_t dppCode;
    const char* typeName;
    double samplePeriod;
    uint32_t energyBits;
    uint32_t adcBits;
    int32_t channels, groups;
    uint32_t hvChannels;
    uint32_t memSize;
    uint32_t analogTraces, digitalTraces;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class ShippedBoard : public testing::TestWithParam<DescriptorCase> {};

TEST_P(ShippedBoard, OpensWithItsDescriptorAndEveryParameterAtPreferred) {
    const DescriptorCase& c = GetParam();
    LiveBoard b;
    ASSERT_EQ(0, b.open(c.params));
    const c_BoardDescriptor_t& desc = b->descriptor;
    EXPECT_EQ(c.dppCode, desc.DPPCode);
    EXPECT_STREQ(c.typeName, desc.DPPTypeName);
    EXPECT_EQ(c.samplePeriod, desc.SamplePeriod);
    // Every family reports 32-bit time tags and a memory block of 128.
    EXPECT_EQ(32u, desc.TimeTagBits);
    EXPECT_EQ(c.energyBits, desc.EnergyBits);
    EXPECT_EQ(c.adcBits, desc.ADCBits);
    EXPECT_EQ(c.channels, desc.NumChannels);
    EXPECT_EQ(c.groups, desc.NumGroups);
    EXPECT_EQ(c.hvChannels, desc.HVChannels);
    EXPECT_EQ(c.memSize, desc.MemSize);
    EXPECT_EQ(128u, desc.MemBlock);
    EXPECT_EQ(c.analogTraces, desc.AnalogVTraces);
    EXPECT_EQ(c.digitalTraces, desc.DigitalVTraces);
    // The helper's count of checked parameters must exceed 8 * 30.
    EXPECT_GT(ExpectEveryParameterAtPreferred(b.get()), 8 * 30);
}

// Only the Draq board has groups (four of eight channels) and 16-bit energies, and only the Vesk
// boards report HV channels.
INSTANTIATE_TEST_SUITE_P(
    Boards, ShippedBoard,
    testing::Values(DescriptorCase{"VeskCI", VeskCI(), 130, "DPP-CI", 4.0, 15, 12, 8, 0, 2, 0x100000, 2, 4},
                    DescriptorCase{"VeskPSD", VeskPSD(), 131, "DPP-PSD", 4.0, 15, 12, 8, 0, 2, 0x20000, 2, 4},
                    DescriptorCase{"TilkPSD", TilkPSD(), 132, "DPP-PSD", 1.0, 15, 10, 8, 0, 0, 0x100000, 2, 3},
                    DescriptorCase{"DraqQDC", DraqQDC(), 135, "DPP-QDC", 16.0, 16, 12, 32, 4, 0, 0x20000, 1, 4}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

/* ----------------------------------------------------------- family setup */

struct SetupCase {
    const char* name;
    c_ConnParams_t params;
    // The family's setup routine, called directly on the record the library opened.
    int (*init)(c_Digitizer_t*);
    /* the setup may run again on the open record: not so the Vesk setups,
     * which load the parameters the record already holds */
    bool runsAgain;
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class FamilySetup : public testing::TestWithParam<SetupCase> {};

TEST_P(FamilySetup, RefusesReplayUnreadableRegisterAndUnknownMemoryCode) {
    const SetupCase& c = GetParam();
    LiveBoard b;
    ASSERT_EQ(0, b.open(c.params));
    // The next register read fails, so the setup stops with the read error.
    ASSERT_EQ(0, ZarnSim_FailNextRegisterRead(ZARN_COMM_CommError));
    EXPECT_EQ(DPPL_ERR_READ_REGISTER, c.init(b.get()));
    // Faults are cleared before the memory-code cases, which need their reads to succeed.
    ZarnSim_ResetFaults();
    // The original value keeps every bit outside 8-15 while only the code is rewritten.
    const uint32_t info = b.peek(0x8140);
    // Codes 1, 8 and 0 are refused by every family.
    for (uint32_t code : {1u, 8u, 0u}) {
        ASSERT_EQ(0, ZarnSim_PokeRegister(b.link(), 0x8140, (info & ~0xFF00u) | (code << 8)));
        EXPECT_EQ(DPPL_ERR_INVALID_MEMORY_CODE, c.init(b.get())) << code;
    }
    if (c.runsAgain) {
        /* Memory codes 2 and 16 (bits 8-15 of 0x8140) give the memory size. */
        const std::pair<uint32_t, uint32_t> sizes[] = {{2, 0x20000}, {16, 0x100000}};
        for (const auto& [code, memSize] : sizes) {
            ASSERT_EQ(0, ZarnSim_PokeRegister(b.link(), 0x8140, (info & ~0xFF00u) | (code << 8)));
            EXPECT_EQ(0, c.init(b.get())) << code;
            EXPECT_EQ(memSize, b->descriptor.MemSize) << code;
        }
    }
    // A replay record is refused even though the board is open; replay is cleared again before the
    // board closes.
    b->replay = 1;
    EXPECT_EQ(DPPL_ERR_FILE_DIGITIZER, c.init(b.get()));
    b->replay = 0;
}

INSTANTIATE_TEST_SUITE_P(Boards, FamilySetup,
                         testing::Values(SetupCase{"VeskCI", VeskCI(), GENERIC_SetupVeskCI, false},
                                         SetupCase{"VeskPSD", VeskPSD(), VESK_InitDPPPSD, false},
                                         SetupCase{"TilkPSD", TilkPSD(), TILK_InitBoard, true},
                                         SetupCase{"DraqQDC", DraqQDC(), DRAQ_InitBoard, true}),
                         [](const testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

/* --------------------------------------------------------------- live run */

struct RunCase {
    const char* name;
    c_ConnParams_t params;
    uint32_t seed;
    bool countsEvents;       /* the record's per-channel event counts follow the decoded events */
    bool everyEventFineTime; /* the shipped extras format carries a fine time, else no event has one */
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class LiveRun : public testing::TestWithParam<RunCase> {};

TEST_P(LiveRun, EveryGeneratedEventReachesItsChannelInTimeOrder) {
    const RunCase& c = GetParam();
    LiveBoard b;
    ASSERT_EQ(0, b.open(c.params));
    // The simulated clock runs as fast as the board is read.
    ASSERT_EQ(0, ZarnSim_SetClockMode(b.link(), ZARN_SIM_CLOCK_AS_FAST_AS_READ));
    ASSERT_EQ(0, ZarnSim_SetSeed(b.link(), c.seed));
    ASSERT_EQ(0, c_bstarta(b.get()));
    const uint32_t channels = b->descriptor.NumChannels;
    std::vector<uint64_t> decoded(channels, 0), last(channels, 0);
    uint64_t fine = 0;
    // Checks that each channel's stamps never go back, across reads as well as within one read,
    // and counts the decoded events and those with a fine time.
    auto consume = [&] {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            for (uint32_t i = 0; i < b->channels[ch].nEvents; ++i) {
                const c_DPPEvent_t& e = b->channels[ch].events[i];
                ASSERT_GE(e.timeStamp, last[ch]) << ch;
                last[ch] = e.timeStamp;
                fine += (e.flags & EVTFLAG_FINE_TIME) != 0;
            }
            decoded[ch] += b->channels[ch].nEvents;
        }
    };
    // Twenty reads while the board is running.
    for (int read = 0; read < 20; ++read) {
        ASSERT_EQ(0, c_getDPPEvents(b.get(), NULL));
        consume();
    }
    ASSERT_EQ(0, c_bstopa(b.get()));
    // The channels are read once more after the stop, and the totals below hold only if what they
    // then contain was not already counted by the last read.
    consume();
    uint64_t total = 0;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        uint64_t generated = 0, lost = 0;
        ASSERT_EQ(0, ZarnSim_GetChannelCounts(b.link(), ch, &generated, NULL, &lost));
        // Every generated event that was not lost must have been decoded on its own channel.
        EXPECT_EQ(generated - lost, decoded[ch]) << ch;
        if (c.countsEvents) {
            // Skipped for VeskCI, whose counts are not required to follow the decoded events.
            EXPECT_EQ(b->evtCount[ch], decoded[ch]) << ch;
        }
        total += decoded[ch];
    }
    EXPECT_GT(total, 100u);
    // Fine time is all or nothing: every event has it on Tilk, and none does on the other boards.
    EXPECT_EQ(c.everyEventFineTime ? total : 0u, fine);
    // The record's largest stamp is at least the last stamp of every channel.
    EXPECT_GE(b->maxTimeStamp, *std::max_element(last.begin(), last.end()));
}

INSTANTIATE_TEST_SUITE_P(Boards, LiveRun,
                         testing::Values(RunCase{"VeskCI", VeskCI(), 4, false, false},
                                         RunCase{"VeskPSD", VeskPSD(), 4, true, false},
                                         RunCase{"TilkPSD", TilkPSD(), 7, true, true},
                                         RunCase{"DraqQDC", DraqQDC(), 9, true, false}),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

} // namespace
