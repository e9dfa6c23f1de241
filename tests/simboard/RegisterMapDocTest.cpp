// definitions/RegisterMap.md, read by its tables, against the simulator's
// register maps (ZarnSimRegisterMap.cpp) and fixed registers (ZarnSimBoard.h):
// every field of a firmware's map has a row at its address and bits that
// names its parameter, every power-on value of a map is the one the page
// gives, every register the page marks **(board)** is one the simulator
// reads, and every fixed register of the simulator is on the page.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZarnSimBoard.h"

namespace {

// A register on the page: an address (channel registers as channel 0's,
// 0x10nn) or a range of them, with the bits a row gives (all when none).
struct Span {
    // Both ends are inclusive, so a single address has first == last; Holds checks only the
    // address and ignores bits.
    uint32_t first, last;
    // A mask of the bits the row covers; 0xFFFFFFFF stands for the whole register.
    uint32_t bits;
    bool Holds(uint32_t address) const { return address >= first && address <= last; }
};

// Either one table row or one address of a "Power-on defaults:" sentence; line is the 1-based line
// of the file, and codes is a copy of the enclosing heading's codes, empty outside any heading
// that names DPP codes.
struct Row {
    int line;
    std::set<uint32_t> codes; // the DPP codes of its section's heading
    std::vector<Span> spans;
    std::set<std::string> names; // the parameters it names
    bool board = false;          // marked **(board)**: the board's own behaviour reads it
    std::optional<uint32_t> powerOn;
};

// "0x1n20" and the offset "0x20" of a channel table are channel 0's 0x1020.
uint32_t AddressOf(std::string text, bool offset) {
    // Turning 'n' into '0' makes a channel template name channel 0; for an offset cell, "0x20"
    // becomes 0x1000 | 0x20 = 0x1020.
    for (char& c : text)
        if (c == 'n')
            c = '0';
    uint32_t value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    return offset ? 0x1000u | value : value;
}

// "16", "8, 24", "11-15, 20-23"; anything else ("c": a bit per channel) is
// every bit.
uint32_t BitsOf(const std::string& text) {
    // The whole text must be a list of numbers and ranges, so prose such as "c" falls back to
    // every bit instead of yielding stray digits.
    static const std::regex kBits(R"(^\s*\d+(\s*-\s*\d+)?(\s*,\s*\d+(\s*-\s*\d+)?)*\s*$)");
    if (!std::regex_match(text, kBits))
        return 0xFFFFFFFFu;
    uint32_t bits = 0;
    static const std::regex kPart(R"((\d+)(?:\s*-\s*(\d+))?)");
    for (std::sregex_iterator it(text.begin(), text.end(), kPart), end; it != end; ++it) {
        // For "11-15, 20-23" this sets bits 11..15 and 20..23, giving 0x00F0F800; a lone "16"
        // gives from == to. The b < 32 bound skips bit numbers a 32-bit mask can't hold, and a
        // reversed range such as "5-3" sets nothing.
        int from = std::stoi((*it)[1]), to = (*it)[2].matched ? std::stoi((*it)[2]) : from;
        for (int b = from; b <= to && b < 32; ++b)
            bits |= 1u << b;
    }
    return bits;
}

// The addresses of an address cell: "0x8000", "0x1n30 bit 3", "0x8000 bits
// 11-15, 20-23", "0x814C, 0x8160", "0x8500-0x8600"; bits the row's bits
// column gives where the cell gives none.
std::vector<Span> SpansOf(const std::string& cell, bool offset, uint32_t rowBits) {
    // The lookahead (?![0-9xX]) stops a bit list at ", 0x": in "0x8000 bit 3, 0x8160" the "0" of
    // "0x8160" can't be taken as a bit, so 0x8160 becomes its own span.
    static const std::regex kAddress(
        R"((0x[0-9A-Fa-fn]+)(?:\s*-\s*(0x[0-9A-Fa-fn]+))?(?:\s+bits?\s+(\d+(?:\s*-\s*\d+)?(?:\s*,\s*\d+(?![0-9xX])(?:\s*-\s*\d+)?)*))?)");
    std::vector<Span> spans;
    for (std::sregex_iterator it(cell.begin(), cell.end(), kAddress), end; it != end; ++it) {
        uint32_t first = AddressOf((*it)[1], offset);
        uint32_t last = (*it)[2].matched ? AddressOf((*it)[2], offset) : first;
        // "0x8500-0x8600" yields one span covering 0x8500..0x8600 with the row's bits, while
        // "0x814C, 0x8160" yields two single-address spans; a cell with no address yields none.
        spans.push_back({first, last, (*it)[3].matched ? BitsOf((*it)[3]) : rowBits});
    }
    return spans;
}

std::set<std::string> NamesOf(const std::string& text) {
    // Names are capitals joined by at least one underscore, or runs of four or more capitals; a
    // three-letter word such as "ADC" is not a name.
    static const std::regex kName(R"(\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b|\b[A-Z]{4,}\b)");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it)
        names.insert(it->str());
    return names;
}

std::optional<uint32_t> NumberOf(const std::string& text) {
    // Only a number at the start of the cell counts, and base 0 reads "0x" as hex and anything
    // else as decimal. Text first, or digits running into letters such as "12ms", gives nullopt.
    static const std::regex kNumber(R"(^\s*(0x[0-9A-Fa-f]+|\d+)\b)");
    std::smatch m;
    if (!std::regex_search(text, m, kNumber))
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(m[1], nullptr, 0));
}

std::string Trimmed(const std::string& text) {
    // Only spaces are trimmed, not tabs; a cell of spaces alone becomes empty.
    size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The cells of a table line, trimmed ("\\|" is a | within a cell).
std::vector<std::string> CellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    // Index 1 skips the leading pipe, and a cell is stored only when a pipe closes it, so "| a | b
    // |" gives {"a", "b"} and text after the last pipe is dropped.
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(Trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Page {
    std::vector<Row> rows;
    std::string error;
};

// The rows of the page's tables, and the power-on values of its "Power-on
// defaults:" sentences (a row each, with the sentence's line).
Page ReadPage(const std::string& path) {
    Page page;
    std::ifstream in(path);
    if (!in) {
        page.error = "can't read " + path;
        return page;
    }
    // The captured list is split on commas, so "DPP codes 139, 140" gives {139, 140}; stoul skips
    // each piece's leading space.
    static const std::regex kCodes(R"(DPP codes? ([0-9][0-9, ]*))");
    static const std::regex kPowerOn(R"((0x[0-9A-Fa-fn]+) = (0x[0-9A-Fa-f]+|\d+))");
    std::set<uint32_t> codes;
    std::vector<std::string> header;
    std::vector<Span> previous; // a row without an address goes on with the one before
    std::string line;
    // A sentence runs from a line starting "Power-on defaults:" up to the next blank line, and
    // every "0x... = value" found in those lines is credited to the sentence's first line.
    bool powerOn = false;
    int powerOnLine = 0;
    for (int number = 1; std::getline(in, line); ++number) {
        // A new section drops the previous section's codes and ends any table, so rows never take
        // codes or columns from an earlier section.
        if (line.rfind("## ", 0) == 0) {
            codes.clear();
            std::smatch m;
            std::string heading = line;
            if (std::regex_search(heading, m, kCodes)) {
                std::stringstream list(m[1]);
                for (std::string code; std::getline(list, code, ',');)
                    codes.insert(static_cast<uint32_t>(std::stoul(code)));
            }
            header.clear();
            continue;
        }
        if (line.rfind("Power-on defaults:", 0) == 0) {
            powerOn = true;
            powerOnLine = number;
        } else if (line.empty()) {
            powerOn = false;
        }
        // This check comes before the table logic, so a line inside a power-on sentence is never
        // read as a table line.
        if (powerOn) {
            for (std::sregex_iterator it(line.begin(), line.end(), kPowerOn), end; it != end; ++it) {
                uint32_t address = AddressOf((*it)[1], false);
                // The address is read as written (offset false), covers the whole register, and
                // the row names no parameter and isn't marked board.
                page.rows.push_back({powerOnLine,
                                     codes,
                                     {{address, address, 0xFFFFFFFFu}},
                                     {},
                                     false,
                                     static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 0))});
            }
            continue;
        }
        // Any non-table line ends the table, so the next line that starts with "|" is read as a
        // new header.
        if (line.rfind("|", 0) != 0) {
            header.clear();
            continue;
        }
        std::vector<std::string> cells = CellsOf(line);
        // The first line of a table is its header, lower-cased so column names match in any case.
        if (header.empty()) {
            for (const std::string& cell : cells)
                header.push_back(Lower(cell));
            continue;
        }
        if (line.rfind("|---", 0) == 0)
            continue;
        // The board mark counts anywhere on the raw line, in whichever cell it appears.
        Row row{number, codes, {}, {}, line.find("**(board)**") != std::string::npos, std::nullopt};
        uint32_t bits = 0xFFFFFFFFu;
        // The bits column is read in a pass of its own before the address pass, so the bits reach
        // SpansOf whatever the column order.
        for (size_t c = 0; c < cells.size() && c < header.size(); ++c)
            if (header[c].find("bits") == 0)
                bits = BitsOf(cells[c]);
        for (size_t c = 0; c < cells.size() && c < header.size(); ++c) {
            const std::string& h = header[c];
            if (h.find("address") != std::string::npos || h.find("offset") != std::string::npos) {
                row.spans = SpansOf(cells[c], h.find("offset") != std::string::npos, bits);
                // An empty address cell continues the row before with this row's bits: after
                // "0x8000 bits 0-3", a row with no address and bits "4" becomes 0x8000 bit 4.
                if (row.spans.empty()) {
                    row.spans = previous;
                    for (Span& span : row.spans)
                        span.bits = bits;
                }
                previous = row.spans;
            } else if (h.find("parameter") == 0) {
                std::set<std::string> names = NamesOf(cells[c]);
                row.names.insert(names.begin(), names.end());
            } else if (h.find("default") == 0) {
                row.powerOn = NumberOf(cells[c]);
            }
        }
        page.rows.push_back(row);
    }
    return page;
}

const Page& ThePage() {
    // As a function-local static, the page is read once, on the first call, and every test shares
    // that result, error included.
    static const Page page = ReadPage(std::string(MORVANE_DEFINITIONS_DIR) + "/RegisterMap.md");
    return page;
}

struct MapOfCode {
    uint32_t dppCode;
    const zsim::FamilyMap* map;
};

std::vector<MapOfCode> Maps() {
    std::vector<MapOfCode> maps;
    zsim::ForEachFamilyMap([&](uint32_t code, const zsim::FamilyMap& map) { maps.push_back({code, &map}); });
    return maps;
}

// These are the nine fields every map is checked on; the strings serve only to name a field in
// failure messages.
std::vector<std::pair<const char*, const zsim::Field*>> FieldsOf(const zsim::FamilyMap& m) {
    return {{"channelEnable", &m.channelEnable},
            {"channelRun", &m.channelRun},
            {"recordLength", &m.recordLength},
            {"preTrigger", &m.preTrigger},
            {"eventsPerAggregate", &m.eventsPerAggregate},
            {"waveformEnable", &m.waveformEnable},
            {"aggregatesPerTransfer", &m.aggregatesPerTransfer},
            {"polarity", &m.polarity},
            {"dcOffset", &m.dcOffset}};
}

// Channel-register defaults and fields are kept as channel 0's address.
uint32_t AddressOf(const zsim::RegisterDefault& d) { return d.perChannel ? 0x1000u | (d.address & 0xFFu) : d.address; }

TEST(RegisterMapDoc, ThePageIsRead) {
    EXPECT_EQ(ThePage().error, "");
    EXPECT_FALSE(ThePage().rows.empty());
}

TEST(RegisterMapDoc, EveryFieldOfAFirmwaresMapHasItsRow) {
    // A map is checked in two ways: some section names its DPP code, and each present field has a
    // matching row.
    for (const auto& [code, map] : Maps()) {
        bool documented = false;
        for (const Row& row : ThePage().rows)
            documented |= row.codes.count(code) != 0;
        EXPECT_TRUE(documented) << "no section of RegisterMap.md names DPP code " << code;
        for (const auto& [field, f] : FieldsOf(*map)) {
            if (!f->Present())
                continue;
            bool found = false;
            for (const Row& row : ThePage().rows)
                for (const Span& span : row.spans)
                    found |= row.codes.count(code) && span.Holds(f->address) && (span.bits & f->mask) == f->mask &&
                             f->parameter != nullptr && row.names.count(f->parameter);
            EXPECT_TRUE(found) << "map \"" << map->name << "\" (DPP code " << code << "): " << field << ", "
                               << (f->parameter ? f->parameter : "(no parameter)") << " at 0x" << std::hex << f->address
                               << " mask 0x" << f->mask << ", has no row of RegisterMap.md";
        }
    }
}

TEST(RegisterMapDoc, EveryPowerOnValueOfAMapIsThePages) {
    for (const auto& [code, map] : Maps())
        for (const zsim::RegisterDefault& d : map->defaults) {
            // Only rows giving exactly this one address count; a range that merely contains it
            // gives no power-on value.
            const uint32_t address = AddressOf(d);
            std::vector<uint32_t> given;
            for (const Row& row : ThePage().rows)
                for (const Span& span : row.spans)
                    if (row.codes.count(code) && row.powerOn && span.first == address && span.last == address)
                        given.push_back(*row.powerOn);
            // Every value the page gives must equal the map's. Giving none is accepted only when
            // the map's power-on value is 0.
            for (uint32_t value : given)
                EXPECT_EQ(value, d.value)
                    << "map \"" << map->name << "\" (DPP code " << code << "): 0x" << std::hex << address;
            if (d.value != 0) {
                EXPECT_FALSE(given.empty())
                    << "map \"" << map->name << "\" (DPP code " << code << "): 0x" << std::hex << address << " = 0x"
                    << d.value << " at power-on, which RegisterMap.md does not give";
            }
        }
}

TEST(RegisterMapDoc, EveryRegisterTheBoardReadsIsTheSimulators) {
    std::vector<uint32_t> fixed;
    zsim::ForEachFixedRegister([&](const char*, uint32_t address) { fixed.push_back(address); });
    const std::vector<MapOfCode> maps = Maps();
    for (const Row& row : ThePage().rows) {
        if (!row.board)
            continue;
        for (uint32_t code : row.codes)
            for (const Span& span : row.spans) {
                bool known = false;
                for (uint32_t address : fixed)
                    known |= span.Holds(address);
                for (const auto& [mapCode, map] : maps)
                    for (const auto& [field, f] : FieldsOf(*map))
                        known |= mapCode == code && f->Present() && span.Holds(f->address);
                EXPECT_TRUE(known) << "RegisterMap.md line " << row.line << ": 0x" << std::hex << span.first
                                   << " is marked (board), but no register map of DPP code " << std::dec << code
                                   << " nor a fixed register of the simulator has it";
            }
    }
}

TEST(RegisterMapDoc, EveryFixedRegisterOfTheSimulatorIsOnThePage) {
    zsim::ForEachFixedRegister([&](const char* name, uint32_t address) {
        bool found = false;
        for (const Row& row : ThePage().rows)
            for (const Span& span : row.spans)
                found |= !row.codes.empty() && span.Holds(address);
        EXPECT_TRUE(found) << name << " (0x" << std::hex << address << ") has no row of RegisterMap.md";
    });
}

} // namespace
