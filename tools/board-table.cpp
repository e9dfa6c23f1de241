// board-table: the table of the simulated boards that README.md shows, made
// from the profiles (definitions/SimulatedBoards.xml) as the simulator reads
// them, each board opened through the library as the server opens it, so
// that its family, firmware and channels are what a client meets.
//
//   board_table                 prints the table
//   board_table --check FILE    exit 1 when FILE's table differs from it
//   board_table --write FILE    puts it into FILE between the markers
//
// The table stands in README.md between kBegin and kEnd.
#include <libxml/tree.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "../tests/support/SimProfiles.h"
#include "ZarnRecordMemory.h"
#include "ZarnTypes.h"
#include "ZarnUtility.h"

namespace {

const std::string kBegin = "<!-- The table of simulated boards: tools/board-table.cpp writes it, CTest checks it. -->";
const std::string kEnd = "<!-- End of the table of simulated boards. -->";

// The family's name in the library's definitions, with its code.
std::string familyOf(uint32_t code) {
    char query[96];
    std::snprintf(query, sizeof query, "/Definitions/Families/*[@code='%u']", code);
    xmlNodePtr node = c_xml_getfirstnodefromxpathquery(c_getLibraryDefinitions(), query);
    std::string name = node != nullptr ? reinterpret_cast<const char*>(node->name) : "unknown";
    return name + " (" + std::to_string(code) + ")";
}

std::string linkOf(const testsup::SimProfile& p) {
    static const char* names[] = {"usb", "optical", "usb-bridge", "pcie", "vme-bridge", "usb-direct", "network"};
    std::string link;
    if (p.noConnection) {
        link = "none (the register-level device)";
    } else if (p.linkType == ZARN_DGTZ_LINK_NETWORK) {
        link = std::string(names[p.linkType]) + " " + p.addressText;
    } else {
        link = std::string(names[p.linkType]) + " " + std::to_string(p.linkNumber) + ", node " + std::to_string(p.node);
        if (p.vmeBase != 0) {
            char base[24];
            std::snprintf(base, sizeof base, ", base 0x%X", p.vmeBase);
            link += base;
        }
    }
    std::vector<std::string> options = testsup::serverOptions(p);
    if (options.empty())
        return link + ": not reached by the server";
    std::string command;
    for (const std::string& option : options)
        command += (command.empty() ? "" : " ") + option;
    return link + ": `" + command + "`";
}

// One row: the profile's board, opened through the library.
std::string rowOf(const testsup::SimProfile& p) {
    auto* record = new c_Digitizer_t;
    _resetDgtz(record);
    std::string firmware, channels;
    if (testsup::openProfile(record, p) == 0) {
        const c_BoardDescriptor_t& d = record->descriptor;
        firmware = std::string(d.DPPTypeName, strnlen(d.DPPTypeName, sizeof d.DPPTypeName)) + " " +
                   std::string(d.ChannelFirmwareRel, strnlen(d.ChannelFirmwareRel, sizeof d.ChannelFirmwareRel));
        channels = std::to_string(d.NumChannels);
        if (d.NumGroups != 0)
            channels +=
                " (" + std::to_string(d.NumGroups) + " groups of " + std::to_string(d.NumChannels / d.NumGroups) + ")";
    } else {
        firmware = "the library can't open it";
        channels = std::to_string(p.info.Channels);
    }
    c_freeDgtz(record);
    delete record;
    return "| `" + p.name + "` | " + familyOf(p.info.FamilyCode) + " | " + firmware + " | " + channels + " | " +
           linkOf(p) + " |\n";
}

std::string table() {
    const testsup::ShippedProfiles& shipped = testsup::shippedProfiles();
    if (!shipped.error.empty()) {
        std::cerr << "board_table: " << shipped.error << "\n";
        std::exit(2);
    }
    std::string text = "| board | family | firmware | channels | link: server options |\n|---|---|---|---|---|\n";
    for (const testsup::SimProfile& p : shipped.boards)
        text += rowOf(p);
    return text;
}

// The file's text before, in and after the markers; false without them.
bool split(const std::string& text, std::string* before, std::string* inside, std::string* after) {
    size_t begin = text.find(kBegin);
    size_t end = text.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return false;
    begin += kBegin.size() + 1;
    *before = text.substr(0, begin);
    *inside = text.substr(begin, end - begin);
    *after = text.substr(end);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string made = table();
    if (argc == 1) {
        std::cout << made;
        return 0;
    }
    std::string mode = argv[1];
    if (argc != 3 || (mode != "--check" && mode != "--write")) {
        std::cerr << "usage: board_table [--check FILE | --write FILE]\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    std::stringstream read;
    read << in.rdbuf();
    std::string before, inside, after;
    if (!split(read.str(), &before, &inside, &after)) {
        std::cerr << argv[2] << " has no table of simulated boards between\n" << kBegin << "\nand\n" << kEnd << "\n";
        return 1;
    }
    if (mode == "--write") {
        std::ofstream(argv[2]) << before << made << after;
        return 0;
    }
    if (inside == made)
        return 0;
    std::cerr << argv[2] << ": the table of simulated boards is not the one the profiles make. Run\n"
              << "  build-test/bin/board_table --write " << argv[2] << "\nIt should read:\n"
              << made << "It reads:\n"
              << inside;
    return 1;
}
