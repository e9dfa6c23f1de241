// Folders the operator linked elsewhere: "Run" and the board's data folder
// of the working folder as symbolic links to another disk, made before the
// server starts or while it runs. The server serves on every simulated board
// it can open (the data folder's name differs by board), records, lists,
// replays and quits with every file in the link targets as they stand when
// each file is used, and none in the working folder; a link put below them
// while it runs is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <set>

#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int16_t INVALID_FILE_NAME = -30;
const int16_t FILE_NOT_FOUND = -28;

// A channel's spectrum as the server saved it in its spectrum file; false
// when the file holds no row of the channel.
bool savedSpectrum(const fs::path& file, uint32_t channel, Spectrum* saved) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT nentries, overflows, underflows, data FROM EnergySpectrum WHERE channel = ?1", -1,
                       &statement, nullptr);
    sqlite3_bind_int64(statement, 1, channel);
    bool found = statement != nullptr && sqlite3_step(statement) == SQLITE_ROW;
    if (found) {
        saved->entries = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
        saved->overflows = static_cast<uint32_t>(sqlite3_column_int64(statement, 1));
        saved->underflows = static_cast<uint32_t>(sqlite3_column_int64(statement, 2));
        const auto* data = static_cast<const uint32_t*>(sqlite3_column_blob(statement, 3));
        saved->counts.assign(data, data + sqlite3_column_bytes(statement, 3) / 4);
    }
    sqlite3_finalize(statement);
    return found;
}

// The names of the configurations saved in a configuration database.
std::set<std::string> savedConfigurations(const fs::path& file) {
    std::set<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT savename FROM Saves", -1, &statement, nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
            names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return names;
}

// A server whose working folder's "Run" and data folder lead to a disk
// beside it, and the run every test makes there.
class ServerFolders : public ServerOnBoard {
protected:
    void SetUp() override {
        work_ = temp_.path() / "work";
        disk_ = temp_.path() / "disk";
        outside_ = temp_.path() / "outside";
        for (const fs::path& folder : {work_, disk_, outside_})
            fs::create_directories(folder);
    }
    void start() { startServer({{"ZARNWORKINGDIR", work_.string()}}); }

    std::string dataFolder() const { return std::string(GetParam().model) + "_" + std::to_string(GetParam().serial); }
    bool spectra() const { return !GetParam().waveformsOnly; }
    std::set<std::string> listedRunFiles() {
        std::set<std::string> names;
        auto reply = client_->request(LIST_RUN_FILES);
        EXPECT_TRUE(reply && reply->status() == SUCCESS);
        for (uint32_t i = 0; reply && reply->status() == SUCCESS && i < getU32(reply->payload, 2); i++)
            names.insert(reinterpret_cast<const char*>(&reply->payload[6 + 200 * i]));
        return names;
    }
    bool everyChannelHas(uint64_t entries) {
        return waitFor(
            [&] {
                for (uint32_t ch = 0; ch < GetParam().channels; ch++)
                    if (spectrum(ch).histogrammed() < entries)
                        return false;
                return true;
            },
            60000ms);
    }

    // The recording a run file in the disk's runs folder names, there too.
    fs::path recordingOf(const std::string& runFile) {
        std::istringstream words(readFile(disk_ / "runs" / runFile));
        std::string boardName, rawFile;
        words >> boardName >> rawFile;
        EXPECT_EQ(boardName, dataFolder());
        EXPECT_EQ(rawFile.rfind("Run/", 0), 0u) << rawFile;
        const fs::path recording = disk_ / "runs" / rawFile.substr(std::min<size_t>(4, rawFile.size()));
        EXPECT_TRUE(fs::is_regular_file(recording)) << rawFile;
        return recording;
    }

    // A run on every channel, recorded into the run file named; channel 0
    // lists every event's time tag into its default list file, in the data
    // folder. Then the run file and its recording are in the disk's runs
    // folder, the recording holds what the client received, and the list
    // file what the recording lists. The spectra as the client received
    // them (none for a waveform firmware).
    std::vector<Spectrum> recordRun(const std::string& runFile) {
        const BoardCase& board = GetParam();
        std::vector<Spectrum> live;
        EXPECT_EQ(status(SET_RUN_FILE, runFileName(runFile)), SUCCESS) << server_->output();
        if (spectra()) {
            // Binary, the time tag alone (8 bytes an event), flushed every 1000 events.
            EXPECT_EQ(status(SET_LIST, listModeOn(0, 1, 1, 1000)), SUCCESS) << server_->log("SRV_ListLog.txt");
        }
        // (A waveform firmware's run is stopped at once: waveforms of every
        // event, recorded, are a heavy load for a sanitised server, and its
        // recording needs no more than its header here.)
        int16_t started = status(START, acquisitionRequest(allChannels()));
        EXPECT_EQ(started, SUCCESS) << boardLog() << server_->log("SRVAcquisitionControlLog.txt");
        if (started != SUCCESS)
            return live;
        if (spectra()) {
            EXPECT_TRUE(everyChannelHas(100)) << boardLog();
        }
        // The stop drains the board: on a loaded machine a waveform
        // firmware's takes seconds, longer than a plain command's answer is
        // awaited.
        EXPECT_TRUE(client_->send(packet(STOP, acquisitionRequest(allChannels()))));
        auto stop = client_->receive(60000ms);
        EXPECT_TRUE(stop && stop->status() == SUCCESS) << boardLog();

        const fs::path recording = recordingOf(runFile);
        if (!spectra() || !fs::is_regular_file(recording))
            return live;
        Recorded recorded = decodeRunFile(recording, board.channels);
        for (uint32_t ch = 0; ch < board.channels; ch++) {
            live.push_back(spectrum(ch));
            EXPECT_EQ(live[ch].histogrammed(), recorded.histogrammable[ch]) << "channel " << ch;
        }
        EXPECT_EQ(fs::file_size(disk_ / "data" / "ListData_ch00.dat"), 8 * recorded.listable[0]);
        return live;
    }

    // The quit saves every spectrum into the disk's data folder, as the
    // client last received it; the working folder holds the two links and
    // nothing else.
    void quitIntoTheDisk(const std::vector<Spectrum>& live) {
        EXPECT_EQ(status(QUIT, masks(0, 0)), SUCCESS);
        EXPECT_EQ(server_->waitExit(60000ms), 0) << server_->output();
        client_.reset();
        EXPECT_TRUE(fs::is_regular_file(disk_ / "data" / "boardconfig.info"));
        for (uint32_t ch = 0; ch < live.size(); ch++) {
            char file[32];
            std::snprintf(file, sizeof file, "spectrum_ch%02u.spe", ch);
            Spectrum saved;
            ASSERT_TRUE(savedSpectrum(disk_ / "data" / file, ch, &saved)) << file;
            EXPECT_EQ(saved.entries, live[ch].entries) << file;
            EXPECT_EQ(saved.overflows, live[ch].overflows) << file;
            EXPECT_EQ(saved.underflows, live[ch].underflows) << file;
            ASSERT_GE(saved.counts.size(), live[ch].counts.size()) << file;
            EXPECT_TRUE(std::equal(live[ch].counts.begin(), live[ch].counts.end(), saved.counts.begin())) << file;
        }
        std::set<std::string> inWork;
        for (const auto& entry : fs::directory_iterator(work_))
            inWork.insert(entry.path().filename().string());
        EXPECT_EQ(inWork, (std::set<std::string>{"Run", dataFolder()}));
        EXPECT_TRUE(fs::is_symlink(work_ / "Run") && fs::is_symlink(work_ / dataFolder()));
    }

    TempDir temp_;
    fs::path work_, disk_, outside_;
};

// Linked before the start.
class LinkedFolders : public ServerFolders {
protected:
    void SetUp() override {
        ServerFolders::SetUp();
        fs::create_directories(disk_ / "runs");
        fs::create_directories(disk_ / "data");
        fs::create_directory_symlink(disk_ / "runs", work_ / "Run");
        fs::create_directory_symlink(disk_ / "data", work_ / dataFolder());
        start();
    }
};

TEST_P(LinkedFolders, TheServerWorksInTheLinkTargets) {
    std::vector<Spectrum> live = recordRun("linked.zrn");
    if (HasFailure())
        return;

    // Listed and replayed: the live spectra are saved into the data folder's
    // target and the replay loads them back from there.
    EXPECT_EQ(listedRunFiles(), std::set<std::string>{"linked.zrn"});
    ASSERT_EQ(status(LOAD_RUN_FILE, fixedText("linked.zrn", 200)), SUCCESS) << server_->log("SRV_CommonLog.txt");
    for (uint32_t ch = 0; ch < live.size(); ch++)
        EXPECT_TRUE(spectrum(ch) == live[ch]) << "channel " << ch;

    // A link put below the data folder's target while the server runs is
    // refused.
    fs::create_directory_symlink(outside_, disk_ / "data" / "away");
    Bytes set = spectrumRequest(0x100, 0);
    Bytes name = fixedText(dataFolder() + "/away/ch0.spe", 401);
    set.insert(set.end(), name.begin(), name.end());
    EXPECT_EQ(status(SET_SPECTRUM, set), INVALID_FILE_NAME);

    // "Run" pointed elsewhere while the server runs is the operator's: it is
    // followed there, and back.
    std::ofstream(outside_ / "elsewhere.zrn") << dataFolder() << " Run/none.dat\n";
    fs::remove(work_ / "Run");
    fs::create_directory_symlink(outside_, work_ / "Run");
    EXPECT_EQ(listedRunFiles(), std::set<std::string>{"elsewhere.zrn"});
    EXPECT_EQ(status(LOAD_RUN_FILE, fixedText("linked.zrn", 200)), FILE_NOT_FOUND);
    fs::remove(work_ / "Run");
    fs::create_directory_symlink(disk_ / "runs", work_ / "Run");
    EXPECT_EQ(listedRunFiles(), std::set<std::string>{"linked.zrn"});

    quitIntoTheDisk(live);
    std::set<std::string> inOutside;
    for (const auto& entry : fs::directory_iterator(outside_))
        inOutside.insert(entry.path().filename().string());
    EXPECT_EQ(inOutside, std::set<std::string>{"elsewhere.zrn"});
}

// A replay whose board is another one than the live board's: the data
// folder of the recorded board, linked to the disk, is the server's too. The
// replay's spectra are loaded from and saved into the link's target.
TEST_P(LinkedFolders, AReplayedBoardsDataFolderIsFollowedToo) {
    const BoardCase& board = GetParam();
    recordRun("live.zrn");
    if (HasFailure())
        return;

    // The recording made another board's: its serial number changed.
    const uint32_t otherSerial = board.serial + 1000;
    const std::string otherFolder = std::string(board.model) + "_" + std::to_string(otherSerial);
    std::string recording = readFile(recordingOf("live.zrn"));
    size_t descriptor = recording.find(std::string(board.model) + '\0');
    ASSERT_NE(descriptor, std::string::npos);
    recording.replace(descriptor + offsetof(c_BoardDescriptor_t, SerialNumber), sizeof otherSerial,
                      reinterpret_cast<const char*>(&otherSerial), sizeof otherSerial);
    std::ofstream(disk_ / "runs" / "other.dat", std::ios::binary) << recording;
    std::ofstream(disk_ / "runs" / "other.zrn") << otherFolder << " Run/other.dat\n";
    fs::create_directories(disk_ / "other");
    fs::create_directory_symlink(disk_ / "other", work_ / otherFolder);

    ASSERT_EQ(status(LOAD_RUN_FILE, fixedText("other.zrn", 200)), SUCCESS)
        << server_->log("SRVAcquisitionControlLog.txt") << server_->log("SRV_SpectraLog.txt");
    if (spectra()) {
        // The whole recording replayed: the spectra count what it holds.
        Recorded recorded = decodeRunFile(disk_ / "runs" / "other.dat", board.channels);
        for (uint32_t ch = 0; ch < board.channels; ch++)
            ASSERT_EQ(status(CLEAR_SPECTRUM, clearSpectrumRequest(ch)), SUCCESS);
        ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        EXPECT_TRUE(waitFor(
            [&] {
                for (uint32_t ch = 0; ch < board.channels; ch++)
                    if (spectrum(ch).histogrammed() != recorded.histogrammable[ch])
                        return false;
                return true;
            },
            60000ms))
            << boardLog();
        ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    }
    std::vector<Spectrum> replayed;
    for (uint32_t ch = 0; spectra() && ch < board.channels; ch++)
        replayed.push_back(spectrum(ch));
    EXPECT_EQ(status(QUIT, masks(0, 0)), SUCCESS);
    EXPECT_EQ(server_->waitExit(60000ms), 0) << server_->output();
    client_.reset();
    for (uint32_t ch = 0; ch < replayed.size(); ch++) {
        char file[32];
        std::snprintf(file, sizeof file, "spectrum_ch%02u.spe", ch);
        Spectrum saved;
        ASSERT_TRUE(savedSpectrum(disk_ / "other" / file, ch, &saved)) << file;
        EXPECT_EQ(saved.histogrammed(), replayed[ch].histogrammed()) << file;
    }
    EXPECT_TRUE(fs::is_symlink(work_ / otherFolder));
}

// Moved while the server runs: the operator moves the content of "Run" and
// of the board's data folder to another disk and leaves a link in each
// place. The next run, the saves and the quit land in the new targets.
class RelinkedFolders : public ServerFolders {
protected:
    void SetUp() override {
        ServerFolders::SetUp();
        start();
    }

    // The folder's content moved into target, and the folder replaced by a
    // link to it: nothing of the old folder is left.
    void moveOnto(const fs::path& folder, const fs::path& target) {
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(folder))
            fs::rename(entry.path(), target / entry.path().filename());
        fs::remove(folder);
        fs::create_directory_symlink(target, folder);
    }
};

TEST_P(RelinkedFolders, TheNextRunAndTheQuitLandInTheNewTargets) {
    ASSERT_TRUE(fs::is_directory(work_ / "Run") && fs::is_directory(work_ / dataFolder()));
    EXPECT_EQ(listedRunFiles(), std::set<std::string>{});
    moveOnto(work_ / "Run", disk_ / "runs");
    moveOnto(work_ / dataFolder(), disk_ / "data");

    std::vector<Spectrum> live = recordRun("relinked.zrn");
    EXPECT_EQ(listedRunFiles(), std::set<std::string>{"relinked.zrn"});
    Bytes save = masks(1, 0);
    Bytes name = fixedText("relinked", 48);
    save.insert(save.end(), name.begin(), name.end());
    EXPECT_EQ(status(SAVE_CONFIGURATION, save), SUCCESS) << server_->log("SRV_ConfigurationManagementLog.txt");
    EXPECT_EQ(savedConfigurations(disk_ / "data" / "boardconfig.info").count("relinked"), 1u);

    quitIntoTheDisk(live);
    EXPECT_EQ(server_->log("SRV_SpectraLog.txt").find("leads outside"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, LinkedFolders, ::testing::ValuesIn(kBoards), caseName);
INSTANTIATE_TEST_SUITE_P(SimulatedBoards, RelinkedFolders, ::testing::ValuesIn(kBoards), caseName);

} // namespace
