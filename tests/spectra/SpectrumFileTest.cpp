// Spectrum files: real SQLite files in a temporary folder, written and read
// back by the server's functions, and files made by hand that hold what a
// damaged or foreign file may hold.
#include <sqlite3.h>

#include <memory>

#include "SRV_ClientPaths.h"
#include "SpectraTestSupport.h"

using namespace spectest;

namespace {

// Each test runs against a board from the base fixture and a fresh temporary folder, and that
// folder is named as the server's data folder so the spectrum functions accept paths under it.
// Files are written and read by the server calls under test, while exec and timestampOf reach the
// same files through SQLite directly to plant or inspect rows the server would never write itself.
class SpectrumFile : public BoardTest {
protected:
    // Spectrum files are opened only inside the server's folders.
    void SetUp() override {
        // The last argument 1 overwrites any value left in the environment by an earlier test, so
        // each test's own temporary folder is the one allowed.
        setenv(SRV_DATA_FOLDERS_VARIABLE, folder_.path().c_str(), 1);
        BoardTest::SetUp();
    }
    // Joins a bare file name onto the temporary folder; names with a subfolder, like
    // "none/spectrum.spe", are joined the same way even if that subfolder does not exist.
    std::string path(const char* name) const { return (folder_.path() / name).string(); }

    // Fills channel 0's spectrum with recognisable values.
    void fill() {
        // Bin b gets 3b + 1, so bin 5 reads 16 and bin 0 reads 1; a zeroed or shifted bin shows up
        // at once in a memcmp or a single-bin check.
        SRVEnergySpectrum_t* s = spectrum(0);
        for (uint32_t bin = 0; bin < SRV_SPECTRUM_MAX_BINS; bin++)
            s->counts[bin] = bin * 3 + 1;
        // The load test below expects 22, 33, 44, 55 and 66 back as real time, dead time, entries,
        // overflows and underflows, so these positions follow the struct's field order.
        s->total = {11, 22, 33, 44, 55, 66};
        s->cycle = {1, 2, 3, 4, 5, 6};
        s->rois[0].entries = 77;
        *s->lld = 12;
        *s->uld = 3456;
        *s->rois[0].low = 100;
        *s->rois[0].high = 200;
    }

    // Runs SQL on a file with the blob of `bytes` bytes (or NULL) bound as ?1.
    void exec(const std::string& file, const std::string& sql, const std::vector<uint8_t>* blob = nullptr) {
        sqlite3* db = nullptr;
        // sqlite3_open creates the file when it is absent, which is how the no_table and victim
        // files are made from nothing.
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (blob != nullptr)
            sqlite3_bind_blob(statement, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        // Expects SQLITE_DONE, so the helper is only for statements that return no rows; an ASSERT
        // failure above returns from this helper alone, not from the test.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    std::string timestampOf(const std::string& file) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT timestamp FROM EnergySpectrum WHERE channel = 0", -1, &statement, nullptr);
        std::string text;
        // With no row for channel 0 the result stays an empty string.
        if (sqlite3_step(statement) == SQLITE_ROW)
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return text;
    }

    // The blob of `bins` little-endian u32 values 1000 + bin, plus `extra`
    // bytes.
    static std::vector<uint8_t> bins(size_t bins, size_t extra = 0) {
        std::vector<uint8_t> bytes;
        for (size_t bin = 0; bin < bins; bin++)
            putU32(bytes, static_cast<uint32_t>(1000 + bin));
        // The trailing 0xAB bytes are fewer than four per call in the cases below, so they form a
        // partial bin that a reader must not turn into a count.
        bytes.insert(bytes.end(), extra, 0xAB);
        return bytes;
    }

    TempDir folder_;
};

TEST_F(SpectrumFile, WhatIsWrittenIsReadBackWithTheBinCountOfTheBoard) {
    // Written with 4096 bins, then the record is cleared and given different limits, live time and
    // a bin count of 1024, so each value checked after loading shows whether it came from the file
    // or stayed from memory.
    fill();
    *spectrum(0)->nbins = 4096;
    std::string file = path("spectrum_ch00.spe");
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    auto saved = std::make_unique<SRVEnergySpectrum_t>(*spectrum(0));

    ASSERT_EQ(SRV_ClearEnergySpectrum(spectrum(0)), SRV_SUCCESS);
    *spectrum(0)->lld = 0;
    *spectrum(0)->rois[0].high = 32767;
    spectrum(0)->total.liveTimeNs = 999;
    *spectrum(0)->nbins = 1024;
    ASSERT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(0), 0, file.c_str()), SRV_SUCCESS);

    const SRVEnergySpectrum_t* s = spectrum(0);
    // The counts are compared over the whole array, not just the first 1024 bins, so the file
    // restores every bin whatever the board's bin count.
    EXPECT_EQ(std::memcmp(s->counts, saved->counts, sizeof s->counts), 0); // all 32,768 bins
    // The bin count stays at the 1024 set before loading rather than the stored 4096.
    EXPECT_EQ(*s->nbins, 1024.0);
    EXPECT_EQ(s->total.realTimeNs, 22u);
    EXPECT_EQ(s->total.deadTimeNs, 33u);
    EXPECT_EQ(s->total.entries, 44u);
    EXPECT_EQ(s->total.overflows, 55u);
    EXPECT_EQ(s->total.underflows, 66u);
    EXPECT_EQ(s->total.liveTimeNs, 999u); // not stored
    // Clearing zeroed the cycle counters and loading leaves them alone, since the row has no
    // column for them.
    EXPECT_EQ(s->cycle.entries, 0u);
    EXPECT_EQ(s->rois[0].entries, 77u);
    EXPECT_EQ(*s->lld, 12.0);
    EXPECT_EQ(*s->uld, 3456.0);
    EXPECT_EQ(*s->rois[0].low, 100.0);
    EXPECT_EQ(*s->rois[0].high, 200.0);
}

// Other tools read these files by their table and column names: the table is
// created with its exact definition, and each value sits in its own column.
TEST_F(SpectrumFile, TheRowHoldsEachValueInItsNamedColumn) {
    fill();
    *spectrum(0)->nbins = 4096;
    std::string file = path("columns.spe");
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 3, file.c_str()), SRV_SUCCESS);

    sqlite3* db = nullptr;
    // Opened read-only, and the unique_ptr closes the handle even when an ASSERT leaves the test
    // early.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Compared character for character, tabs included, so any change to the server's CREATE TABLE
    // text, even in spacing, fails this check.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
              "CREATE TABLE EnergySpectrum(channel\t\tINT PRIMARY KEY NOT NULL,timestamp\t\tDATETIME DEFAULT "
              "CURRENT_TIMESTAMP, nbins\t\t\tINT,lld\t\t\tINT,uld\t\t\tINT,roil\t\t\tINT,roih\t\t\tINT,"
              "roinentries\tBIGINT,nentries\t\tBIGINT,realtime_ns\tBIGINT,deadtime_ns\tBIGINT,overflows\t\tINT,"
              "underflows\t\tINT,data\t\t\tBLOB)");
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE); // one table only
    sqlite3_finalize(statement);

    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT channel, nbins, lld, uld, roil, roih, roinentries, nentries, realtime_ns, "
                                 "deadtime_ns, overflows, underflows, length(data), timestamp IS NOT NULL "
                                 "FROM EnergySpectrum",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // In query order: channel 3 as passed to the write, 4096 bins, the levels and ROI, ROI entries
    // 77, then entries 44, real time 22, dead time 33, overflows 55, underflows 66; the data
    // length 131072 is 32768 bins of 4 bytes, and the last 1 means a timestamp was set.
    const int64_t expected[] = {3, 4096, 12, 3456, 100, 200, 77, 44, 22, 33, 55, 66, 131072, 1};
    for (int column = 0; column < 14; column++)
        EXPECT_EQ(sqlite3_column_int64(statement, column), expected[column]) << sqlite3_column_name(statement, column);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE); // one row for the channel
    sqlite3_finalize(statement);
}

TEST_F(SpectrumFile, AnotherWriteUpdatesTheRowAndKeepsItsFirstTimestamp) {
    std::string file = path("twice.spe");
    // The first write stores an empty spectrum and gets a default timestamp, which is then
    // replaced by hand so it can be told apart from one the second write might create.
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    exec(file, "UPDATE EnergySpectrum SET timestamp = '2001-02-03 04:05:06' WHERE channel = 0");
    fill();
    // A row deleted and inserted anew would take DEFAULT CURRENT_TIMESTAMP again; the kept
    // timestamp shows the existing row was updated in place, and the entries count of 44 shows the
    // new values reached it.
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    EXPECT_EQ(timestampOf(file), "2001-02-03 04:05:06");
    ASSERT_EQ(SRV_ClearEnergySpectrum(spectrum(0)), SRV_SUCCESS);
    ASSERT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    EXPECT_EQ(spectrum(0)->total.entries, 44u);
}

// Stored histograms of every length: bins restored from 0, the rest zero,
// never more than the histogram holds.
TEST_F(SpectrumFile, StoredHistogramsOfAnyLengthAreReadSafely) {
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        bool null;
        // The number of leading bins expected back as 1000 + bin; for example 10 full bins plus 3
        // stray bytes restore bins 0 to 9 only, and a blob 5000 bins too long restores
        // SRV_SPECTRUM_MAX_BINS.
        size_t restored;
    } cases[] = {
        {"short", bins(100), false, 100},
        {"short with a partial bin", bins(10, 3), false, 10},
        {"exact", bins(SRV_SPECTRUM_MAX_BINS), false, SRV_SPECTRUM_MAX_BINS},
        {"long", bins(SRV_SPECTRUM_MAX_BINS + 5000, 7), false, SRV_SPECTRUM_MAX_BINS},
        {"empty", {}, false, 0},
        {"missing", {}, true, 0},
    };
    std::string file = path("blobs.spe");
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    SRVEnergySpectrum_t* s = spectrum(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.null)
            exec(file, "UPDATE EnergySpectrum SET data = NULL WHERE channel = 0");
        else
            exec(file, "UPDATE EnergySpectrum SET data = ?1 WHERE channel = 0", &c.blob);
        // Every bin is set to 5 first, so a bin that loading leaves untouched instead of zeroing
        // fails the check below.
        std::fill(std::begin(s->counts), std::end(s->counts), 5u);
        // A value outside the counts array that each load must leave at 0, whatever the length of
        // the blob.
        s->gainStabilizer.hist[0][0] = 0.0;
        ASSERT_EQ(SRV_LoadEnergySpectrum(board_, s, 0, file.c_str()), SRV_SUCCESS);
        for (size_t bin = 0; bin < SRV_SPECTRUM_MAX_BINS; bin++) {
            // In the "short" case bin 99 expects 1099 and bin 100 expects 0.
            uint32_t expected = bin < c.restored ? static_cast<uint32_t>(1000 + bin) : 0u;
            ASSERT_EQ(s->counts[bin], expected) << "bin " << bin;
        }
        EXPECT_EQ(s->gainStabilizer.hist[0][0], 0.0);
    }
}

TEST_F(SpectrumFile, StoredValuesOutOfRangeDoNotReachTheRecordUnchecked) {
    std::string file = path("range.spe");
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    // Each stored value lies outside what its field accepts: a huge bin count, a negative LLD and
    // ROI low, and ULD and ROI high far above 32767.
    exec(file, "UPDATE EnergySpectrum SET nbins = 99999999, lld = -5, uld = 70000, roil = -1, roih = 2000000000 "
               "WHERE channel = 0");
    ASSERT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(0), 0, file.c_str()), SRV_SUCCESS);
    const SRVEnergySpectrum_t* s = spectrum(0);
    // The bin count is the board's, the levels those their parameters allow.
    EXPECT_EQ(*s->nbins, 16384.0);
    EXPECT_EQ(*s->lld, 0.0);
    EXPECT_EQ(*s->uld, 32767.0);
    EXPECT_EQ(*s->rois[0].low, 0.0);
    EXPECT_EQ(*s->rois[0].high, 32767.0);
    // The helper reports the same board bin count, so nothing derived from the stored 99999999
    // remains.
    EXPECT_EQ(SRV_SpectrumBinCount(s), 16384u);
}

TEST_F(SpectrumFile, FilesThatCantBeReadLeaveTheRecordAsItWas) {
    fill();
    // A full copy of the filled record; after every failed load the whole struct must still match
    // it byte for byte.
    auto before = std::make_unique<SRVEnergySpectrum_t>(*spectrum(0));
    std::string noRow = path("no_row.spe");
    // This file holds a row for channel 3 only, so loading channel 0 from it finds no row.
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 3, noRow.c_str()), SRV_SUCCESS);
    std::string garbage = path("garbage.spe");
    {
        std::ofstream out(garbage, std::ios::binary);
        out << std::string(4096, 'x');
    }
    std::string noTable = path("no_table.spe");
    exec(noTable, "CREATE TABLE Other(a INT)");

    struct Case {
        std::string file;
        SRVStatus_t status;
    } cases[] = {
        {path("missing.spe"), SRV_ERR_FILE_OPEN},
        {noRow, SRV_ERR_DATABASE},
        {garbage, SRV_ERR_DATABASE},
        {noTable, SRV_ERR_DATABASE},
    };
    for (const Case& c : cases) {
        // A file that cannot be opened fails with SRV_ERR_FILE_OPEN; a file that opens but is not
        // a database, has no EnergySpectrum table or has no row for the channel fails with
        // SRV_ERR_DATABASE.
        EXPECT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(0), 0, c.file.c_str()), c.status) << c.file;
        EXPECT_EQ(std::memcmp(spectrum(0), before.get(), sizeof *before), 0) << c.file;
    }
    // Loading a missing file must not create it as a side effect of opening.
    EXPECT_FALSE(fs::exists(path("missing.spe")));
    EXPECT_NE(log("SRV_SpectraLog.txt").find("Error selecting data: "), std::string::npos);
    // A folder that doesn't exist can't receive a file.
    std::string unreachable = path("none/spectrum.spe");
    EXPECT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, unreachable.c_str()), SRV_ERR_FILE_OPEN);
    // Writing into a file that is not a database fails at the SQL stage, not at the open.
    EXPECT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, garbage.c_str()), SRV_ERR_DATABASE);
}

// A folder of the file's path swapped back and forth for a link to a folder
// outside while spectra are written: SQLite's opens (the file, and its
// journal at every write) go through the folder that was opened, so each
// write lands inside or is refused with -30, and the folder outside keeps
// its one database as it was.
TEST_F(SpectrumFile, AFolderSwappedForALinkWhileSpectraAreWrittenNeverLetsOneWriteOutside) {
    const fs::path allowed = folder_.path() / "allowed", outside = folder_.path() / "outside";
    fs::create_directories(allowed / "spectra");
    fs::create_directories(outside);
    const std::string victim = (outside / "ch0.spe").string();
    // A small database made outside the allowed folder; its bytes are kept so any write that
    // strays there can be seen.
    exec(victim, "CREATE TABLE Keep(x)");
    const std::string before = readFile(victim);
    // From here only the "allowed" folder counts as a data folder, so "outside" lies beyond the
    // server's folders.
    setenv(SRV_DATA_FOLDERS_VARIABLE, allowed.c_str(), 1);
    fill();
    const std::string file = (allowed / "spectra" / "ch0.spe").string();

    // written and refused count only success and SRV_ERR_INVALID_FILE_NAME; a write that fails
    // with any other status, such as when it finds the folder moved away, raises neither count.
    int written = 0, refused = 0;
    {
        // The swapper runs only within this block, so the checks below see the folders after it
        // has stopped.
        FolderSwapper swapper(allowed / "spectra", outside);
        for (auto start = Clock::now(); FolderSwapper::goesOn(start, written, refused);) {
            SRVStatus_t status = SRV_WriteEnergySpectrumFile(spectrum(0), 0, file.c_str());
            written += status == SRV_SUCCESS;
            refused += status == SRV_ERR_INVALID_FILE_NAME;
        }
    }
    EXPECT_TRUE(readFile(victim) == before) << "the database outside was changed";
    // Exactly one entry remains outside, the planted database, so no spectrum file or journal was
    // left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // Both sides of the swap were met (the rest found the folder moved away).
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(SpectrumFile, StartUpLoadsEveryChannelAndCreatesTheFilesThatAreMissing) {
    uint32_t channels = SRV_ChannelCount(board_);
    // At least two channels are needed because channel 1 is the one with no file.
    ASSERT_GE(channels, 2u);
    fill();
    // Channel 0 has a file holding the filled spectrum and is then cleared, so its values after
    // start-up can only have come from the file.
    ASSERT_EQ(SRV_WriteEnergySpectrumFile(spectrum(0), 0, path("spectrum_ch00.spe").c_str()), SRV_SUCCESS);
    ASSERT_EQ(SRV_ClearEnergySpectrum(spectrum(0)), SRV_SUCCESS);
    // Channel 1 has no file; its one nonzero bin marks what a file created at start-up should
    // hold.
    spectrum(1)->counts[7] = 9;

    ASSERT_EQ(SRV_LoadSpectrumFiles(board_, folder_.path().c_str(), nullptr), SRV_SUCCESS);
    for (uint32_t ch = 0; ch < channels; ch++) {
        char name[32];
        std::snprintf(name, sizeof name, "spectrum_ch%02u.spe", ch);
        EXPECT_TRUE(fs::exists(path(name))) << name;
        EXPECT_EQ(std::string(spectrum(ch)->filePath), path(name));
        EXPECT_STREQ(spectrum(ch)->label, "Not set");
    }
    EXPECT_EQ(spectrum(0)->total.entries, 44u);
    // Bin 5 was filled with 5 × 3 + 1 = 16.
    EXPECT_EQ(spectrum(0)->counts[5], 16u);
    // A created file holds the spectrum as it was.
    spectrum(1)->counts[7] = 0;
    // Bin 7 is zeroed in memory before loading, so reading 9 proves the value came from the
    // created file.
    ASSERT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(1), 1, path("spectrum_ch01.spe").c_str()), SRV_SUCCESS);
    EXPECT_EQ(spectrum(1)->counts[7], 9u);

    // An empty file (its first write was cut short) is written anew.
    { std::ofstream truncate(path("spectrum_ch01.spe"), std::ios::trunc); }
    ASSERT_EQ(SRV_LoadSpectrumFiles(board_, folder_.path().c_str(), nullptr), SRV_SUCCESS);
    spectrum(1)->counts[7] = 0;
    // Succeeds only if start-up replaced the empty file with a readable one.
    ASSERT_EQ(SRV_LoadEnergySpectrum(board_, spectrum(1), 1, path("spectrum_ch01.spe").c_str()), SRV_SUCCESS);

    // A file that exists but can't be read stops the start-up.
    exec(path("spectrum_ch01.spe"), "DELETE FROM EnergySpectrum");
    // With its row deleted, the file exists and is not empty, so start-up stops with
    // SRV_ERR_DATABASE instead of writing it anew, and the error is logged.
    EXPECT_EQ(SRV_LoadSpectrumFiles(board_, folder_.path().c_str(), nullptr), SRV_ERR_DATABASE);
    EXPECT_NE(log("MorvaneServerLog.txt").find("Can't create file '" + path("spectrum_ch01.spe") + ".'"),
              std::string::npos);
}

TEST_F(SpectrumFile, ClearingEmptiesTheSpectrumAndTheChannelRunCounters) {
    fill();
    SRVChannel_t* channel = &board_->channels[0];
    channel->realTimeSum = 5;
    channel->deadTimeSum = 6;
    channel->inputCount = 7;
    channel->icrCounts = 8;
    channel->listSave.count = 9;
    std::snprintf(spectrum(0)->label, sizeof spectrum(0)->label, "kept");
    spectrum(0)->period = 1234;
    // Clearing zeroes the bins, the total, cycle and ROI counters, and the channel's run sums and
    // counts, while the label, period and levels stay as they were.
    ASSERT_EQ(SRV_ClearEnergySpectrum(spectrum(0)), SRV_SUCCESS);
    EXPECT_EQ(sumOfBins(0), 0u);
    EXPECT_EQ(spectrum(0)->total.entries + spectrum(0)->total.realTimeNs + spectrum(0)->cycle.entries, 0u);
    EXPECT_EQ(spectrum(0)->rois[0].entries, 0u);
    EXPECT_EQ(channel->realTimeSum + channel->deadTimeSum + channel->inputCount + channel->listSave.count, 0u);
    EXPECT_EQ(channel->icrCounts, 0.0);
    EXPECT_STREQ(spectrum(0)->label, "kept");
    EXPECT_EQ(spectrum(0)->period, 1234u);
    EXPECT_EQ(*spectrum(0)->lld, 12.0);
    // A null spectrum is refused with SRV_ERR_RESOURCE.
    EXPECT_EQ(SRV_ClearEnergySpectrum(nullptr), SRV_ERR_RESOURCE);
}

} // namespace
