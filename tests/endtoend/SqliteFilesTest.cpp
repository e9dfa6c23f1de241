// The server's SQLite files met by other processes and by a crash. A reader
// that holds a spectrum file or the configuration database while the server
// saves into it delays the save, and only a lock held past the server's
// time-out fails it, named as any file that can't be written. A save cut off
// by a kill leaves a journal beside its file: the next start rolls it back
// and loads every count of the last finished save. The spectra are checked
// against the run's raw-data file, on every board with spectra.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <regex>

#include "EndToEndSupport.h"
#include "SRV_SqliteSetup.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int16_t DATABASE = -43;
const auto kExitWait = 60000ms;
const auto kBusyTimeOut = std::chrono::milliseconds(SRV_SQLITE_BUSY_TIMEOUT_MS);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A reader of a file beside the server, as an analysis script holds one: a
// read transaction from its construction to its end, so that the file's
// shared lock is held all along.
class HeldRead {
public:
    explicit HeldRead(const fs::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr), SQLITE_OK)
            << file << ": " << sqlite3_errmsg(db_);
    }
    ~HeldRead() {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

private:
    sqlite3* db_ = nullptr;
};

// A channel's row of its spectrum file as the server saved it.
struct StoredSpectrum {
    bool found = false;
    uint64_t entries = 0, overflows = 0, underflows = 0;
    std::vector<uint32_t> counts;
    uint64_t histogrammed() const { return entries + overflows + underflows; }
    uint64_t countsSum() const {
        uint64_t sum = 0;
        for (uint32_t count : counts)
            sum += count;
        return sum;
    }
};

StoredSpectrum storedSpectrum(const fs::path& file, uint32_t channel) {
    StoredSpectrum stored;
    sqlite3* db = nullptr;
    sqlite3_stmt* row = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT nentries, overflows, underflows, data FROM EnergySpectrum WHERE channel = ?1",
                           -1, &row, nullptr) == SQLITE_OK &&
        sqlite3_bind_int64(row, 1, channel) == SQLITE_OK && sqlite3_step(row) == SQLITE_ROW) {
        stored.found = true;
        stored.entries = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
        stored.overflows = static_cast<uint32_t>(sqlite3_column_int(row, 1));
        stored.underflows = static_cast<uint32_t>(sqlite3_column_int(row, 2));
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(row, 3));
        stored.counts.resize(static_cast<size_t>(sqlite3_column_bytes(row, 3)) / 4);
        if (data != nullptr)
            std::memcpy(stored.counts.data(), data, stored.counts.size() * 4);
    }
    sqlite3_finalize(row);
    sqlite3_close(db);
    return stored;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        count++;
    return count;
}

// The time of the log line at a position ("2024-01-02 03:04:05.678" leads
// each line), in milliseconds of the day; -1 when there is none.
int64_t timeOfLine(const std::string& log, size_t at) {
    if (at == std::string::npos)
        return -1;
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = log.substr(start, at - start);
    std::smatch stamp;
    if (!std::regex_search(line, stamp, std::regex("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)")))
        return -1;
    return ((std::stoll(stamp[1]) * 60 + std::stoll(stamp[2])) * 60 + std::stoll(stamp[3])) * 1000 +
           std::stoll(stamp[4]);
}

// A process killed with SIGKILL in the middle of its write of the file's
// channel row: the counts are overwritten with zeros, and the cache is kept
// so small that the new pages reach the file before the commit, so the file
// is left half written with the journal of its old pages beside it, as a
// crash in the server's own save leaves it.
void killInTheMiddleOfAWrite(const fs::path& file, uint32_t channel) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        sqlite3* db = nullptr;
        std::string update = "PRAGMA cache_size = 1; BEGIN IMMEDIATE; UPDATE EnergySpectrum SET data = "
                             "zeroblob(131072), nentries = 0 WHERE channel = " +
                             std::to_string(channel) + ";";
        bool written = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                       sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        char told = written ? 'w' : 'x';
        if (write(ready[1], &told, 1) != 1 || !written)
            _exit(1);
        for (;;)
            pause(); // killed here, in the open transaction
    }
    close(ready[1]);
    char told = 0;
    ASSERT_EQ(read(ready[0], &told, 1), 1);
    close(ready[0]);
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_EQ(told, 'w') << "the writer could not write " << file;
    ASSERT_TRUE(WIFSIGNALED(status));
}

class SqliteFiles : public ServerOnBoard {
protected:
    fs::path dataFolder() const {
        return server_->workDir() / (std::string(GetParam().model) + "_" + std::to_string(GetParam().serial));
    }
    fs::path spectrumFile(uint32_t channel) const {
        char name[32];
        std::snprintf(name, sizeof name, "spectrum_ch%02u.spe", channel);
        return dataFolder() / name;
    }
    std::string spectraLog() const { return server_->log("SRV_SpectraLog.txt"); }

    // A run of every channel into a run file, the spectra cleared first,
    // and its stop; the raw-data file it recorded. The quit that follows has
    // no drain to wait for, only its saves: beside other test runs, every
    // server's board thread shares one processor, and the close waits for
    // the thread a bounded time.
    fs::path run(const std::string& runFile) {
        for (uint32_t ch = 0; ch < GetParam().channels; ch++)
            EXPECT_EQ(status(CLEAR_SPECTRUM, clearSpectrumRequest(ch)), SUCCESS);
        EXPECT_EQ(status(SET_RUN_FILE, runFileName(runFile)), SUCCESS);
        EXPECT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        EXPECT_TRUE(waitFor([&] { return spectrum(0).histogrammed() >= 200; }, 60000ms)) << boardLog();
        EXPECT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        return recordedFile(runFile);
    }

    // Command 25 sent while readers hold the channels' files: they begin
    // before the quit and end when the time given has passed since the
    // server began to save the first of them, or, without a time, once the
    // server has ended. The server's exit code.
    std::optional<int> quitWhileHeld(const std::vector<uint32_t>& channels,
                                     std::optional<std::chrono::milliseconds> held) {
        std::vector<std::unique_ptr<HeldRead>> readers;
        for (uint32_t ch : channels)
            readers.push_back(std::make_unique<HeldRead>(spectrumFile(ch)));
        // The start-up saved the files it created: the quit's line is the next.
        const std::string saving = "Saving energy spectrum for channel " + std::to_string(channels.front()) + ".";
        const size_t before = occurrences(spectraLog(), saving);
        EXPECT_TRUE(client_->send(packet(QUIT, masks(0, 0))));
        EXPECT_TRUE(waitFor([&] { return occurrences(spectraLog(), saving) > before; }, kExitWait)) << boardLog();
        if (held) {
            std::this_thread::sleep_for(*held);
            readers.clear();
        }
        auto reply = client_->receive(kExitWait);
        EXPECT_TRUE(reply && reply->status() == SUCCESS);
        client_.reset();
        return server_->waitExit(kExitWait);
    }

    // How long the quit's save of a channel's file took, from the server's
    // log (-1 when the log lacks its lines).
    int64_t savingTook(uint32_t channel) const {
        const std::string log = spectraLog();
        const std::string ch = std::to_string(channel);
        size_t began = log.rfind("Saving energy spectrum for channel " + ch + ".");
        if (began == std::string::npos)
            return -1;
        size_t ended = std::min(log.find("Channel " + ch + " energy spectrum saved to file.", began),
                                log.find("Error saving channel " + ch + " energy spectrum to file.", began));
        int64_t from = timeOfLine(log, began), to = timeOfLine(log, ended);
        return from < 0 || to < 0 ? -1 : to - from;
    }

    // A server on the first's working folder, after it has ended.
    void restart() {
        std::vector<std::string> options = GetParam().options;
        options.insert(options.end(), {"-p", std::to_string(port_)});
        first_ = std::move(server_);
        server_ = std::make_unique<ServerProcess>(
            options, std::map<std::string, std::string>{{"ZARNWORKINGDIR", first_->workDir().string()}});
        bool ready = server_->waitReady();
        std::cout << "[ measured ] " << GetParam().name << " restart: ";
        if (ready)
            std::cout << "serving\n";
        else
            std::cout << "exit " << server_->waitExit(kExitWait).value_or(-1) << ", " << server_->standardError();
        ASSERT_TRUE(ready) << server_->output() << server_->log("SRV_SpectraLog.txt");
        client_ = std::make_unique<Client>(port_);
        ASSERT_TRUE(client_->connected());
    }
    std::unique_ptr<ServerProcess> first_;
};

// An analysis script reads channel 0's file while the client quits after a
// run: the save waits for it, the quit ends cleanly, and every file holds
// the run.
TEST_P(SqliteFiles, AReaderOfASpectrumFileDelaysTheQuitsSave) {
    const BoardCase& board = GetParam();
    startServer();
    fs::path rawData = run("held.zrn");

    EXPECT_EQ(quitWhileHeld({0}, 1500ms), 0) << server_->output() << spectraLog();
    EXPECT_EQ(server_->standardError(), "");
    std::cout << "[ measured ] " << board.name << ": channel 0's save waited " << savingTook(0)
              << " ms for a reader holding its file 1500 ms\n";

    Recorded recorded = decodeRunFile(rawData, board.channels);
    for (uint32_t ch = 0; ch < board.channels; ch++) {
        StoredSpectrum stored = storedSpectrum(spectrumFile(ch), ch);
        ASSERT_TRUE(stored.found) << "channel " << ch;
        EXPECT_EQ(stored.histogrammed(), recorded.histogrammable[ch]) << "channel " << ch;
        EXPECT_EQ(stored.countsSum(), stored.entries) << "channel " << ch;
    }
}

// Readers hold every channel's file until the server has ended, past the
// time-out: each file is named as one that can't be written, the first is
// the exit code, and the files share the one wait, so that the board thread
// ends within its bound and the process says what it lost instead of giving
// its end up.
TEST_P(SqliteFiles, ReadersHoldingTheFilesPastTheTimeOutFailTheSaveNamed) {
    const BoardCase& board = GetParam();
    startServer();
    run("late.zrn");
    std::vector<uint32_t> channels;
    for (uint32_t ch = 0; ch < board.channels; ch++)
        channels.push_back(ch);

    EXPECT_EQ(quitWhileHeld(channels, std::nullopt), exitCodeOf(DATABASE)) << server_->output();
    std::cout << "[ measured ] " << board.name << ": channel 0's save gave up after " << savingTook(0)
              << " ms, the last channel's after " << savingTook(board.channels - 1) << " ms\n";
    // The wait is shared from just before the first file's line.
    EXPECT_GE(savingTook(0), kBusyTimeOut.count() - 50);
    std::vector<std::string> lines = linesOf(server_->standardError());
    ASSERT_EQ(lines.size(), board.channels) << server_->standardError();
    const std::string details = ". Details: " + (server_->logDir() / "SRV_SpectraLog.txt").string();
    for (uint32_t ch = 0; ch < board.channels; ch++) {
        std::string file = fs::relative(spectrumFile(ch), server_->workDir()).string();
        EXPECT_EQ(lines[ch], "MorvaneServer did not save a spectrum: spectrum file " + file +
                                 " cannot be written: database is locked (status -43)" + details);
    }
}

// A save of the server killed in the middle of its write of a spectrum file
// (or a power cut then) leaves the file with a journal beside it: the next
// start rolls the write back and loads every count of the last finished
// save, which is the run's.
TEST_P(SqliteFiles, AStartRollsBackASaveThatAKillCutOff) {
    const BoardCase& board = GetParam();
    startServer();
    fs::path rawData = run("cut.zrn");
    std::vector<Spectrum> saved;
    for (uint32_t ch = 0; ch < board.channels; ch++)
        saved.push_back(spectrum(ch));
    EXPECT_EQ(status(QUIT, masks(0, 0)), SUCCESS);
    ASSERT_EQ(server_->waitExit(kExitWait), 0) << server_->output();
    client_.reset();

    const uint32_t cut = board.channels - 1;
    ASSERT_NO_FATAL_FAILURE(killInTheMiddleOfAWrite(spectrumFile(cut), cut));
    fs::path journal = spectrumFile(cut).string() + "-journal";
    ASSERT_TRUE(fs::exists(journal) && fs::file_size(journal) > 0);

    Recorded recorded = decodeRunFile(rawData, board.channels);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_FALSE(fs::exists(journal));
    for (uint32_t ch = 0; ch < board.channels; ch++) {
        Spectrum kept = spectrum(ch);
        EXPECT_TRUE(kept == saved[ch]) << "channel " << ch << ": " << kept.entries << " entries, " << saved[ch].entries
                                       << " saved";
        EXPECT_EQ(kept.histogrammed(), recorded.histogrammable[ch]) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, SqliteFiles, ::testing::ValuesIn(pulseProcessingBoards()), caseName);

// ------------------------------------------------- configuration database

class ConfigurationReader : public SqliteFiles {
protected:
    fs::path database() const { return dataFolder() / "boardconfig.info"; }
    int64_t rowsOf(const std::string& save) {
        sqlite3* db = nullptr;
        sqlite3_stmt* query = nullptr;
        int64_t rows = -1;
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM Parameters JOIN Saves USING (saveid) WHERE savename = ?1", -1,
                               &query, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(query, 1, save.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            rows = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
        sqlite3_close(db);
        return rows;
    }
    // Command 31 under the name while a reader holds the database: from
    // before the command to the time given after the save began, or,
    // without a time, to the reply. Its status.
    int16_t saveWhileHeld(const std::string& name, std::optional<std::chrono::milliseconds> held) {
        Bytes save = masks(0x1, 0);
        Bytes field = fixedText(name, 48);
        save.insert(save.end(), field.begin(), field.end());
        auto reader = std::make_unique<HeldRead>(database());
        EXPECT_TRUE(client_->send(packet(SAVE_CONFIGURATION, save)));
        EXPECT_TRUE(
            waitFor([&] { return contains(configurationLog(), "Saving configuration '" + name + "'"); }, kExitWait));
        if (held) {
            std::this_thread::sleep_for(*held);
            reader.reset();
        }
        std::optional<Reply> reply = client_->receive(kExitWait);
        EXPECT_TRUE(reply);
        return reply ? reply->status() : INT16_MIN;
    }
    std::string configurationLog() const { return server_->log("SRV_ConfigurationManagementLog.txt"); }
};

// A save waits for a reader of the database and holds every parameter, as
// the start-up's "__default" does; under a reader that holds the database
// past the time-out it fails as a database that can't be written and leaves
// nothing of itself.
TEST_P(ConfigurationReader, AReaderOfTheDatabaseDelaysASave) {
    startServer();
    const int64_t parameters = rowsOf("__default");
    ASSERT_GT(parameters, 0);

    EXPECT_EQ(saveWhileHeld("while read", 1500ms), SUCCESS) << configurationLog();
    EXPECT_EQ(rowsOf("while read"), parameters);

    const auto began = Clock::now();
    EXPECT_EQ(saveWhileHeld("held too long", std::nullopt), DATABASE);
    std::cout << "[ measured ] " << GetParam().name << ": a save under a reader that never lets go answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
    EXPECT_GE(Clock::now() - began, kBusyTimeOut);
    EXPECT_EQ(rowsOf("held too long"), 0);
    EXPECT_TRUE(contains(configurationLog(), "database is locked")) << configurationLog();
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, ConfigurationReader, ::testing::ValuesIn(kBoards), caseName);

} // namespace
