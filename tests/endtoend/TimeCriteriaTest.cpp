// Real- and live-time stop criteria on every simulated board with stop
// criteria. Where the firmware's row gives the channels no real and dead
// time, the spectra's times stay 0 and such a criterion is never met: the
// run's start warns once for each channel that has one, naming the channel
// and the criterion, and the run goes on. Where the row gives the times, the
// criterion stops the run and no warning comes.
#include <gtest/gtest.h>

#include <thread>

#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int32_t PARAM_CH_STOP_MODE_REALTIME = 1065;
const int32_t PARAM_CH_STOP_MODE_LIVETIME = 1066;
const uint64_t kLimitNs = 300000000; // 0.3 s

class TimeCriterion : public ServerOnBoard {
protected:
    void SetUp() override { startServer(); }

    // Channel 0's spectrum real time (ns), as command 27 sends it.
    uint64_t realTime(uint32_t channel) {
        auto reply = client_->request(GET_SPECTRUM, spectrumRequest(0x2, channel));
        EXPECT_TRUE(reply && reply->status() == SUCCESS && reply->payload.size() >= 10);
        return reply && reply->payload.size() >= 10 ? getU64(reply->payload, 2) : 0;
    }
};

TEST_P(TimeCriterion, WithoutTheBoardsTimeIsWarnedOnceAtTheStart) {
    const BoardCase& board = GetParam();
    ASSERT_GE(board.channels, 2u);
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_CH_STOP_MODE_REALTIME, 0, kLimitNs)), SUCCESS);
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_CH_STOP_MODE_LIVETIME, 1, kLimitNs)), SUCCESS);
    ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    std::this_thread::sleep_for(1500ms); // five times the limit: many cycles
    const uint64_t channel0RealTime = realTime(0);
    ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();

    const std::string log = server_->log("SRVBoardThreadLog.txt");
    const std::string limit = " (" + std::to_string(kLimitNs) + " ns) ";
    const size_t expected = board.countsTime ? 0 : 1;
    EXPECT_EQ(occurrences(log, "cannot be met in this run"), expected * 2) << log;
    EXPECT_EQ(occurrences(log, "Channel 0: its real-time stop criterion" + limit), expected) << log;
    EXPECT_EQ(occurrences(log, "Channel 1: its live-time stop criterion" + limit), expected) << log;
    if (board.countsTime) {
        EXPECT_GE(channel0RealTime, kLimitNs) << "the criterion stops the run at its real time";
        EXPECT_EQ(occurrences(log, "Stop criteria for mode '0' met!"), 1u) << log;
    } else {
        EXPECT_EQ(channel0RealTime, 0u);
        EXPECT_EQ(occurrences(log, "Stop criteria for mode"), 0u) << log;
    }
}

// Every board with spectra has the stop criteria.
INSTANTIATE_TEST_SUITE_P(SimulatedBoards, TimeCriterion, ::testing::ValuesIn(pulseProcessingBoards()), caseName);

} // namespace
