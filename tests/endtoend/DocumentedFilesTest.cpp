// The files the server writes, read with nothing but what docs/files.md says
// of them, on every simulated board the server can open: the list files (text
// and binary), the spectrum files, the run file, the raw-data recording and
// the configuration database of one run, each checked against what the
// client received during that run.
//
// The readers here are the test's own: no reader or structure of the server
// or the library takes part. The layouts they need (the binary list record,
// the flags that keep an event out of the spectrum, the spectrum file's
// columns, the order of the recording's header words, the board descriptor's
// offsets, the configuration tables' columns) are taken from the tables of
// docs/files.md, so a table that says something the files do not hold fails
// here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <numeric>
#include <regex>
#include <set>

#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ the document

using Row = std::vector<std::string>;

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    std::string cell = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
    return cell;
}

// The tables of docs/files.md, by the heading they stand under.
class FilesDocument {
public:
    FilesDocument() : lines_(linesOf(readFile(fs::path(MORVANE_SOURCE_DIR) / "docs" / "files.md"))) {}

    // The rows (without the title row) of the n-th table under the heading
    // whose text is `heading`; empty when there is none.
    std::vector<Row> table(const std::string& heading, size_t n = 0) const {
        std::vector<Row> rows;
        size_t at = 0;
        while (at < lines_.size() && !isHeading(lines_[at], heading))
            at++;
        for (at++; at < lines_.size() && lines_[at].rfind('#', 0) != 0; at++) {
            if (lines_[at].rfind('|', 0) != 0)
                continue;
            size_t end = at;
            while (end < lines_.size() && lines_[end].rfind('|', 0) == 0)
                end++;
            if (n-- == 0) {
                for (size_t row = at + 2; row < end; row++)
                    rows.push_back(cells(lines_[row]));
                return rows;
            }
            at = end;
        }
        return rows;
    }

    // The row of a table whose first (or given) cell is `key`.
    static const Row* rowOf(const std::vector<Row>& rows, const std::string& key, size_t column = 0) {
        for (const Row& row : rows)
            if (row.size() > column && row[column] == key)
                return &row;
        return nullptr;
    }

private:
    static bool isHeading(const std::string& line, const std::string& heading) {
        size_t hashes = line.find_first_not_of('#');
        return hashes != 0 && hashes != std::string::npos && trimmed(line.substr(hashes)) == heading;
    }
    static Row cells(const std::string& line) {
        Row row;
        std::string cell;
        for (size_t i = 1; i < line.size(); i++) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                row.push_back(trimmed(cell));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        return row;
    }

    std::vector<std::string> lines_;
};

const FilesDocument& document() {
    static const FilesDocument doc;
    return doc;
}

// Bytes of a field type of the document ("u64", "f64", "char[12]").
size_t typeBytes(const std::string& type) {
    static const std::map<std::string, size_t> sizes = {{"u8", 1},  {"u16", 2}, {"u32", 4},
                                                        {"i32", 4}, {"u64", 8}, {"f64", 8}};
    std::smatch text;
    if (std::regex_match(type, text, std::regex("char\\[([0-9]+)\\]")))
        return std::stoul(text[1].str());
    auto found = sizes.find(type);
    return found != sizes.end() ? found->second : 0;
}

uint64_t littleEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// A field of a binary layout: its offset and type by the document's table
// of (offset, type, field) rows.
struct Field {
    size_t offset = 0;
    size_t bytes = 0;
    std::string type;
};

Field fieldOf(const std::vector<Row>& layout, const std::string& name) {
    const Row* row = FilesDocument::rowOf(layout, name, 2);
    if (row == nullptr) {
        ADD_FAILURE() << "docs/files.md has no field " << name;
        return {};
    }
    return {std::stoul((*row)[0]), typeBytes((*row)[1]), (*row)[1]};
}

uint64_t unsignedAt(const std::vector<uint8_t>& bytes, size_t base, const Field& field) {
    if (base + field.offset + field.bytes > bytes.size() || field.bytes == 0 || field.bytes > 8)
        return 0;
    return littleEndian(&bytes[base + field.offset], field.bytes);
}

std::string textAt(const std::vector<uint8_t>& bytes, size_t base, const Field& field) {
    if (base + field.offset + field.bytes > bytes.size())
        return {};
    const char* start = reinterpret_cast<const char*>(&bytes[base + field.offset]);
    return std::string(start, strnlen(start, field.bytes));
}

double doubleAt(const std::vector<uint8_t>& bytes, size_t base, const Field& field) {
    uint64_t bits = unsignedAt(bytes, base, field);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::string text = readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// --------------------------------------------------------- the definitions

// The codes of one category of Definitions.xml: each child's code, by name.
std::map<std::string, int64_t> categoryCodes(const std::string& category) {
    std::string xml = readFile(fs::path(MORVANE_DEFINITIONS_DIR) / "Definitions.xml");
    size_t start = xml.find("<" + category + ">");
    size_t end = xml.find("</" + category + ">");
    std::map<std::string, int64_t> codes;
    if (start == std::string::npos || end == std::string::npos)
        return codes;
    std::string part = xml.substr(start, end - start);
    const std::regex child("<([A-Z0-9_]+) code=\"([0-9]+)\"");
    for (std::sregex_iterator it(part.begin(), part.end(), child), none; it != none; ++it)
        codes[(*it)[1].str()] = std::stoll((*it)[2].str());
    return codes;
}

// The library parameter a server parameter stands for (ServerDefinitions.xml).
std::string utilParameter(const std::string& serverCodeName) {
    std::string xml = readFile(fs::path(MORVANE_DEFINITIONS_DIR) / "ServerDefinitions.xml");
    std::smatch found;
    std::regex element("<" + serverCodeName + " [^>]*utilparam=\"([A-Z0-9_]+)\"");
    return std::regex_search(xml, found, element) ? found[1].str() : std::string();
}

// ------------------------------------------------------------------ SQLite

// A database opened read-only, closed when it goes.
class Database {
public:
    explicit Database(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The rows of a query, each a map of column name to its value as SQLite
    // gives it (numbers as text; blobs as bytes).
    using Result = std::map<std::string, std::string>;
    std::vector<Result> rows(const std::string& sql) {
        std::vector<Result> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Result row;
            for (int column = 0; column < sqlite3_column_count(statement); column++) {
                const void* data = sqlite3_column_blob(statement, column);
                int bytes = sqlite3_column_bytes(statement, column);
                row[sqlite3_column_name(statement, column)] =
                    data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(bytes)) : "";
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// The column names of a table of the document, joined for a SELECT.
std::string columnsOf(const std::vector<Row>& table) {
    std::string columns;
    for (const Row& row : table)
        for (std::stringstream names(row[0]); names.good();) {
            std::string name;
            std::getline(names, name, ',');
            columns += (columns.empty() ? "" : ", ") + trimmed(name);
        }
    return columns;
}

// ------------------------------------------------------------ the requests

const int32_t CHANNEL = 2, SPECTRUM = 9, ROI = 11, PARAMETER = 7;
const int32_t PARAM_RECLEN = 0, PARAM_CH_DCOFFSET = 1004, PARAM_NBINS = 4000, PARAM_LLD = 4001, PARAM_ULD = 4002,
              PARAM_ROI_LOW = 4300, PARAM_ROI_HIGH = 4301;

// The index path of a server parameter of the board (channel < 0), of a
// channel, of its energy spectrum or of the spectrum's ROI.
Bytes parameterPath(int32_t code, int32_t channel) {
    if (channel < 0)
        return indexPath({code, PARAMETER});
    if (code >= PARAM_ROI_LOW)
        return indexPath({channel, CHANNEL, 0, SPECTRUM, 0, ROI, code, PARAMETER});
    if (code >= PARAM_NBINS)
        return indexPath({channel, CHANNEL, 0, SPECTRUM, code, PARAMETER});
    return indexPath({channel, CHANNEL, code, PARAMETER});
}

// The board information's fields 0 to 20 (command 5), in order.
struct BoardInfo {
    std::string model;
    uint32_t channels = 0, serial = 0, hvChannels = 0, infoWord = 0, adcBits = 0, samplePeriodPs = 0;
    uint32_t lvdsGroups = 0, virtualTraces = 0, monOuts = 0, energyBits = 0;
    int32_t formFactor = 0;
    uint16_t channelFirmware[2] = {0, 0};
};

// One channel's run as the client received it: its spectrum, the ROI's
// entries and the levels and bounds that the board took.
struct LiveChannel {
    Spectrum spectrum;
    uint64_t roiEntries = 0;
    double nbins = 0, lld = 0, uld = 0, roiLow = 0, roiHigh = 0;
};

// An event of a list file.
struct ListedEvent {
    uint64_t timeTag;
    uint16_t energy;
    uint32_t flags;
};

class DocumentedFiles : public ServerOnBoard {
protected:
    void SetUp() override { startServer(); }

    bool everyChannelCounted(uint64_t events) {
        for (uint32_t ch = 0; ch < GetParam().channels; ch++)
            if (spectrum(ch).histogrammed() < events)
                return false;
        return true;
    }
    std::optional<Reply> ask(uint16_t command, const Bytes& payload) {
        auto reply = client_->request(command, payload, 60000ms);
        EXPECT_TRUE(reply && reply->status() == SUCCESS)
            << "command " << command << " answered " << (reply ? reply->status() : INT16_MIN);
        if (!reply || reply->status() != SUCCESS)
            return std::nullopt;
        return reply;
    }
    double parameter(int32_t code, int32_t channel) {
        Bytes b;
        putU64(b, 1);
        Bytes where = parameterPath(code, channel);
        b.insert(b.end(), where.begin(), where.end());
        auto reply = ask(GET_PARAMETER, b);
        double value = NAN;
        if (reply && reply->payload.size() >= 10) {
            uint64_t bits = getU64(reply->payload, 2);
            std::memcpy(&value, &bits, sizeof value);
        }
        return value;
    }
    // Sets a parameter; the value the board took.
    double setTo(int32_t code, int32_t channel, double value) {
        Bytes b;
        putU64(b, 1);
        Bytes where = parameterPath(code, channel);
        b.insert(b.end(), where.begin(), where.end());
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        putU64(b, bits);
        ask(SET_PARAMETER, b);
        return parameter(code, channel);
    }
    BoardInfo boardInfo() {
        Bytes mask;
        putU64(mask, (1u << 21) - 1);
        BoardInfo info;
        auto reply = ask(BOARD_INFO, mask);
        if (!reply)
            return info;
        const Bytes& p = reply->payload;
        size_t at = 2;
        auto u16 = [&] { return (at += 2, getU16(p, at - 2)); };
        auto u32 = [&] { return (at += 4, getU32(p, at - 4)); };
        info.model =
            std::string(reinterpret_cast<const char*>(&p[at]), strnlen(reinterpret_cast<const char*>(&p[at]), 12));
        at += 12;
        u32(); // model code
        info.channels = u32();
        u16(), u16(), u16(); // board firmware
        info.channelFirmware[0] = u16();
        info.channelFirmware[1] = u16();
        u16();
        at += 17; // reserved
        info.serial = u32();
        u32(); // family code, in the client's numbering
        info.hvChannels = u32();
        info.formFactor = static_cast<int32_t>(u32());
        info.infoWord = u32();
        info.adcBits = u32();
        info.samplePeriodPs = u32();
        info.lvdsGroups = u32();
        info.virtualTraces = u32();
        info.monOuts = u32();
        info.energyBits = u32();
        EXPECT_EQ(at, p.size());
        return info;
    }
    // Command 35: list mode on, every field, in the format and file given.
    void listInto(uint32_t channel, bool binary, const fs::path& file) {
        ask(SET_LIST, listModeOn(static_cast<int32_t>(channel), binary ? 1 : 0, file.string(), 7, 1000));
    }
    LiveChannel live(uint32_t channel) {
        LiveChannel c;
        c.spectrum = spectrum(channel);
        Bytes roi;
        putU64(roi, 1);
        Bytes where = indexPath({static_cast<int32_t>(channel), CHANNEL, 0, SPECTRUM, 0, ROI});
        roi.insert(roi.end(), where.begin(), where.end());
        if (auto entries = ask(GET_ROI, roi))
            c.roiEntries = getU64(entries->payload, 2);
        int32_t ch = static_cast<int32_t>(channel);
        c.nbins = parameter(PARAM_NBINS, ch);
        c.lld = parameter(PARAM_LLD, ch);
        c.uld = parameter(PARAM_ULD, ch);
        c.roiLow = parameter(PARAM_ROI_LOW, ch);
        c.roiHigh = parameter(PARAM_ROI_HIGH, ch);
        return c;
    }
};

// --------------------------------------------------------------- list files

std::vector<ListedEvent> readBinaryList(const fs::path& file) {
    const std::vector<Row> layout = document().table("Binary record");
    const Field time = fieldOf(layout, "time tag"), energy = fieldOf(layout, "energy"),
                flags = fieldOf(layout, "flags");
    const size_t record = time.bytes + energy.bytes + flags.bytes;
    std::vector<uint8_t> bytes = fileBytes(file);
    EXPECT_EQ(record, 14u) << "the document's binary record";
    EXPECT_EQ(bytes.size() % record, 0u) << file << " holds a part of a record";
    std::vector<ListedEvent> events;
    for (size_t at = 0; record != 0 && at + record <= bytes.size(); at += record)
        events.push_back({unsignedAt(bytes, at, time), static_cast<uint16_t>(unsignedAt(bytes, at, energy)),
                          static_cast<uint32_t>(unsignedAt(bytes, at, flags))});
    return events;
}

std::vector<ListedEvent> readTextList(const fs::path& file) {
    std::vector<std::string> lines = linesOf(readFile(file));
    std::vector<ListedEvent> events;
    if (lines.empty()) {
        ADD_FAILURE() << file << " has no title line";
        return events;
    }
    EXPECT_EQ(lines[0], "TIMETAG\t\tENERGY\tFLAGS\t");
    const std::regex line("([0-9]+)\t([0-9]+)\t0x([0-9A-F]{8})\t");
    for (size_t i = 1; i < lines.size(); i++) {
        std::smatch fields;
        if (!std::regex_match(lines[i], fields, line)) {
            ADD_FAILURE() << file << " line " << i + 1 << ": '" << lines[i] << "'";
            continue;
        }
        events.push_back({std::stoull(fields[1].str()), static_cast<uint16_t>(std::stoul(fields[2].str())),
                          static_cast<uint32_t>(std::stoul(fields[3].str(), nullptr, 16))});
    }
    return events;
}

// The bits that the document's flag table marks as keeping an event out of
// the spectrum.
uint32_t notCountedFlags() {
    uint32_t bits = 0;
    for (const Row& row : document().table("Event flags"))
        if (row.size() >= 4 && row[3] == "not counted")
            bits |= static_cast<uint32_t>(std::stoul(row[0], nullptr, 16));
    return bits;
}

// The spectrum that a list file holds, by the document's rule.
Spectrum spectrumOfList(const std::vector<ListedEvent>& events, const LiveChannel& live) {
    Spectrum rebuilt;
    rebuilt.counts.assign(live.spectrum.counts.size(), 0);
    const uint32_t notCounted = notCountedFlags();
    for (const ListedEvent& e : events) {
        if ((e.flags & notCounted) != 0)
            continue;
        if (e.energy < live.lld) {
            rebuilt.underflows++;
        } else if (e.energy > live.uld || e.energy >= rebuilt.counts.size()) {
            rebuilt.overflows++;
        } else {
            rebuilt.counts[e.energy]++;
            rebuilt.entries++;
        }
    }
    return rebuilt;
}

// ---------------------------------------------------------------- the test

TEST_P(DocumentedFiles, ReadByTheDocumentAloneTheyHoldWhatTheClientReceived) {
    const BoardCase& board = GetParam();
    const bool spectra = !board.waveformsOnly;
    const BoardInfo info = boardInfo();
    ASSERT_EQ(info.model, board.model);
    const fs::path work = server_->workDir();
    const std::string boardName = info.model + "_" + std::to_string(info.serial);

    // Settings that the recording's header and the saved configuration must
    // show: a record length and a DC offset of each channel.
    const double recordLength = setTo(PARAM_RECLEN, -1, 2000.0);
    std::vector<double> dcOffsets;
    for (uint32_t ch = 0; ch < board.channels; ch++)
        dcOffsets.push_back(setTo(PARAM_CH_DCOFFSET, static_cast<int32_t>(ch), 20.0 + 5.0 * ch));
    auto listFile = [&](uint32_t ch) {
        return work / "lists" / ("ch" + std::to_string(ch) + (ch % 2 ? ".bin" : ".txt"));
    };
    if (spectra) {
        // Levels and a region of interest that leave events on both sides,
        // taken from a first short run's spectra: the first and last quarter
        // of each channel's events fall outside the levels.
        ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        ASSERT_TRUE(waitFor([&] { return everyChannelCounted(100); }, 60000ms)) << boardLog();
        ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
        for (uint32_t ch = 0; ch < board.channels; ch++) {
            int32_t c = static_cast<int32_t>(ch);
            std::vector<uint32_t> first = spectrum(ch).counts;
            uint64_t total = std::accumulate(first.begin(), first.end(), uint64_t{0}), below = 0;
            double quarter = 0, half = 0, threeQuarters = 0;
            for (size_t bin = 0; bin < first.size(); bin++) {
                below += first[bin];
                quarter = 4 * below <= total ? static_cast<double>(bin) + 1 : quarter;
                half = 2 * below <= total ? static_cast<double>(bin) + 1 : half;
                threeQuarters = 4 * below <= 3 * total ? static_cast<double>(bin) + 1 : threeQuarters;
            }
            setTo(PARAM_LLD, c, quarter);
            setTo(PARAM_ULD, c, threeQuarters);
            setTo(PARAM_ROI_LOW, c, quarter);
            setTo(PARAM_ROI_HIGH, c, half);
            listInto(ch, ch % 2 == 1, listFile(ch)); // text on even channels, binary on odd ones
            ASSERT_EQ(status(CLEAR_SPECTRUM, clearSpectrumRequest(ch)), SUCCESS);
        }
    }

    // The run: at least 1.5 s, so that the time tags tell their unit.
    ASSERT_EQ(status(SET_RUN_FILE, runFileName("documented.zrn")), SUCCESS);
    const auto startSent = Clock::now();
    ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    const auto startReplied = Clock::now();
    std::this_thread::sleep_for(1500ms);
    if (spectra) {
        ASSERT_TRUE(waitFor([&] { return everyChannelCounted(100); }, 60000ms)) << boardLog();
    }
    const auto stopSent = Clock::now();
    ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    const auto stopReplied = Clock::now();
    std::vector<LiveChannel> liveRun;
    for (uint32_t ch = 0; ch < board.channels && spectra; ch++)
        liveRun.push_back(live(ch));
    Bytes save = masks(1, 0);
    Bytes saveName = fixedText("documented", 48);
    save.insert(save.end(), saveName.begin(), saveName.end());
    ASSERT_EQ(status(SAVE_CONFIGURATION, save), SUCCESS);
    // The spectrum files are written as the server ends.
    const int16_t quit = status(QUIT, masks(0, 0));
    client_.reset();
    ASSERT_EQ(quit, SUCCESS);
    ASSERT_EQ(server_->waitExit(60000ms), 0) << server_->output();

    auto psOf = [](Clock::duration d) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * 1000u;
    };
    for (uint32_t ch = 0; ch < board.channels && spectra; ch++) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const LiveChannel& run = liveRun[ch];

        // The list file holds the spectrum the client received, bin for bin.
        std::vector<ListedEvent> listed = ch % 2 ? readBinaryList(listFile(ch)) : readTextList(listFile(ch));
        Spectrum rebuilt = spectrumOfList(listed, run);
        EXPECT_EQ(rebuilt.counts, run.spectrum.counts) << "the list file's events against the spectrum's bins";
        EXPECT_EQ(rebuilt.entries, run.spectrum.entries);
        EXPECT_EQ(rebuilt.overflows, run.spectrum.overflows);
        EXPECT_EQ(rebuilt.underflows, run.spectrum.underflows);
        EXPECT_GT(run.spectrum.overflows, 0u) << "the levels left no event above them: nothing was told";
        EXPECT_GT(run.spectrum.underflows, 0u) << "the levels left no event below them: nothing was told";
        // Picoseconds from the start: the board's clock starts after the
        // start was sent and its last events come before the stop's reply;
        // at 1000 events a second or more a channel's last event is far
        // less than half a second before the stop was sent.
        uint64_t lastTag = 0;
        for (const ListedEvent& e : listed)
            lastTag = std::max(lastTag, e.timeTag);
        EXPECT_LE(lastTag, psOf(stopReplied - startSent));
        EXPECT_GE(lastTag, psOf(stopSent - startReplied) - psOf(500ms));

        // The spectrum file holds the same spectrum and its counters.
        char name[32];
        std::snprintf(name, sizeof name, "spectrum_ch%02u.spe", ch);
        Database file(work / boardName / name);
        auto rows = file.rows("SELECT " + columnsOf(document().table("Spectrum files")) + " FROM EnergySpectrum");
        ASSERT_EQ(rows.size(), 1u);
        Database::Result& row = rows[0];
        EXPECT_EQ(row["channel"], std::to_string(ch));
        EXPECT_TRUE(
            std::regex_match(row["timestamp"], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
            << row["timestamp"];
        EXPECT_EQ(std::stod(row["nbins"]), run.nbins);
        EXPECT_EQ(std::stod(row["lld"]), run.lld);
        EXPECT_EQ(std::stod(row["uld"]), run.uld);
        EXPECT_EQ(std::stod(row["roil"]), run.roiLow);
        EXPECT_EQ(std::stod(row["roih"]), run.roiHigh);
        EXPECT_EQ(std::stoull(row["roinentries"]), run.roiEntries);
        EXPECT_EQ(std::stoull(row["nentries"]), run.spectrum.entries);
        EXPECT_EQ(std::stoull(row["realtime_ns"]), run.spectrum.realTimeNs);
        EXPECT_EQ(std::stoull(row["deadtime_ns"]), run.spectrum.deadTimeNs);
        EXPECT_EQ(static_cast<uint32_t>(std::stol(row["overflows"])), run.spectrum.overflows);
        EXPECT_EQ(static_cast<uint32_t>(std::stol(row["underflows"])), run.spectrum.underflows);
        const std::string& data = row["data"];
        ASSERT_EQ(data.size(), 131072u);
        std::vector<uint32_t> stored(data.size() / 4);
        for (size_t bin = 0; bin < stored.size(); bin++)
            stored[bin] = static_cast<uint32_t>(littleEndian(reinterpret_cast<const uint8_t*>(&data[4 * bin]), 4));
        EXPECT_TRUE(std::equal(run.spectrum.counts.begin(), run.spectrum.counts.end(), stored.begin()));
        EXPECT_TRUE(std::all_of(stored.begin() + static_cast<long>(run.spectrum.counts.size()), stored.end(),
                                [](uint32_t count) { return count == 0; }))
            << "the cleared spectrum's bins past the bin count";
    }

    // The run file names the recording.
    std::smatch named;
    std::string runFile = readFile(work / "Run" / "documented.zrn");
    ASSERT_TRUE(
        std::regex_match(runFile, named, std::regex(boardName + " (Run/RawData_" + boardName + "_[0-9]{14}\\.dat)\n")))
        << runFile;
    const std::vector<uint8_t> recording = fileBytes(work / named[1].str());

    // The recording's header: the words, in the document's order, with the
    // counts its descriptor gives, and the values the board was set to.
    ASSERT_GE(recording.size(), 4u);
    const uint32_t word0 = static_cast<uint32_t>(littleEndian(&recording[0], 4));
    EXPECT_EQ(word0 >> 28, 1u);
    const uint32_t words = word0 & 0x0FFFFFFFu;
    ASSERT_LE(words, 256u);
    ASSERT_GE(recording.size(), 4u * words);
    std::vector<int> order;
    for (const Row& row : document().table("Header words"))
        order.push_back(std::stoi(row[0]));
    std::map<uint32_t, std::vector<std::pair<uint32_t, size_t>>> payloads; // meaning -> (index, offset)
    size_t at = 4u * words;
    size_t lastPlace = 0;
    for (uint32_t w = 1; w < words; w++) {
        uint32_t word = static_cast<uint32_t>(littleEndian(&recording[4 * w], 4));
        uint32_t meaning = word >> 24, index = (word >> 18) & 0x3F, length = word & 0x3FFFF;
        size_t place = static_cast<size_t>(std::find(order.begin(), order.end(), meaning) - order.begin());
        ASSERT_LT(place, order.size()) << "meaning " << meaning << " is not in the document";
        EXPECT_GE(place, lastPlace) << "meaning " << meaning << " out of the document's order";
        lastPlace = place;
        payloads[meaning].push_back({index, at});
        const bool word32 = meaning == 2 || meaning == 3 || meaning == 4;
        EXPECT_TRUE(meaning != 1 || length == 872u) << "descriptor of " << length << " bytes";
        EXPECT_TRUE(!word32 || length == 4u) << "meaning " << meaning << ": " << length << " bytes";
        at += length;
    }
    ASSERT_LE(at, recording.size());

    ASSERT_EQ(payloads[1].size(), 1u);
    const size_t descriptor = payloads[1][0].second;
    const std::vector<Row> layout = document().table("Board descriptor");
    auto number = [&](const char* name) { return unsignedAt(recording, descriptor, fieldOf(layout, name)); };
    EXPECT_EQ(textAt(recording, descriptor, fieldOf(layout, "ModelName")), info.model);
    EXPECT_EQ(number("Channels"), info.channels);
    EXPECT_EQ(number("FormFactor"), static_cast<uint32_t>(info.formFactor));
    EXPECT_EQ(number("SerialNumber"), info.serial);
    EXPECT_EQ(number("InfoWord"), info.infoWord);
    EXPECT_EQ(number("ADC_NBits"), info.adcBits);
    EXPECT_EQ(number("DPPCode"), info.channelFirmware[0]);
    EXPECT_EQ(number("DPPCode"), board.dppCode);
    EXPECT_EQ(number("DPPMinorRev"), info.channelFirmware[1]);
    EXPECT_EQ(textAt(recording, descriptor, fieldOf(layout, "ChannelFirmwareRel"))
                  .rfind(std::to_string(board.dppCode) + ".", 0),
              0u);
    EXPECT_EQ(static_cast<uint32_t>(doubleAt(recording, descriptor, fieldOf(layout, "SamplePeriod")) * 1000.0),
              info.samplePeriodPs);
    EXPECT_EQ(number("EnergyBits"), info.energyBits);
    EXPECT_EQ(number("HVChannels"), info.hvChannels);
    EXPECT_EQ(number("LVDSGroups"), info.lvdsGroups);
    EXPECT_EQ(number("AnalogVTraces") + number("DigitalVTraces"), info.virtualTraces);
    EXPECT_EQ(number("MonOuts"), info.monOuts);
    EXPECT_EQ(number("FamilyCode"), board.family);
    const uint64_t channels = number("NumChannels");
    EXPECT_EQ(channels, board.channels);
    const std::map<uint32_t, uint64_t> instances = {
        {1, 1},
        {2, 1},
        {3, channels},
        {4, 1},
        {5, 1},
        {9, number("NumGroups")},
        {6, channels},
        {7, number("LVDSGroups")},
        {8, number("AnalogVTraces") + number("DigitalVTraces")},
        {10, number("HVChannels")},
        {11, number("HVChannels")},
        {12, number("MonOuts")},
        {13, number("VGAs")},
    };
    for (const auto& [meaning, count] : instances) {
        EXPECT_EQ(payloads[meaning].size(), count) << "words of meaning " << meaning;
        for (size_t i = 0; i < payloads[meaning].size(); i++)
            EXPECT_EQ(payloads[meaning][i].first, i) << "index of word " << i << " of meaning " << meaning;
    }

    // The values: the board's record length and each channel's DC offset,
    // at their library codes.
    auto valueIn = [&](const char* category, size_t payload, const std::string& serverName) {
        std::map<std::string, int64_t> codes = categoryCodes(category);
        int64_t first = INT64_MAX;
        for (const auto& [name, code] : codes)
            first = std::min(first, code);
        std::string library = utilParameter(serverName);
        EXPECT_EQ(codes.count(library), 1u) << serverName << " stands for " << library;
        size_t offset = payload + 8 * static_cast<size_t>(codes[library] - first);
        return doubleAt(recording, offset, {0, 8, "f64"});
    };
    ASSERT_EQ(payloads[5].size(), 1u);
    EXPECT_EQ(valueIn("BoardParameters", payloads[5][0].second, "PARAM_RECLEN"), recordLength);
    for (uint32_t ch = 0; ch < channels && ch < payloads[6].size(); ch++)
        EXPECT_EQ(valueIn("ChannelParameters", payloads[6][ch].second, "PARAM_CH_DCOFFSET"), dcOffsets[ch])
            << "channel " << ch;

    // The records fill the file, each a sequence of blocks that fill it.
    size_t records = 0;
    while (at < recording.size()) {
        ASSERT_LE(at + 4, recording.size()) << "a cut record count at byte " << at;
        uint32_t bytes = static_cast<uint32_t>(littleEndian(&recording[at], 4));
        at += 4;
        ASSERT_LE(at + bytes, recording.size()) << "a record past the file's end";
        size_t block = 0;
        while (block < bytes) {
            uint32_t head = static_cast<uint32_t>(littleEndian(&recording[at + block], 4));
            ASSERT_EQ(head & 0xA0000000u, 0xA0000000u) << "record " << records << ", byte " << block;
            ASSERT_NE(head & 0x0FFFFFFFu, 0u);
            block += 4u * (head & 0x0FFFFFFFu);
        }
        EXPECT_EQ(block, bytes) << "the blocks of record " << records << " do not fill it";
        at += bytes;
        records++;
    }
    EXPECT_GT(records, 0u) << "the run recorded nothing";

    // The configuration database holds the save of the values the client
    // read back.
    Database database(work / boardName / "boardconfig.info");
    auto saves = database.rows("SELECT " + columnsOf(document().table("Configuration database", 0)) + " FROM Saves");
    std::set<std::string> names;
    std::string saveId;
    for (auto& save : saves) {
        names.insert(save["savename"]);
        if (save["savename"] == "documented")
            saveId = save["saveid"];
    }
    EXPECT_EQ(names, (std::set<std::string>{"__default", "documented"}));
    const std::vector<Row> owners = document().table("Configuration database", 2);
    auto typeOf = [&](const char* object) {
        const Row* row = FilesDocument::rowOf(owners, object, 1);
        return row != nullptr ? (*row)[0] : std::string("?");
    };
    auto saved = database.rows("SELECT " + columnsOf(document().table("Configuration database", 1)) +
                               " FROM Parameters WHERE saveid = " + saveId);
    auto savedValue = [&](const std::string& type, uint32_t id1, uint32_t id2, uint32_t id3, const char* codeName) {
        for (auto& row : saved)
            if (row["parenttype"] == type && row["parentid1"] == std::to_string(id1) &&
                row["parentid2"] == std::to_string(id2) && row["parentid3"] == std::to_string(id3) &&
                row["parentid4"] == "0" && row["paramcodename"] == codeName)
                return std::stod(row["value"]);
        ADD_FAILURE() << "no saved " << codeName << " of object type " << type << " (" << id1 << ", " << id2 << ", "
                      << id3 << ")";
        return std::nan("");
    };
    auto sixDigits = [](double value) { return std::round(value * 1e6) / 1e6; };
    EXPECT_EQ(savedValue(typeOf("board"), 0, 0, 0, "PARAM_RECLEN"), sixDigits(recordLength));
    for (uint32_t ch = 0; ch < board.channels; ch++) {
        EXPECT_EQ(savedValue(typeOf("channel"), ch, 0, 0, "PARAM_CH_DCOFFSET"), sixDigits(dcOffsets[ch]));
        if (!spectra)
            continue;
        EXPECT_EQ(savedValue(typeOf("energy spectrum"), ch, 0, 0, "PARAM_ENERGY_SPECTRUM_LLD"), liveRun[ch].lld);
        EXPECT_EQ(savedValue(typeOf("ROI"), ch, 0, 0, "PARAM_ROI_HIGH"), liveRun[ch].roiHigh);
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, DocumentedFiles, ::testing::ValuesIn(kBoards), caseName);

} // namespace
