// The memory the built server holds while it acquires with waveforms on, on
// every simulated board, driven over TCP: large buffer settings (10 us
// records, 64 events per aggregate, 160 aggregates per transfer, or the
// nearest the board takes) cost what the run's data reaches and what every
// event slot keeps, not the whole size of the buffers; and a set the
// machine can't hold answers a failure, gives its memory back, and the board
// goes on acquiring.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../server/ResidentMemory.h"
#include "EndToEndSupport.h"
#include "ZarnFamilyRows.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const uint64_t kMiB = 1024 * 1024;

// The server's environment: its boards at a hundredth of their profiles'
// rates (some ten events a second a channel, each with its waveform: 10 us
// traces are up to 10,000 samples, which a sanitised server whose board
// thread shares its processor with other test runs still decodes as they
// come), and its sanitiser's options, when it has one: an allocation it
// can't make answers NULL, as the system's allocator does, instead of ending
// the process; the freed blocks it holds back to catch late uses are few, so
// that what is measured is what the server holds; and a server that holds
// more than `limitMiB` (that backs its whole buffers again) ends, not the
// machine.
std::map<std::string, std::string> serverEnvironment(const fs::path& folder, unsigned limitMiB) {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? std::string(given) + ":" : "";
    options += "allocator_may_return_null=1:quarantine_size_mb=16:hard_rss_limit_mb=" + std::to_string(limitMiB);
    return {{"ASAN_OPTIONS", options}, {"ZARN_SIMBOARD_FILE", profilesWithRates(folder, 0.01).string()}};
}

class ResidentMemory : public ServerOnBoard {
protected:
    void startWithin(unsigned limitMiB) { startServer(serverEnvironment(folder_.path(), limitMiB)); }
    // The board's sample period (command 5, in ps).
    double samplePeriodNs() {
        Bytes request;
        putU64(request, 1u << 16);
        auto info = client_->request(BOARD_INFO, request);
        EXPECT_TRUE(info && info->status() == SUCCESS);
        return info && info->payload.size() >= 6 ? getU32(info->payload, 2) / 1000.0 : 1.0;
    }
    void switchWaveformsOn() { ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_WAVEFORMS, -1, 1.0)), SUCCESS); }

    // The channels a run acquires: channel 0 alone where channels start one
    // by one (waveforms of every event of every channel are a heavy load for
    // a sanitised server on a busy machine, and the buffers are made for
    // every enabled channel all the same); the whole board on the standard
    // waveform firmware.
    uint32_t acquiredChannels() const { return GetParam().waveformsOnly ? GetParam().channels : 1; }
    uint32_t acquiredMask() const { return (1u << acquiredChannels()) - 1u; }

    // Every acquired channel has delivered: its spectrum holds events, or, on
    // a board of the standard waveform firmware (no spectra), command 30
    // answers a waveform. (Each request waits as long as a start may take.)
    bool dataReachedEveryChannel() {
        return waitFor(
            [&] {
                for (uint32_t ch = 0; ch < acquiredChannels(); ch++) {
                    auto reply = GetParam().waveformsOnly
                                     ? client_->request(GET_WAVEFORM, dataRequest(0x1, static_cast<int32_t>(ch)), 60s)
                                     : client_->request(GET_SPECTRUM, spectrumRequest(0x10 | 0x20 | 0x40, ch), 60s);
                    if (!reply || reply->status() != SUCCESS || reply->payload.size() <= 2)
                        return false;
                    const Bytes& p = reply->payload;
                    if (!GetParam().waveformsOnly && getU32(p, 2) + getU32(p, 6) + getU64(p, 10) == 0)
                        return false;
                }
                return true;
            },
            60000ms);
    }

    // A run of the acquired channels until every one has delivered.
    void runUntilDataReachedEveryChannel() {
        for (uint32_t ch = 0; ch < acquiredChannels() && !GetParam().waveformsOnly; ch++)
            EXPECT_EQ(status(CLEAR_SPECTRUM, clearSpectrumRequest(ch)), SUCCESS);
        EXPECT_EQ(status(START, acquisitionRequest(acquiredMask())), SUCCESS) << boardLog();
        EXPECT_TRUE(dataReachedEveryChannel()) << boardLog();
    }

    // Resident memory during a run, once every acquired channel has
    // delivered and a while longer (the reads of a run reach their buffers'
    // pages within their first cycles; what follows reuses them).
    uint64_t residentWhileAcquiring() {
        runUntilDataReachedEveryChannel();
        std::this_thread::sleep_for(2s);
        uint64_t resident = processMemory(server_->pid()).value_or(ProcessMemory{}).residentKiB * 1024;
        EXPECT_EQ(status(STOP, acquisitionRequest(acquiredMask())), SUCCESS) << boardLog();
        return resident;
    }

    TempDir folder_;
};

// What a large setting may add to the default's resident memory.
//
// Every event slot of every channel (aggregates per transfer x events per
// aggregate) holds its event and its waveform record whatever the data, as
// the library gives each slot its traces: those records are backed.
const uint64_t kSlotOverheadBytes = 64; // the library's and the allocator's words about each record
//
// The traces' samples and the readout buffer are backed only where the run's
// data reaches them: the slots and the bytes of the largest read. A board
// thread that falls behind (a sanitised one on a busy machine, by some
// seconds) reads what the board gathered meanwhile at once: at a hundredth of
// the profiles' rates (at most 10 events a second a channel), kBacklogEvents
// (20 seconds' worth) of each channel (the run starts channel 0 alone, but a board whose
// start is the board's delivers every channel), each with every trace slot
// filled (12 bytes a sample), its raw words and the simulated board's store
// of it (2 bytes a sample each). The allocators' and the sanitiser's own
// pages (its quarantine of freed blocks, its shadow of what is touched, the
// threads' arenas) take kAllocatorMargin.
const double kBacklogEvents = 200;
const double kBytesPerSample = 12 + 2 + 2;
const uint64_t kAllocatorMargin = 32 * kMiB;
//
// Both stay far below what the buffers of this size cost when they are
// backed whole (from 600 MiB on a two-channel board to GiBs).
uint64_t recordsAllowance(uint32_t channels, const TakenSettings& taken) {
    const double slots = channels * taken.aggregatesPerTransfer * taken.eventsPerAggregate;
    return static_cast<uint64_t>(slots * (sizeof(c_DPPEvent_t) + sizeof(c_Waveform_t) + kSlotOverheadBytes));
}

uint64_t dataAllowance(uint32_t channels, double recordLengthNs, double periodNs) {
    return static_cast<uint64_t>(channels * kBacklogEvents * (recordLengthNs / periodNs) * kBytesPerSample) +
           kAllocatorMargin;
}

TEST_P(ResidentMemory, LargeBuffersCostWhatTheirDataReaches) {
    startWithin(4096);
    const BoardCase& board = GetParam();
    const double periodNs = samplePeriodNs();
    switchWaveformsOn();
    const uint64_t atDefault = residentWhileAcquiring();
    TakenSettings taken = applyBufferSettings(*client_, {"10us-64x160", 10000, 64, 160});
    EXPECT_FALSE(taken.refused()) << taken.aggregatesStatus << " " << taken.eventsStatus << " "
                                  << taken.recordLengthStatus;
    const uint64_t atLarge = residentWhileAcquiring();

    const uint64_t records = recordsAllowance(board.channels, taken);
    const uint64_t data = dataAllowance(board.channels, taken.recordLengthNs, periodNs);
    const double ratio = static_cast<double>(atLarge) / static_cast<double>(atDefault);
    RecordProperty("resident_default_mib", std::to_string(atDefault / kMiB));
    RecordProperty("resident_large_mib", std::to_string(atLarge / kMiB));
    std::printf("%s: resident %.1f MiB at the default, %.1f MiB at %.0f ns x %.0f x %.0f (%.2f x); allowed: "
                "event records %.1f MiB, data %.1f MiB\n",
                board.name, static_cast<double>(atDefault) / kMiB, static_cast<double>(atLarge) / kMiB,
                taken.recordLengthNs, taken.eventsPerAggregate, taken.aggregatesPerTransfer, ratio,
                static_cast<double>(records) / kMiB, static_cast<double>(data) / kMiB);
    EXPECT_LE(atLarge, atDefault + records + data)
        << "resident " << atDefault / kMiB << " MiB at the default settings, " << atLarge / kMiB << " MiB at "
        << taken.recordLengthNs << " ns x " << taken.eventsPerAggregate << " x " << taken.aggregatesPerTransfer
        << ", of which the event records may take " << records / kMiB << " MiB and the data " << data / kMiB << " MiB";
}

// A machine of 6 GiB more address space than the server holds: the largest
// set of events per aggregate (1023, with 160 aggregates per transfer and
// 10 us records) can't be held where the traces of its event slots alone
// outgrow that, so a set answers a failure. The attempt gives its memory
// back, the board keeps its buffers and goes on acquiring, and the server
// quits as usual.
TEST_P(ResidentMemory, ASetTheMachineCannotHoldIsRefusedAndTheBoardGoesOn) {
    startWithin(2048);
    const BoardCase& board = GetParam();
    const double periodNs = samplePeriodNs();
    switchWaveformsOn();
    const ProcessMemory before = processMemory(server_->pid()).value_or(ProcessMemory{});
    const uint64_t room = 6ull * 1024 * kMiB;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = before.addressSpaceKiB * 1024 + room;
    ASSERT_EQ(prlimit(server_->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    const BufferSettings largest = {"10us-1023x160", 10000, 1023, 160};
    const TakenSettings held = heldBufferSettings(*client_);
    const TakenSettings taken = applyBufferSettings(*client_, largest);
    // A refused set leaves its parameter as it was (and the buffers with it).
    if (taken.aggregatesStatus != SUCCESS) {
        EXPECT_EQ(taken.aggregatesPerTransfer, held.aggregatesPerTransfer);
    }
    if (taken.eventsStatus != SUCCESS) {
        EXPECT_EQ(taken.eventsPerAggregate, held.eventsPerAggregate);
    }
    if (taken.recordLengthStatus != SUCCESS) {
        EXPECT_EQ(taken.recordLengthNs, held.recordLengthNs);
    }
    // A set that succeeds holds its buffers: every event slot (aggregates per
    // transfer x events per aggregate, on every channel) that carries a
    // waveform (all of them, or as many as the family's record gives one)
    // carries at least trace 0, of 16-bit samples. Where those alone outgrow
    // the room, the set can't have succeeded.
    double slots = taken.aggregatesPerTransfer * taken.eventsPerAggregate;
    const uint32_t withWaveform = ZarnFamily_Find(board.family)->waveformEvents;
    if (withWaveform != 0 && slots > withWaveform)
        slots = withWaveform;
    const double traceBytes = board.channels * slots * (taken.recordLengthNs / periodNs) * 2;
    std::printf("%s: sets answered %d %d %d, the board holds %.0f x %.0f x %.0f ns: traces of %.0f MiB\n", board.name,
                taken.aggregatesStatus, taken.eventsStatus, taken.recordLengthStatus, taken.aggregatesPerTransfer,
                taken.eventsPerAggregate, taken.recordLengthNs, traceBytes / kMiB);
    if (!taken.refused()) {
        EXPECT_LE(traceBytes, static_cast<double>(room)) << "the sets answered 0";
    }
    const ProcessMemory after = processMemory(server_->pid()).value_or(ProcessMemory{});
    // What the attempt took went back: the server holds the records of the
    // slots it kept, nothing of the set it refused.
    const uint64_t records = recordsAllowance(board.channels, taken);
    EXPECT_LE(after.residentKiB * 1024, before.residentKiB * 1024 + records + kAllocatorMargin)
        << "resident " << before.residentKiB / 1024 << " MiB before the sets, " << after.residentKiB / 1024
        << " MiB after; the records of the slots held may take " << records / kMiB << " MiB";

    runUntilDataReachedEveryChannel();
    EXPECT_EQ(status(STOP, acquisitionRequest(acquiredMask())), SUCCESS) << boardLog();
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, ResidentMemory, ::testing::ValuesIn(kBoards), caseName);

} // namespace
