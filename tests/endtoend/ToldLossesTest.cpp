// Losses of a run that only the logs told: reads of the board that fail, and
// a stop that leaves events on the board. On every simulated board the server
// opens, at the board's fast clock (every read finds a full transfer), a
// client writes the aggregates-per-transfer register (0xEF1C) to 0x3FF with
// command 6, as the parameter would not let it: where the board then hands a
// read more events than the library's event arrays hold, the read fails and
// the board thread clears the board. Each such read is in the run's recording
// (a read is recorded before it is decoded), so the library's decode of the
// recording counts them, and their bytes, independently of the server.
//
// - Failed reads: the client's next command 9 answers -8, once, and the stop
//   logs how many reads failed and the bytes they read, as the recording
//   counts them; a run that no command 9 followed is told by the quit, on
//   stderr and in its exit code.
// - A stop whose reads end with events still on the board (the board's
//   data-ready bit is set after it) answers -8, and its log line counts the
//   reads and events it took off the board.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int16_t COMMUNICATION = -8;
const double kRate = 1e6;
const double kWaveformRate = 1e3;
// The aggregates-per-transfer register, the value the client writes, the
// board status register and its data-ready bit.
const uint32_t kAggregatesPerTransfer = 0xEF1C;
const uint32_t kManyAggregates = 0x3FF;
const uint32_t kAcqStatus = 0x8104;
const uint32_t kDataReady = 1u << 3;

// The stop's count of the run's failed reads: "<n> reads of the board failed
// in this run (...): the <bytes> bytes they read", each line of the log.
struct FailedReads {
    uint64_t reads;
    uint64_t bytes;
};

std::vector<FailedReads> failedReadCounts(const std::string& log) {
    static const std::regex line(
        "([0-9]+) reads of the board failed in this run \\(the first with error -?[0-9]+\\): the ([0-9]+) bytes");
    std::vector<FailedReads> counts;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        counts.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
    return counts;
}

class ToldLosses : public ServerOnBoard {
protected:
    void SetUp() override {
        std::string profiles = profilesWithSignal(kRate, kWaveformRate, "fast");
        ASSERT_FALSE(profiles.empty());
        fs::path file = folder_.path() / "SimulatedBoards.xml";
        std::ofstream(file) << profiles;
        startServer({{"ZARN_SIMBOARD_FILE", file}});
    }

    uint32_t readRegister(uint32_t address) {
        Bytes request = masks(1, 2); // the address in, the value out
        putU32(request, address);
        auto reply = client_->request(READ_REGISTER, request);
        EXPECT_TRUE(reply && reply->status() == SUCCESS && reply->payload.size() >= 6);
        return reply && reply->payload.size() >= 6 ? getU32(reply->payload, 2) : 0;
    }
    void writeRegister(uint32_t address, uint32_t value) {
        Bytes request = masks(1 | 2, 0); // address and data; every bit
        putU32(request, address);
        putU32(request, value);
        EXPECT_EQ(status(WRITE_REGISTER, request), SUCCESS);
    }
    // Starts a run recorded into runFile; with the register written, the
    // reads of the next second fail where the board can fail them.
    void startOverfilledRun(const std::string& runFile) {
        ASSERT_EQ(status(SET_RUN_FILE, runFileName(runFile)), SUCCESS);
        if (GetParam().waveformsOnly) {
            ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_WAVEFORMS, -1, 1.0)), SUCCESS);
        }
        ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        writeRegister(kAggregatesPerTransfer, kManyAggregates);
        std::this_thread::sleep_for(1000ms);
    }
    // The quit; the exit code and stderr lines.
    std::pair<std::optional<int>, std::vector<std::string>> quit() {
        auto reply = client_->request(QUIT, masks(0, 0), 60000ms);
        EXPECT_TRUE(reply && reply->status() == SUCCESS);
        client_.reset();
        std::optional<int> exitCode = server_->waitExit(60000ms);
        return {exitCode, linesOf(server_->standardError())};
    }

    TempDir folder_;
};

using FailedReadsOfARun = ToldLosses;

TEST_P(FailedReadsOfARun, AreAnsweredOnceCountedAsTheRecordingCountsThemAndToldByTheQuit) {
    // Run 1: the register is set back before the stop, so that the stop reads
    // the board as usual; the next two commands 9 answer the failure, then 0.
    const uint32_t aggregatesPerTransfer = readRegister(kAggregatesPerTransfer);
    startOverfilledRun("reads1.zrn");
    writeRegister(kAggregatesPerTransfer, aggregatesPerTransfer);
    const int16_t first = status(STOP, acquisitionRequest(allChannels()));
    const int16_t second = status(STOP, acquisitionRequest(allChannels()));
    const Recorded run1 = decodeRunFile(recordedFile("reads1.zrn"), GetParam().channels, true);
    std::cout << "[ measured ] " << GetParam().name << ": " << run1.undecodedRecords << " failed reads, "
              << run1.undecodedBytes << " bytes\n";
    const std::string log1 = server_->log("SRVBoardThreadLog.txt");
    const std::vector<FailedReads> counted1 = failedReadCounts(log1);
    if (run1.undecodedRecords > 0) {
        EXPECT_EQ(first, COMMUNICATION) << log1;
        ASSERT_EQ(counted1.size(), 1u) << log1;
        EXPECT_EQ(counted1[0].reads, run1.undecodedRecords);
        EXPECT_EQ(counted1[0].bytes, run1.undecodedBytes);
    } else {
        EXPECT_EQ(first, SUCCESS) << log1;
        EXPECT_TRUE(counted1.empty()) << log1;
    }
    EXPECT_EQ(second, SUCCESS) << "a failure is answered once";

    // Run 2: no command 9 follows; the quit tells it (and not run 1's, which
    // a reply told).
    startOverfilledRun("reads2.zrn");
    writeRegister(kAggregatesPerTransfer, aggregatesPerTransfer);
    const auto [exitCode, lines] = quit();
    const Recorded run2 = decodeRunFile(recordedFile("reads2.zrn"), GetParam().channels, true);
    const std::vector<FailedReads> counted = failedReadCounts(server_->log("SRVBoardThreadLog.txt"));
    ASSERT_EQ(counted.size(), counted1.size() + (run2.undecodedRecords > 0 ? 1 : 0)) << boardLog();
    if (run2.undecodedRecords == 0) {
        EXPECT_EQ(exitCode, 0) << server_->output();
        EXPECT_TRUE(lines.empty()) << server_->output();
        return;
    }
    EXPECT_EQ(counted.back().reads, run2.undecodedRecords);
    EXPECT_EQ(counted.back().bytes, run2.undecodedBytes);
    EXPECT_EQ(exitCode, exitCodeOf(COMMUNICATION)) << server_->output();
    ASSERT_EQ(lines.size(), 1u) << server_->output();
    EXPECT_EQ(lines[0].rfind("MorvaneServer did not save all of a run: reads of the board failed during the run (the "
                             "first with error ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("(status -8). Details: " + (server_->logDir() / "SRVBoardThreadLog.txt").string()),
              std::string::npos)
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, FailedReadsOfARun, ::testing::ValuesIn(kBoards), caseName);

using StopLeavingEvents = ToldLosses;

TEST_P(StopLeavingEvents, AnswersAFailureAndLogsWhatItRead) {
    startOverfilledRun("left.zrn");
    // Whatever failed before the stop is answered first, by a start of no
    // channel, so that the stop answers what it did itself.
    const int16_t before = status(START, acquisitionRequest(0));
    EXPECT_TRUE(before == SUCCESS || before == COMMUNICATION) << before;
    const int16_t stopped = status(STOP, acquisitionRequest(allChannels()));
    const bool dataLeft = (readRegister(kAcqStatus) & kDataReady) != 0;
    std::cout << "[ measured ] " << GetParam().name << ": stop answered " << stopped
              << (dataLeft ? ", data left on the board\n" : ", the board empty\n");
    const std::string log = server_->log("SRVBoardThreadLog.txt");
    const size_t leftLines = occurrences(log, "The board still holds data after ");
    if (dataLeft) {
        EXPECT_EQ(stopped, COMMUNICATION) << "a stop that leaves events on the board says so\n" << log;
    }
    EXPECT_EQ(stopped == COMMUNICATION, leftLines == 1) << log;
    if (leftLines == 1) {
        static const std::regex line("The board still holds data after [0-9]+ reads of the stop of the board, which "
                                     "took [0-9]+ events off it and ended at ");
        EXPECT_TRUE(std::regex_search(log, line)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, StopLeavingEvents, ::testing::ValuesIn(kBoards), caseName);

} // namespace
