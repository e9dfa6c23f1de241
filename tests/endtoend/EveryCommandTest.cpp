// Every command of the server's command table, sent once to a server with
// an open board, on every simulated board it can open: each request is well
// formed (its form, object and mask bits read from its row), and each gets a
// reply of its own command with a status, in time. A handler that crashes,
// hangs or sends no reply fails its board's case with the command named.
// Quit comes last; the server must then end by itself with exit code 0.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "../server/CommandRows.h"
#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

// The type of object a row's finder looks up ("SRVEnergySpectrum_t" of
// "FIND(SRVEnergySpectrum_t, SRV_FindEnergySpectrum)"), or "" without one.
std::string finderObject(const CommandRow& row) {
    std::string finder = row.finder;
    size_t open = finder.find('('), comma = finder.find(',');
    return open == std::string::npos || comma == std::string::npos ? "" : finder.substr(open + 1, comma - open - 1);
}

// An index path to an object on channel 0 of each type the finders look up,
// and for the rows whose handler reads its path itself, by command.
const std::map<std::string, Bytes>& pathsByObject() {
    const int32_t CHANNEL = 2, HV_CHANNEL = 3, HV_RANGE = 4, PARAMETER = 7, ENERGY = 9, MCS = 10, ROI = 11,
                  INTERVAL = 16, RECORD_LENGTH = 0;
    static const std::map<std::string, Bytes> paths = {
        {"SRVParameter_t", indexPath({RECORD_LENGTH, PARAMETER})},
        {"SRVEnergySpectrum_t", indexPath({0, CHANNEL, 0, ENERGY})},
        {"SRVMCSSpectrum_t", indexPath({0, CHANNEL, 0, MCS})},
        {"SRVDTSpectrum_t", indexPath({0, INTERVAL})},
        {std::to_string(HV_RANGE_INFO), indexPath({0, HV_CHANNEL, 0, HV_RANGE})},
        {std::to_string(GET_ROI), indexPath({0, CHANNEL, 0, ENERGY, 0, ROI})},
    };
    return paths;
}

// The payload of each command that reads its request itself (form OWN). The
// run file loaded is one that does not exist: the board stays open for the
// commands after it.
const std::map<uint16_t, Bytes>& ownRequests() {
    static const std::map<uint16_t, Bytes> requests = {
        {SET_RUN_FILE, runFileName("every.zrn")},
        {LOAD_RUN_FILE, fixedText("absent.zrn", 200)},
        {LIST_RUN_FILES, {}},
        {DEFINITIONS, {}},
    };
    return requests;
}

// The request of a row: a get asks for every field it knows, a set sets
// none (masks 0), on channel 0 or an object of channel 0; a channel mask
// names every channel (the start and stop of the whole board, which every
// firmware has). Empty when the test knows no request of the row's shape.
std::optional<Bytes> requestOf(const CommandRow& row, uint32_t allChannels) {
    const std::string form = row.form, object = row.object;
    if (form == "OWN") {
        auto own = ownRequests().find(row.code);
        return own == ownRequests().end() ? std::nullopt : std::optional<Bytes>(own->second);
    }
    Bytes request;
    if (form == "M")
        request = masks(0, row.out);
    else
        putU64(request, row.out);
    if (object == "CHANNEL")
        putU32(request, 0);
    else if (object == "CHANNEL_MASK")
        putU32(request, allChannels);
    else if (object == "PATH") {
        auto path = pathsByObject().find(finderObject(row));
        if (path == pathsByObject().end())
            path = pathsByObject().find(std::to_string(row.code));
        if (path == pathsByObject().end())
            return std::nullopt;
        request.insert(request.end(), path->second.begin(), path->second.end());
    } else if (object != "NONE")
        return std::nullopt;
    return request;
}

class EveryCommand : public ServerOnBoard {
protected:
    void SetUp() override { startServer(); }
    void TearDown() override {} // the test quits the server itself
};

TEST_P(EveryCommand, AnswersEveryRowOfTheTableWithAStatus) {
    std::ostringstream answers;
    for (const CommandRow& row : commandRows()) {
        if (row.code == QUIT)
            continue;
        SCOPED_TRACE(testing::Message() << "command " << row.code << " " << row.name);
        std::optional<Bytes> request = requestOf(row, allChannels());
        ASSERT_TRUE(request) << "the test knows no request of this row's form " << row.form << " and object "
                             << row.object << " (" << row.finder << ")";
        // A start or stop waits for the board thread's cycle beside other
        // test runs: a minute for every reply.
        auto sent = Clock::now();
        auto reply = client_->request(row.code, *request, 60000ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        ASSERT_TRUE(reply) << "no reply; the server " << (server_->waitExit(0ms) ? "ended" : "still runs") << "\n"
                           << server_->standardError() << boardLog();
        EXPECT_EQ(reply->command, row.code);
        ASSERT_GE(reply->payload.size(), 2u) << "a reply without a status";
        answers << row.code << ":" << reply->status()
                << (took > 1000ms ? " (" + std::to_string(took.count()) + " ms) " : " ");
    }
    std::cout << "[ answers  ] " << GetParam().name << ": " << answers.str() << "\n";

    auto quit = client_->request(QUIT, masks(0, 0), 60000ms);
    ASSERT_TRUE(quit) << server_->standardError();
    EXPECT_EQ(quit->status(), SUCCESS);
    EXPECT_EQ(server_->waitExit(60000ms), 0) << server_->standardError();
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, EveryCommand, ::testing::ValuesIn(kBoards), caseName);

} // namespace
