// The spectrum commands over TCP against the server process on the simulated
// board: the spectrum files survive a quit and a new start, command 29 clears
// a spectrum, and malformed or unknown requests are answered with their
// status only.
#include <sqlite3.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "../server/ServerTestSupport.h"
#include "../support/ShippedBoards.h"

using namespace srvtest;
using namespace std::chrono_literals;

namespace {

using namespace srvtest::command;
const int16_t SUCCESS = 0;
const int16_t DESERIALIZE = -6;
const int16_t INVALID_PARAMETER = -10;
const int16_t UNSUPPORTED = -33;
const int16_t INVALID_FILE_NAME = -30;

const testsup::SimProfile& BOARD = testsup::serverDefaultBoard();
const uint32_t CHANNELS = BOARD.info.Channels;
const uint32_t BINS = 16384; // its default bin count
const std::string DATA_FOLDER = testsup::boardFolderOf(BOARD);

// Writes a count, then each value as its 32-bit pattern, so -1 goes out as 0xFFFFFFFF and the
// server sees a negative channel.
void putI32Array(Bytes& b, const std::vector<int32_t>& values) {
    putU32(b, static_cast<uint32_t>(values.size()));
    for (int32_t v : values)
        putU32(b, static_cast<uint32_t>(v));
}

// Always writes exactly `size` bytes: a shorter text is padded with zeros and a longer one is cut
// off. For example, "Co-60 source" gives 12 characters and 88 zeros.
void putText(Bytes& b, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; i++)
        b.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// The low word comes first: 5000000000 is read as low word 705032704 and high word 1.
uint64_t getU64(const Bytes& b, size_t at) {
    return static_cast<uint64_t>(getU32(b, at)) | (static_cast<uint64_t>(getU32(b, at + 4)) << 32);
}

// When no NUL falls within `size` bytes, find gives npos and the whole slice is kept.
std::string getText(const Bytes& b, size_t at, size_t size) {
    std::string text(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
    return text.substr(0, text.find('\0'));
}

// The case labels in BadRequests show the layout: the third element is the spectrum index (only 0
// accepted) and the fourth the type (9 accepted, 10 refused as MCS).
std::vector<int32_t> spectrumPath(int32_t channel) { return {channel, 2, 0, 9}; }

// A request for the get and set spectrum commands is a 64-bit data mask followed by the path.
Bytes dataRequest(uint64_t mask, const std::vector<int32_t>& path) {
    Bytes b;
    putU64(b, mask);
    putI32Array(b, path);
    return b;
}

// Used for the clear command, which the server refuses with UNSUPPORTED when either mask is
// nonzero.
Bytes maskRequest(uint64_t in, uint64_t out, const std::vector<int32_t>& path) {
    Bytes b = masks(in, out);
    putI32Array(b, path);
    return b;
}

// What command 27 returns for the counts, the counters and the texts.
struct Spectrum {
    std::vector<uint32_t> counts;
    uint64_t realTime = 0, liveTime = 0, deadTime = 0, entries = 0;
    uint32_t overflows = 0, underflows = 0, roiCount = 0, period = 0;
    std::string filePath, label;
};

std::optional<Spectrum> getSpectrum(Client& client, int32_t channel) {
    // The data mask 0x3FFF with bit 0x400 cleared is 0x3BFF; the fields below are read back in
    // that order at fixed offsets, so a layout change shows up as the size check failing.
    auto reply = client.request(GET_SPECTRUM, dataRequest(0x3FFF & ~0x400ull, spectrumPath(channel)));
    if (!reply || reply->status() != SUCCESS)
        return std::nullopt;
    const Bytes& p = reply->payload;
    Spectrum s;
    // Fields begin at offset 2 of the payload, as in entriesOf; the 16384 counts take 65536 bytes,
    // so `at` reaches 65538 before the counters.
    size_t at = 2;
    for (uint32_t i = 0; i < BINS; i++, at += 4)
        s.counts.push_back(getU32(p, at));
    s.realTime = getU64(p, at);
    s.liveTime = getU64(p, at + 8);
    s.deadTime = getU64(p, at + 16);
    s.overflows = getU32(p, at + 24);
    s.underflows = getU32(p, at + 28);
    s.entries = getU64(p, at + 32);
    s.roiCount = getU32(p, at + 40);
    // The file path is a fixed 401-byte text and the label a fixed 100-byte one; getText cuts each
    // at its first NUL.
    s.filePath = getText(p, at + 44, 401);
    s.period = getU32(p, at + 445);
    s.label = getText(p, at + 449, 100);
    // The two 20-byte texts that data bits 0x3000 return end the reply and are skipped: 2 + 65536
    // + 589 gives an expected size of 66127 bytes.
    at += 449 + 100 + 20 + 20;
    // Any extra or missing byte makes the whole read fail, not just the trailing fields.
    if (p.size() != at)
        return std::nullopt;
    return s;
}

// Its assertions end only this helper on failure, not the calling test; the test goes on with
// whatever server state was left.
void quit(ServerProcess& server, uint16_t port) {
    Client client(port);
    auto reply = client.request(QUIT, masks(0, 0));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), SUCCESS);
    // A clean quit must exit with code 0 within 20 s.
    ASSERT_EQ(server.waitExit(20000ms), 0);
}

// A row of a spectrum file rewritten by hand: bin (channel + 1) * 10 holds
// 1000 + channel, and the counters follow the channel number.
void storeKnownSpectrum(const fs::path& file, uint32_t channel) {
    // The blob holds 32768 four-byte counts; only one bin is nonzero, so a sum over the read-back
    // counts equals that bin.
    std::vector<uint32_t> counts(32768, 0);
    counts[(channel + 1) * 10] = 1000 + channel;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE EnergySpectrum SET data = ?1, nentries = ?2, realtime_ns = ?3, "
                                 "deadtime_ns = ?4, overflows = ?5, underflows = ?6, roinentries = ?7, roil = 5, "
                                 "roih = 500 WHERE channel = ?8",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the counts before the vector goes away.
    sqlite3_bind_blob(statement, 1, counts.data(), static_cast<int>(counts.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, 1000 + channel);
    sqlite3_bind_int64(statement, 3, 5000000000ll + channel);
    sqlite3_bind_int64(statement, 4, 7000 + channel);
    sqlite3_bind_int(statement, 5, 30 + static_cast<int>(channel));
    sqlite3_bind_int(statement, 6, 40 + static_cast<int>(channel));
    sqlite3_bind_int64(statement, 7, 1000 + channel);
    sqlite3_bind_int(statement, 8, static_cast<int>(channel));
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    // Exactly one changed row proves the file already held this channel's row, which the previous
    // server's quit must have written.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

class SpectrumServer : public ::testing::Test {
protected:
    // A server on the shared working folder, so that a new start finds the
    // files of the previous one.
    std::unique_ptr<ServerProcess> start() {
        // Each start takes a new free port but keeps work_, so the files of an earlier run are
        // found again.
        port_ = freePort();
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-p", std::to_string(port_)},
            std::map<std::string, std::string>{{"ZARNWORKINGDIR", work_.path().string()}});
        // An EXPECT rather than an ASSERT, so the server is still returned; both logs are printed
        // only when it did not get ready.
        EXPECT_TRUE(server->waitReady()) << server->log() << server->log("SRV_SpectraLog.txt");
        return server;
    }
    fs::path spectrumFile(uint32_t channel) const {
        char name[32];
        // Channel 3 gives "spectrum_ch03.spe"; the file lies under the board's data folder inside
        // the working folder.
        std::snprintf(name, sizeof name, "spectrum_ch%02u.spe", channel);
        return work_.path() / DATA_FOLDER / name;
    }

    TempDir work_;
    uint16_t port_ = 0;
};

TEST_F(SpectrumServer, SpectraComeBackFromTheirFilesAfterAQuitAndClearingSticks) {
    auto first = start();
    {
        Client client(port_);
        auto s = getSpectrum(client, 0);
        ASSERT_TRUE(s);
        // A fresh working folder starts with empty spectra and the defaults checked below.
        EXPECT_EQ(s->entries, 0u);
        // Relative to the working folder, as every path of the server.
        EXPECT_EQ(s->filePath, std::string(DATA_FOLDER) + "/spectrum_ch00.spe");
        EXPECT_EQ(s->label, "Not set");
        EXPECT_EQ(s->period, 5000u);
        EXPECT_EQ(s->roiCount, 1u);
    }
    quit(*first, port_);
    // The first quit must have written a file for every channel before the rows are rewritten by
    // hand.
    for (uint32_t ch = 0; ch < CHANNELS; ch++) {
        ASSERT_TRUE(fs::exists(spectrumFile(ch))) << ch;
        storeKnownSpectrum(spectrumFile(ch), ch);
    }

    auto second = start();
    {
        Client client(port_);
        for (uint32_t ch = 0; ch < CHANNELS; ch++) {
            SCOPED_TRACE(ch);
            auto s = getSpectrum(client, static_cast<int32_t>(ch));
            ASSERT_TRUE(s);
            // Bin (ch + 1) * 10 holds 1000 + ch; for channel 3 that is bin 40 holding 1003.
            EXPECT_EQ(s->counts[(ch + 1) * 10], 1000 + ch);
            uint64_t sum = 0;
            for (uint32_t c : s->counts)
                sum += c;
            // The sum proves that no other bin of the 16384 returned holds anything.
            EXPECT_EQ(sum, 1000 + ch);
            EXPECT_EQ(s->entries, 1000 + ch);
            EXPECT_EQ(s->realTime, 5000000000ull + ch);
            EXPECT_EQ(s->deadTime, 7000 + ch);
            EXPECT_EQ(s->overflows, 30 + ch);
            EXPECT_EQ(s->underflows, 40 + ch);
            // The path extends the spectrum path with ROI index 0 and element 11; data bit 1
            // returns the ROI entries at offset 2, matching the roinentries stored above.
            auto roi = client.request(GET_ROI, dataRequest(1, {static_cast<int32_t>(ch), 2, 0, 9, 0, 11}));
            ASSERT_TRUE(roi);
            ASSERT_EQ(roi->status(), SUCCESS);
            EXPECT_EQ(getU64(roi->payload, 2), 1000 + ch);
        }
        // Properties change without touching the counts.
        Bytes set = dataRequest(0x200 | 0x800, spectrumPath(3));
        // Data bit 0x200 carries a 32-bit period and bit 0x800 a 100-byte label, in that order
        // after the path.
        putU32(set, 2500);
        putText(set, "Co-60 source", 100);
        auto reply = client.request(SET_SPECTRUM, set);
        ASSERT_TRUE(reply);
        // A size of 10 is the reply that carries only its status, the same size as every refusal
        // in BadRequests.
        EXPECT_EQ(reply->size, 10u);
        EXPECT_EQ(reply->status(), SUCCESS);
        auto s = getSpectrum(client, 3);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->period, 2500u);
        EXPECT_EQ(s->label, "Co-60 source");
        EXPECT_EQ(s->entries, 1003u);

        // Channel 0 is cleared with both masks zero, the only masks the clear command accepts.
        reply = client.request(CLEAR_SPECTRUM, maskRequest(0, 0, spectrumPath(0)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), SUCCESS);
        s = getSpectrum(client, 0);
        ASSERT_TRUE(s);
        // A sum that is 0 requires every one of the five counters to be 0.
        EXPECT_EQ(s->entries + s->realTime + s->deadTime + s->overflows + s->underflows, 0u);
        EXPECT_EQ(s->counts[10], 0u);
    }
    quit(*second, port_);

    // The third start shows what the second quit saved: the clear and the counts persist.
    auto third = start();
    {
        Client client(port_);
        auto cleared = getSpectrum(client, 0);
        ASSERT_TRUE(cleared);
        EXPECT_EQ(cleared->entries, 0u);
        EXPECT_EQ(cleared->counts[10], 0u);
        auto kept = getSpectrum(client, 3);
        ASSERT_TRUE(kept);
        // Bin 40 of channel 3 is the bin storeKnownSpectrum filled.
        EXPECT_EQ(kept->counts[40], 1003u);
        // The label set in the second run does not come back after a new start, and neither does
        // its default get overwritten.
        EXPECT_EQ(kept->label, "Not set");
    }
    quit(*third, port_);
}

// Asks only for data bit 0x40, the 64-bit entry count at offset 2; UINT64_MAX marks a failed
// request, so waitFor loops on `>= LIMIT` do not stop on errors.
uint64_t entriesOf(Client& client, int32_t channel) {
    auto reply = client.request(GET_SPECTRUM, dataRequest(0x40, spectrumPath(channel)));
    return reply && reply->status() == SUCCESS ? getU64(reply->payload, 2) : UINT64_MAX;
}

// An acquisition of the simulated board fills the spectra; a total-counts
// limit on channel 0 stops the whole board (it is not the register-level
// device) at exactly that count, and the spectra survive a new start.
TEST_F(SpectrumServer, ATotalCountsLimitEndsTheRunAtItsCount) {
    const uint32_t LIMIT = 300;
    auto server = start();
    {
        Client client(port_);
        // The element 1067 of the path is the code named in the trailing comment; the value
        // follows as a double.
        Bytes set = dataRequest(0x1, {0, 2, 1067, 7}); // PARAM_CH_STOP_MODE_TOTAL_COUNTS
        double limit = LIMIT;
        uint64_t bits = 0;
        // The double's bit pattern is copied with memcpy rather than through a cast, so 300.0 goes
        // out as its 64-bit IEEE form.
        std::memcpy(&bits, &limit, sizeof bits);
        putU64(set, bits);
        auto reply = client.request(SET_PARAMETER, set);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), SUCCESS);

        Bytes startAll = masks(0, 0);
        // A channel bit mask follows the masks: 0xFF asks for channels 0 to 7.
        putU32(startAll, 0xFF);
        reply = client.request(START, startAll);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), SUCCESS) << server->log("SRVAcquisitionControlLog.txt");

        // The run ends once channel 0 has reached the limit, or after 20 s, when the board thread
        // log is printed.
        EXPECT_TRUE(waitFor([&] { return entriesOf(client, 0) >= LIMIT; }, 20000ms))
            << server->log("SRVBoardThreadLog.txt");
        std::this_thread::sleep_for(500ms); // the board has stopped: nothing more comes
        // After a pause in which nothing more arrives, channel 0 must hold exactly the limit, not
        // more.
        EXPECT_EQ(entriesOf(client, 0), LIMIT);
        // Channel 1 has no limit of its own; that it stops growing proves the whole board stopped.
        uint64_t other = entriesOf(client, 1);
        EXPECT_GT(other, 0u);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(entriesOf(client, 1), other);

        auto s = getSpectrum(client, 0);
        ASSERT_TRUE(s);
        uint64_t sum = 0;
        for (uint32_t c : s->counts)
            sum += c;
        EXPECT_EQ(sum, LIMIT);
        EXPECT_GT(s->realTime, 0u);
        // Live time plus dead time must add up exactly to real time.
        EXPECT_EQ(s->liveTime + s->deadTime, s->realTime);
        // Data bits 0x3000 return two 20-byte texts, the start and stop stamps, at offsets 2 and
        // 22.
        auto times = client.request(GET_SPECTRUM, dataRequest(0x3000, spectrumPath(0)));
        ASSERT_TRUE(times);
        ASSERT_EQ(times->status(), SUCCESS);
        std::string started = getText(times->payload, 2, 20);
        std::string stopped = getText(times->payload, 22, 20);
        // Each stamp is 19 characters with 'T' at index 10; because both share that layout, the
        // string comparison below orders them in time.
        EXPECT_EQ(started.size(), 19u);
        EXPECT_EQ(started[10], 'T');
        EXPECT_EQ(stopped.size(), 19u);
        EXPECT_LE(started, stopped);
    }
    std::string log = server->log("SRVBoardThreadLog.txt");
    EXPECT_NE(log.find("Stop criteria for mode '2' met! Stop value = '300'"), std::string::npos);
    quit(*server, port_);

    // After a restart the spectrum is loaded from its file with the same 300 entries.
    auto again = start();
    Client client(port_);
    EXPECT_EQ(entriesOf(client, 0), LIMIT);
    quit(*again, port_);
}

TEST_F(SpectrumServer, BadRequestsGetTheirStatusAndNothingElse) {
    auto server = start();
    Client client(port_);
    // Data bit 0x200 promises a 32-bit period, but the request ends after the path.
    Bytes shortSet = dataRequest(0x200, spectrumPath(0)); // the period is missing
    // A mask with no path at all.
    Bytes noPath;
    putU64(noPath, 0x40);
    // Fourteen path elements are refused at deserialization, while paths of four and six are
    // accepted.
    Bytes longPath = dataRequest(0x40, {0, 2, 0, 9, 0, 2, 0, 9, 0, 2, 0, 9, 0, 2});
    struct Case {
        const char* what;
        uint16_t command;
        Bytes request;
        int16_t status;
    } cases[] = {
        {"get, unknown data bit", GET_SPECTRUM, dataRequest(0x4000, spectrumPath(0)), UNSUPPORTED},
        {"get, channel out of range", GET_SPECTRUM, dataRequest(0x40, spectrumPath(CHANNELS)), INVALID_PARAMETER},
        {"get, negative channel", GET_SPECTRUM, dataRequest(0x40, spectrumPath(-1)), INVALID_PARAMETER},
        {"get, lone index", GET_SPECTRUM, dataRequest(0x40, {0}), INVALID_PARAMETER},
        {"get, MCS type", GET_SPECTRUM, dataRequest(0x40, {0, 2, 0, 10}), INVALID_PARAMETER},
        {"get, spectrum 1", GET_SPECTRUM, dataRequest(0x40, {0, 2, 1, 9}), INVALID_PARAMETER},
        {"get, path too long", GET_SPECTRUM, longPath, DESERIALIZE},
        {"get, no path", GET_SPECTRUM, noPath, DESERIALIZE},
        {"set, counts bit", SET_SPECTRUM, dataRequest(0x1, spectrumPath(0)), UNSUPPORTED},
        {"set, field missing", SET_SPECTRUM, shortSet, DESERIALIZE},
        {"clear, input mask", CLEAR_SPECTRUM, maskRequest(0x1, 0, spectrumPath(0)), UNSUPPORTED},
        {"clear, output mask", CLEAR_SPECTRUM, maskRequest(0, 0x1, spectrumPath(0)), UNSUPPORTED},
        {"clear, bad channel", CLEAR_SPECTRUM, maskRequest(0, 0, spectrumPath(99)), INVALID_PARAMETER},
        {"ROI 1", GET_ROI, dataRequest(1, {0, 2, 0, 9, 1, 11}), INVALID_PARAMETER},
        {"ROI, unknown bit", GET_ROI, dataRequest(3, {0, 2, 0, 9, 0, 11}), UNSUPPORTED},
        {"ROI, empty payload", GET_ROI, Bytes{}, DESERIALIZE},
    };
    // Every bad request must be answered with the same command, a status-only reply of 10 bytes,
    // and the expected status, and the connection must stay usable for the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = client.request(c.command, c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, c.command);
        EXPECT_EQ(reply->size, 10u);
        EXPECT_EQ(reply->status(), c.status);
    }
    std::string log = server->log("SRV_SpectraLog.txt");
    EXPECT_NE(log.find("Invalid channel index '-1'."), std::string::npos);
    EXPECT_NE(log.find("Invalid ROI index '1'."), std::string::npos);
    EXPECT_NE(log.find("Unsupported dataMask 0x4000 (0x4000 unknown)"), std::string::npos);
    EXPECT_NE(log.find("Unsupported cmdMaskOut 0x1 (0x1 unknown)"), std::string::npos);

    // The bins returned follow the bin count.
    auto reply = client.request(GET_SPECTRUM, dataRequest(0x1, spectrumPath(1)));
    ASSERT_TRUE(reply);
    // Data bit 0x1 alone returns the counts: 2 + 4 * 16384 = 65538 bytes.
    EXPECT_EQ(reply->payload.size(), 2u + 4u * BINS);
    quit(*server, port_);
}

// ------------------------------------------------ files that go wrong

struct SpectrumBoard {
    std::string name;
    std::vector<std::string> options;
    std::string dataFolder;
    uint32_t channels;
};
// Lets gtest print a parameter as its board name instead of its bytes.
void PrintTo(const SpectrumBoard& board, std::ostream* out) { *out << board.name; }

// The default board, and the register-level device (another family, another
// folder, two channels), as their profiles give them.
std::vector<SpectrumBoard> spectrumBoards() {
    std::vector<SpectrumBoard> boards;
    // gtest test names allow only letters, digits and underscores, so each '-' in a profile name
    // becomes '_'.
    auto add = [&](const testsup::SimProfile& p, std::vector<std::string> options) {
        std::string name = p.name;
        std::replace(name.begin(), name.end(), '-', '_');
        boards.push_back({name, options, testsup::boardFolderOf(p), p.info.Channels});
    };
    // The default board needs no extra server options; each profile marked noConnection adds the
    // options its server needs.
    add(testsup::serverDefaultBoard(), {});
    for (const testsup::SimProfile& p : testsup::shippedProfiles().boards)
        if (p.noConnection)
            add(p, testsup::serverOptions(p));
    return boards;
}

std::string boardName(const testing::TestParamInfo<SpectrumBoard>& info) { return info.param.name; }

// The blob is bound to ?1 only when non-empty, so an empty blob leaves ?1 as NULL; sqlite3_open
// creates the file when it is missing.
void execSql(const fs::path& file, const std::string& sql, const Bytes& blob = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (!blob.empty())
        sqlite3_bind_blob(statement, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// A spectrum file with the row of one channel.
void writeSpectrumFile(const fs::path& file, uint32_t channel) {
    execSql(file, "CREATE TABLE EnergySpectrum(channel INT PRIMARY KEY NOT NULL, timestamp DATETIME DEFAULT "
                  "CURRENT_TIMESTAMP, nbins INT, lld INT, uld INT, roil INT, roih INT, roinentries BIGINT, nentries "
                  "BIGINT, realtime_ns BIGINT, deadtime_ns BIGINT, overflows INT, underflows INT, data BLOB)");
    // 131072 bytes of counts with one nonzero byte; the row states 1024 bins and 7 entries.
    Bytes counts(131072, 0);
    counts[40] = 7;
    execSql(file,
            "INSERT INTO EnergySpectrum VALUES (" + std::to_string(channel) +
                ", CURRENT_TIMESTAMP, 1024, 0, 1000, 0, 1000, 7, 7, 100, 0, 0, 0, ?1)",
            counts);
}

// The entries that a channel's spectrum file holds (-1 when unreadable).
int64_t storedEntries(const fs::path& file, uint32_t channel) {
    sqlite3* db = nullptr;
    int64_t entries = -1;
    sqlite3_stmt* statement = nullptr;
    // Opened read-only, so a missing file is not created; a missing file, table or row leaves
    // entries at -1.
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT nentries FROM EnergySpectrum WHERE channel = ?1", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_bind_int(statement, 1, static_cast<int>(channel)) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        entries = sqlite3_column_int64(statement, 0);
    // Each call is needed even after a failed open, and SQLite accepts a null statement or handle
    // in each of them.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return entries;
}

// An empty file path would leave the spectrum nowhere to be saved: command
// 28 refuses it as it refuses a path outside the server's folders, and the
// quit saves the counts into the file the spectrum had.
TEST_F(SpectrumServer, AnEmptyFilePathIsRefusedAndTheQuitStillSavesTheSpectrum) {
    auto server = start();
    uint64_t entries = 0;
    {
        Client client(port_);
        Bytes channel0 = masks(0, 0);
        putU32(channel0, 0x1);
        // The channel mask 0x1 starts channel 0 only.
        ASSERT_EQ(client.request(START, channel0)->status(), SUCCESS);
        EXPECT_TRUE(waitFor([&] { return entriesOf(client, 0) >= 100; }, 20000ms))
            << server->log("SRVBoardThreadLog.txt");
        ASSERT_EQ(client.request(STOP, channel0)->status(), SUCCESS);
        entries = entriesOf(client, 0);
        ASSERT_GT(entries, 0u);

        // Data bit 0x100 carries the 401-byte file path and 0x800 the label; the path is all
        // zeros.
        Bytes empty = dataRequest(0x100 | 0x800, spectrumPath(0));
        putText(empty, "", 401);
        putText(empty, "kept", 100);
        auto reply = client.request(SET_SPECTRUM, empty);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size, 10u);
        // The whole request is refused: the label sent with it is not applied either.
        EXPECT_EQ(reply->status(), INVALID_FILE_NAME);
        auto s = getSpectrum(client, 0);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->filePath, std::string(DATA_FOLDER) + "/spectrum_ch00.spe");
        EXPECT_EQ(s->label, "Not set"); // a refused request sets none of its fields
    }
    EXPECT_NE(server->log("SRV_SpectraLog.txt").find("Spectrum file '' names no file: refused."), std::string::npos);
    quit(*server, port_);
    // The quit saves the counts into the original file, so the stored entries equal those read
    // before the quit.
    EXPECT_EQ(storedEntries(spectrumFile(0), 0), static_cast<int64_t>(entries));
}

class SpectrumFiles : public ::testing::TestWithParam<SpectrumBoard> {
protected:
    // Does not wait for readiness, because some cases expect the start-up to fail; options from
    // the board come before the port.
    std::unique_ptr<ServerProcess> launch(const fs::path& work) {
        port_ = freePort();
        std::vector<std::string> options = GetParam().options;
        options.insert(options.end(), {"-p", std::to_string(port_)});
        return std::make_unique<ServerProcess>(options,
                                               std::map<std::string, std::string>{{"ZARNWORKINGDIR", work.string()}});
    }
    uint16_t port_ = 0;
};

// A spectrum file that can't be loaded ends the start-up (exit code -43):
// the one line on the terminal names the file and what is wrong with it, and
// points at the log that says so too; the file is left byte for byte. An
// empty file is no damage: it holds nothing, and the start-up writes it anew.
TEST_P(SpectrumFiles, ADamagedFileEndsTheStartUpNamedAndUntouched) {
    // The data folder is relative to the working folder, as in the messages checked below.
    const std::string relative = GetParam().dataFolder + "/spectrum_ch01.spe";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string reason; // empty: no damage, the server starts
    } cases[] = {
        {"not a database", [](const fs::path& f) { std::ofstream(f, std::ios::binary) << std::string(4096, 'x'); },
         "is not a database"},
        {"truncated",
         [](const fs::path& f) {
             writeSpectrumFile(f, 1);
             // Halving the size cuts the database in the middle of its pages.
             fs::resize_file(f, fs::file_size(f) / 2);
         },
         "is damaged: database disk image is malformed"},
        {"no spectrum table", [](const fs::path& f) { execSql(f, "CREATE TABLE Other(a INT)"); },
         "cannot be read: no such table: EnergySpectrum"},
        {"another channel's file", [](const fs::path& f) { writeSpectrumFile(f, 0); },
         "holds no spectrum of channel 1"},
        {"zero-length", [](const fs::path& f) { std::ofstream(f, std::ios::binary); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        // Each case gets its own working folder, so the damage of one case cannot reach the next.
        fs::create_directories(work.path() / GetParam().dataFolder);
        const fs::path file = work.path() / relative;
        c.damage(file);
        // A snapshot of the bytes is taken before the launch, to prove afterwards that a failed
        // start leaves the file as it was.
        const std::string before = readFile(file);
        auto server = launch(work.path());
        // The zero-length case must start, quit cleanly and leave a row with 0 entries in the
        // rewritten file.
        if (c.reason.empty()) {
            ASSERT_TRUE(server->waitReady()) << server->output();
            Client client(port_);
            ASSERT_EQ(client.request(QUIT, masks(0, 0))->status(), SUCCESS);
            EXPECT_EQ(server->waitExit(20000ms), 0);
            EXPECT_EQ(storedEntries(file, 1), 0);
            continue;
        }
        // The start-up must end on its own with the exit code derived from status -43.
        EXPECT_EQ(server->waitExit(60000ms), exitCodeOf(-43));
        std::vector<std::string> lines = linesOf(server->standardError());
        // Exactly one line on stderr; the full output is shown when that fails.
        ASSERT_EQ(lines.size(), 1u) << server->output();
        EXPECT_EQ(lines[0], "MorvaneServer did not start: spectrum file " + relative + " " + c.reason +
                                " (status -43). Details: " + (server->logDir() / "SRV_SpectraLog.txt").string());
        EXPECT_NE(server->log("SRV_SpectraLog.txt")
                      .find("Spectrum file " + relative + " " + c.reason + ": the start-up ends."),
                  std::string::npos)
            << server->log("SRV_SpectraLog.txt");
        // The file must be byte for byte the same as before.
        EXPECT_TRUE(readFile(file) == before) << "the file was changed";
    }
}

// A spectrum file that can't be written at the quit is named on stderr, one
// line each, and the exit code is the failure's status; the other channels'
// files receive their spectra.
TEST_P(SpectrumFiles, ASpectrumThatCantBeSavedAtTheQuitIsNamedAndIsTheExitCode) {
    const SpectrumBoard& board = GetParam();
    // Inherited by the server: a write beyond a file-size limit fails with
    // EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    struct Case {
        const char* what;
        bool sizeLimit; // else channel 1's file is named where no file can be made
    } cases[] = {{"unwritable location", false}, {"file-size limit", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        // A fresh working folder per case; both cases must start normally.
        auto server = launch(work.path());
        ASSERT_TRUE(server->waitReady()) << server->output();
        Client client(port_);
        ASSERT_EQ(client
                      .request(START,
                               [&] {
                                   Bytes b = masks(0, 0);
                                   // With two channels the mask is (1 << 2) - 1 = 3, which selects
                                   // every channel.
                                   putU32(b, (1u << board.channels) - 1u);
                                   return b;
                               }())
                      ->status(),
                  SUCCESS);
        std::vector<uint64_t> entries(board.channels, 0);
        // This lambda shadows the free entriesOf and returns 0 rather than UINT64_MAX on failure.
        auto entriesOf = [&](uint32_t ch) {
            auto reply = client.request(GET_SPECTRUM, dataRequest(0x40, spectrumPath(static_cast<int32_t>(ch))));
            return reply && reply->status() == SUCCESS ? getU64(reply->payload, 2) : 0;
        };
        // Both channel 0 and channel 1 must have counted before the stop, so that a lost save is
        // visible as 0.
        EXPECT_TRUE(waitFor([&] { return entriesOf(0) > 0 && entriesOf(1) > 0; }, 30000ms));
        Bytes stopAll = masks(0, 0);
        putU32(stopAll, (1u << board.channels) - 1u);
        ASSERT_EQ(client.request(STOP, stopAll)->status(), SUCCESS);
        for (uint32_t ch = 0; ch < board.channels; ch++)
            entries[ch] = entriesOf(ch);

        std::vector<std::string> expected;
        int16_t status = 0;
        const std::string details = ". Details: " + (server->logDir() / "SRV_SpectraLog.txt").string();
        if (c.sizeLimit) {
            // Below the size of a spectrum's journal: no file can be written.
            rlimit limit{64 * 1024, RLIM_INFINITY};
            // The soft file-size limit of the running server is set to 65536 bytes with no hard
            // limit, so every channel's save fails and one line per channel is expected, in
            // channel order.
            ASSERT_EQ(prlimit(server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
            status = -43;
            for (uint32_t ch = 0; ch < board.channels; ch++) {
                char name[64];
                std::snprintf(name, sizeof name, "%s/spectrum_ch%02u.spe", board.dataFolder.c_str(), ch);
                expected.push_back(std::string("MorvaneServer did not save a spectrum: spectrum file ") + name +
                                   " cannot be written: disk I/O error (status -43)" + details);
            }
        } else {
            // "blocker" is a regular file, so a path beneath it cannot be created and fails with
            // ENOTDIR.
            std::ofstream(work.path() / "blocker") << "a file, not a folder";
            Bytes set = dataRequest(0x100, spectrumPath(1));
            // The server accepts this path for channel 1, so the failure only appears at the quit.
            putText(set, "blocker/spectrum.spe", 401);
            ASSERT_EQ(client.request(SET_SPECTRUM, set)->status(), SUCCESS);
            // Only channel 1 fails here, and its status, -36, becomes the exit code.
            status = -36;
            expected.push_back("MorvaneServer did not save a spectrum: spectrum file blocker/spectrum.spe cannot be "
                               "created: Not a directory (status -36)" +
                               details);
        }
        auto reply = client.request(QUIT, masks(0, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), SUCCESS);
        // The quit command itself succeeds; the save failure shows only in the exit code and on
        // stderr.
        EXPECT_EQ(server->waitExit(30000ms), exitCodeOf(status));
        EXPECT_EQ(linesOf(server->standardError()), expected);
        for (uint32_t ch = 0; ch < board.channels; ch++) {
            char name[64];
            std::snprintf(name, sizeof name, "spectrum_ch%02u.spe", ch);
            int64_t stored = storedEntries(work.path() / board.dataFolder / name, ch);
            // A file the quit could not write keeps what it held before.
            bool lost = c.sizeLimit || ch == 1;
            EXPECT_EQ(stored, lost ? 0 : static_cast<int64_t>(entries[ch])) << ch;
        }
    }
}

// Runs every SpectrumFiles test once per board from spectrumBoards, named by boardName.
INSTANTIATE_TEST_SUITE_P(Boards, SpectrumFiles, ::testing::ValuesIn(spectrumBoards()), boardName);

} // namespace
