// status-table: the list of the server's statuses that ARCHITECTURE.md
// shows, made from their rows (server/common/SRV_Status.def) and the texts
// the command loop logs for them (SRV_GetStatusText).
//
//   status_table                 prints the list
//   status_table --check FILE    exit 1 when FILE's list differs from it
//   status_table --write FILE    puts it into FILE between the markers
//   status_table --check FILE --protocol REFERENCE
//                                also exit 1 unless the status table of the
//                                protocol reference (docs/protocol.md, its
//                                hand-written prose) names the same statuses
//                                with the same names and logged texts
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SRV_Status.h"
#include "doc-section.h"

namespace {

const docsection::Section kSection = {
    "status_table", "list of the server's statuses", "their rows",
    "<!-- The server's statuses: tools/status-table.cpp writes them from SRV_Status.def, CTest checks them. -->",
    "<!-- End of the server's statuses. -->"};

// The heading of the protocol reference's status table.
const std::string kReferenceHeading = "## Status codes";

struct Status {
    int code;
    std::string name;
    std::string logged; // what the command loop logs when a reply fails with it
};

const std::vector<Status>& statuses() {
    static const std::vector<Status> rows = {
#define SRV_STATUS(name, code, text) {code, #name, code == SRV_SUCCESS ? "" : SRV_GetStatusText(code)},
#include "SRV_Status.def"
#undef SRV_STATUS
    };
    return rows;
}

std::string table() {
    std::string text = "| status | name | logged text |\n|---|---|---|\n";
    for (const Status& s : statuses())
        text +=
            "| " + std::to_string(s.code) + " | `" + s.name + "` |" + (s.logged.empty() ? "" : " " + s.logged) + " |\n";
    return text;
}

// The cells of a table row "| a | b | c |", trimmed.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line.substr(1));
    while (std::getline(in, cell, '|')) {
        size_t first = cell.find_first_not_of(' ');
        size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The rows of the reference's status table by status: name and logged text.
std::map<int, Status> referenceRows(const std::string& text) {
    std::map<int, Status> rows;
    size_t at = text.find("\n" + kReferenceHeading + "\n");
    if (at == std::string::npos)
        return rows;
    std::istringstream in(text.substr(at + kReferenceHeading.size() + 2));
    std::string line;
    while (std::getline(in, line) && line.rfind("## ", 0) != 0) {
        if (line.rfind("| ", 0) != 0)
            continue;
        std::vector<std::string> cells = cellsOf(line);
        char* end = nullptr;
        long code = cells.size() == 4 ? std::strtol(cells[0].c_str(), &end, 10) : 0;
        if (end == nullptr || end == cells[0].c_str() || *end != '\0')
            continue; // the heading, the rule, or a row of another form
        std::string name = cells[1];
        if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
            name = name.substr(1, name.size() - 2);
        rows[static_cast<int>(code)] = {static_cast<int>(code), name, cells[3]};
    }
    return rows;
}

// 0 when the reference names every status with its row's name and logged
// text, and no other; 1 after saying what differs.
int checkReference(const char* path) {
    std::map<int, Status> documented = referenceRows(docsection::readFile(path));
    if (documented.empty()) {
        std::cerr << path << ": no status table under \"" << kReferenceHeading << "\"\n";
        return 1;
    }
    int failed = 0;
    for (const Status& s : statuses()) {
        auto row = documented.find(s.code);
        if (row == documented.end()) {
            std::cerr << path << ": status " << s.code << " (" << s.name << ") has no row\n";
            failed = 1;
            continue;
        }
        if (row->second.name != s.name || row->second.logged != s.logged) {
            std::cerr << path << ": status " << s.code << " reads `" << row->second.name << "`, logged \""
                      << row->second.logged << "\"; its row says `" << s.name << "`, logged \"" << s.logged << "\"\n";
            failed = 1;
        }
        documented.erase(row);
    }
    for (const auto& [code, row] : documented) {
        std::cerr << path << ": status " << code << " (" << row.name << ") is no status of the server\n";
        failed = 1;
    }
    return failed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--check" && std::string(argv[3]) == "--protocol") {
        int list = docsection::apply(kSection, "--check", argv[2], table());
        int reference = checkReference(argv[4]);
        return list != 0 || reference != 0 ? 1 : 0;
    }
    return docsection::run(kSection, argc, argv, table());
}
