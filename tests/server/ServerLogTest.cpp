// The built server's log files under clients that flood it with commands
// (every command received is a line): each log is rolled over at its size,
// so a flood leaves at most ZARN_LOG_KEEP + 1 files of it, none past the
// size, also when two servers share a working folder and so its log files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "../support/SimProfiles.h"
#include "ClientChecks.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int16_t SUCCESS = 0;
constexpr uintmax_t MIB = 1024 * 1024;

// Sends count board-information requests over one connection, a batch at a
// time ahead of their replies, as a polling client that does not wait would;
// the number answered with success.
size_t flood(uint16_t port, size_t count) {
    Client client(port);
    if (!client.connected())
        return 0;
    Bytes dataMask;
    putU64(dataMask, 1);
    const Bytes request = packet(BOARD_INFO, dataMask);
    const size_t BATCH = 64;
    size_t answered = 0;
    for (size_t sent = 0; sent < count;) {
        size_t now = std::min(BATCH, count - sent);
        Bytes batch;
        for (size_t i = 0; i < now; i++)
            batch.insert(batch.end(), request.begin(), request.end());
        if (!client.send(batch))
            return answered;
        for (size_t i = 0; i < now; i++) {
            auto reply = client.receive();
            if (!reply)
                return answered;
            answered += reply->command == BOARD_INFO && reply->status() == SUCCESS;
        }
        sent += now;
    }
    return answered;
}

// The files of each log in a folder, by the log's name ("X.txt" for "X.txt",
// "X.txt.1", ...): every file of the folder is one log's.
std::map<std::string, std::vector<fs::path>> logsIn(const fs::path& folder) {
    std::map<std::string, std::vector<fs::path>> logs;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        size_t text = name.find(".txt");
        if (entry.is_regular_file() && text != std::string::npos)
            logs[name.substr(0, text + 4)].push_back(entry.path());
    }
    return logs;
}

// No file of any log in the folder is past the size, and no log has more
// than keep rolled files.
void expectLogsWithinLimits(const fs::path& folder, size_t keep) {
    for (const auto& [log, files] : logsIn(folder)) {
        EXPECT_LE(files.size(), keep + 1) << log;
        for (const fs::path& file : files)
            EXPECT_LE(fs::file_size(file), MIB) << file;
    }
}

size_t linesHolding(const fs::path& file, const std::string& what) {
    size_t count = 0;
    for (const std::string& line : linesOf(readFile(file)))
        count += contains(line, what);
    return count;
}

// Every line is received; the server still answers when its log rolls
// over, and its newest lines are in the file without a number.
TEST(ServerLogs, AClientFloodingCommandsLeavesAtMostKeepPlusOneFiles) {
    const size_t KEEP = 2;
    const size_t COMMANDS = 80000; // more than 5 MiB of lines
    uint16_t port = freePort();
    ServerProcess server({"-p", std::to_string(port)},
                         {{"ZARN_LOG_MAX_MB", "1"}, {"ZARN_LOG_KEEP", std::to_string(KEEP)}});
    ASSERT_TRUE(server.waitReady()) << server.output();
    auto start = Clock::now();
    EXPECT_EQ(flood(port, COMMANDS), COMMANDS);
    std::chrono::duration<double> took = Clock::now() - start;
    quitAndExpectCleanExit(server, port);

    std::vector<fs::path> files = logsIn(server.logDir())["MorvaneServerLog.txt"];
    uintmax_t kept = 0;
    for (const fs::path& file : files)
        kept += fs::file_size(file);
    std::printf("%zu commands in %.2f s: %zu files of MorvaneServerLog.txt, %ju bytes kept.\n", COMMANDS, took.count(),
                files.size(), kept);
    EXPECT_EQ(files.size(), KEEP + 1);
    expectLogsWithinLimits(server.logDir(), KEEP);
    std::vector<std::string> newest = linesOf(server.log());
    ASSERT_FALSE(newest.empty());
    EXPECT_TRUE(contains(newest.back(), "Received command 25.")) << newest.back();
}

// Two servers of a lab, one board each, started in one working folder share
// its log files. Flooded at once, they roll them over together: every line
// either wrote is in the files once, and no file passes the size.
TEST(ServerLogs, TwoServersSharingAWorkingFolderRollTheirLogsOverTogether) {
    const size_t KEEP = 8;
    const size_t COMMANDS = 30000; // a server: both together about 4 MiB of lines, kept whole in 9 files
    TempDir shared;
    std::map<std::string, std::string> environment = {{"ZARNWORKINGDIR", shared.path().string()},
                                                      {"ZARN_LOG_DIR", ""},
                                                      {"ZARN_LOG_MAX_MB", "1"},
                                                      {"ZARN_LOG_KEEP", std::to_string(KEEP)}};
    std::vector<std::vector<std::string>> boards; // the first two the server can open
    for (const testsup::SimProfile& profile : testsup::shippedProfiles().boards)
        if (boards.size() < 2 && !testsup::serverOptions(profile).empty())
            boards.push_back(testsup::serverOptions(profile));
    ASSERT_EQ(boards.size(), 2u) << testsup::shippedProfiles().error;
    uint16_t ports[2] = {freePort(), freePort()};
    std::unique_ptr<ServerProcess> servers[2];
    for (int i = 0; i < 2; i++) {
        boards[i].insert(boards[i].end(), {"-p", std::to_string(ports[i])});
        servers[i] = std::make_unique<ServerProcess>(boards[i], environment);
    }
    for (auto& server : servers)
        ASSERT_TRUE(waitFor([&] { return contains(server->standardOutput(), "listens on TCP port"); }, 120000ms) &&
                    !server->waitExit(0ms))
            << server->output();

    size_t answered[2] = {0, 0};
    std::thread clients[2];
    for (int i = 0; i < 2; i++)
        clients[i] = std::thread([&, i] { answered[i] = flood(ports[i], COMMANDS); });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered[0], COMMANDS);
    EXPECT_EQ(answered[1], COMMANDS);
    for (int i = 0; i < 2; i++)
        quitAndExpectCleanExit(*servers[i], ports[i]);

    std::vector<fs::path> files = logsIn(shared.path())["MorvaneServerLog.txt"];
    EXPECT_GE(files.size(), 5u); // it was rolled over
    size_t received = 0;
    for (const fs::path& file : files)
        received += linesHolding(file, "Received command 5.");
    EXPECT_EQ(received, 2 * COMMANDS);
    expectLogsWithinLimits(shared.path(), KEEP);
    EXPECT_EQ(linesHolding(shared.path() / "MorvaneServerLog.txt", "Received command 25."), 2u);
}

} // namespace
