// The server's command table against what is written about it: every command
// has its row in the protocol reference (docs/protocol.md) with the form the
// server reads and the fields of its masks, the reference documents no
// command the server lacks, and the tests' command-code constants name
// commands the server has.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRows.h"

using srvtest::CommandRow;
using srvtest::commandRows;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A row of the command table of the protocol reference: the form (the third
// column, as written: M, D, own, or - for what the server never receives)
// and the mask bits of the fields its request and reply columns number
// ("[b]", or "[a]-[b]" for a run of them).
struct DocumentedCommand {
    std::string form;
    std::set<int> request;
    std::set<int> reply;
};

// The field numbers of a cell; a type's size (`char[48]`) is none.
std::set<int> fieldBits(const std::string& cell) {
    static const std::regex field(R"((^|[^\w\]])\[(\d+)\](?:-\[(\d+)\])?)");
    std::set<int> bits;
    for (std::sregex_iterator it(cell.begin(), cell.end(), field), end; it != end; ++it) {
        int first = std::stoi((*it)[2]);
        int last = (*it)[3].matched ? std::stoi((*it)[3]) : first;
        for (int bit = first; bit <= last; bit++)
            bits.insert(bit);
    }
    return bits;
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');)
        cells.push_back(cell);
    return cells;
}

// The rows of the command table of the protocol reference, by code.
std::map<int, DocumentedCommand> protocolRows() {
    std::istringstream doc(readText(MORVANE_SOURCE_DIR "/docs/protocol.md"));
    std::map<int, DocumentedCommand> rows;
    const std::regex code(R"(^\s*(\d+)\s*$)");
    const std::regex form(R"(^\s*(\S+)\s*$)");
    bool inCommands = false, inTable = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## ", 0) == 0) {
            inCommands = line == "## Commands";
            inTable = false;
        } else if (inCommands && line.rfind("| code | command | form | request | reply fields |", 0) == 0) {
            inTable = true;
        } else if (inTable) {
            if (line.rfind("|", 0) != 0) {
                inTable = false;
                continue;
            }
            std::vector<std::string> cells = cellsOf(line);
            std::smatch codeMatch, formMatch;
            if (cells.size() >= 5 && std::regex_match(cells[0], codeMatch, code) &&
                std::regex_match(cells[2], formMatch, form))
                rows[std::stoi(codeMatch[1])] = {formMatch[1], fieldBits(cells[3]), fieldBits(cells[4])};
        }
    }
    return rows;
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(CommandTable, EveryCommandHasItsProtocolRowWithItsForm) {
    const std::map<int, DocumentedCommand> documented = protocolRows();
    ASSERT_FALSE(documented.empty()) << "no command table in docs/protocol.md";
    std::set<int> served;
    for (const CommandRow& command : commandRows()) {
        SCOPED_TRACE(testing::Message() << "command " << command.code << " " << command.name);
        served.insert(command.code);
        auto row = documented.find(command.code);
        ASSERT_NE(row, documented.end()) << "missing from the protocol reference";
        EXPECT_EQ(lowered(row->second.form), lowered(command.form)) << "the reference gives another request form";
    }
    for (const auto& [code, row] : documented) {
        if (row.form != "-") { // a packet the server sends, never serves
            EXPECT_EQ(served.count(code), 1u)
                << "the reference documents command " << code << ", which the server does not serve";
        }
    }
}

// The fields the reference numbers in a command's request and reply are the
// fields of its row, bit for bit: the row's IN fields in the request column,
// its OUT fields in the reply column.
TEST(CommandTable, EveryCommandsFieldsAreItsProtocolRowsFields) {
    const std::map<int, DocumentedCommand> documented = protocolRows();
    size_t fieldsCompared = 0;
    for (const CommandRow& command : commandRows()) {
        SCOPED_TRACE(testing::Message() << "command " << command.code << " " << command.name);
        auto row = documented.find(command.code);
        ASSERT_NE(row, documented.end()) << "missing from the protocol reference";
        for (bool in : {true, false}) {
            const char* direction = in ? "request" : "reply";
            std::map<int, std::string> rowFields;
            for (const srvtest::CommandField& field : command.fields)
                if (field.in == in)
                    rowFields[field.bit] = field.name;
            const std::set<int>& numbered = in ? row->second.request : row->second.reply;
            for (const auto& [bit, name] : rowFields)
                EXPECT_EQ(numbered.count(bit), 1u)
                    << "the row's " << direction << " field " << name << " (bit " << bit << ") is not numbered [" << bit
                    << "] in the reference's " << direction << " column";
            for (int bit : numbered)
                EXPECT_EQ(rowFields.count(bit), 1u) << "the reference's " << direction << " column numbers [" << bit
                                                    << "], which is no " << direction << " field of the row";
            fieldsCompared += rowFields.size();
        }
    }
    EXPECT_GT(fieldsCompared, 0u);
}

// Each constant of the tests' command codes is a command the server serves,
// or a packet that the reference says the server only sends; no two share a
// code.
TEST(CommandTable, TheTestsCommandCodesAreTheServers) {
    std::string support = readText(MORVANE_SOURCE_DIR "/tests/server/ServerTestSupport.h");
    size_t begin = support.find("namespace command {");
    ASSERT_NE(begin, std::string::npos);
    std::string block = support.substr(begin, support.find('}', begin) - begin);
    std::set<int> known;
    for (const CommandRow& command : commandRows())
        known.insert(command.code);
    for (const auto& [code, row] : protocolRows())
        if (row.form == "-")
            known.insert(code);
    const std::regex constant(R"(([A-Z_]+)\s*=\s*(\d+))");
    std::set<int> seen;
    for (std::sregex_iterator it(block.begin(), block.end(), constant), end; it != end; ++it) {
        int code = std::stoi((*it)[2]);
        EXPECT_EQ(known.count(code), 1u) << (*it)[1] << " = " << code << " is no command of the server";
        EXPECT_TRUE(seen.insert(code).second) << (*it)[1] << " = " << code << " repeats a code";
    }
    EXPECT_FALSE(seen.empty());
}

} // namespace
