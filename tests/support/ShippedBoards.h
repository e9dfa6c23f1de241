/* The shipped simulated boards (definitions/SimulatedBoards.xml), read once
 * by the simulator's own profile reader. A test names the board it means by
 * its profile's name and takes the rest of it from the profile: its address
 * (the server's options), model, serial, channels and firmware, and the
 * folder the server names after it. A program that includes this links
 * ZarnComm. */
#ifndef TEST_SUPPORT_SHIPPED_BOARDS_H
#define TEST_SUPPORT_SHIPPED_BOARDS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ZarnSimBoard.h"

namespace testsup {

using SimProfile = zsim::Profile;

struct ShippedProfiles {
    std::vector<SimProfile> boards;
    std::string error; /* empty when the file was read */
};

/* Every profile of the shipped file, in the file's order. */
inline const ShippedProfiles& shippedProfiles() {
    static const ShippedProfiles shipped = [] {
        ShippedProfiles read;
        if (zsim::LoadProfiles(std::string(MORVANE_DEFINITIONS_DIR) + "/SimulatedBoards.xml", read.boards,
                               read.error) != 0 &&
            read.error.empty())
            read.error = "the profiles can't be read";
        return read;
    }();
    return shipped;
}

/* The shipped profile of this name. A name the file lacks is a fault of the
 * test: it stops the program with the name. */
inline const SimProfile& shippedProfile(const std::string& name) {
    for (const SimProfile& p : shippedProfiles().boards)
        if (p.name == name)
            return p;
    fprintf(stderr, "no simulated board \"%s\" in SimulatedBoards.xml %s\n", name.c_str(),
            shippedProfiles().error.c_str());
    abort();
}

/* The board the server opens when its command line names none: the one at
 * usb link 0, node 0. */
inline const SimProfile& serverDefaultBoard() {
    for (const SimProfile& p : shippedProfiles().boards)
        if (!p.noConnection && p.linkType == 0 && p.linkNumber == 0 && p.node == 0 && p.vmeBase == 0)
            return p;
    fprintf(stderr, "no simulated board at usb link 0, node 0 in SimulatedBoards.xml %s\n",
            shippedProfiles().error.c_str());
    abort();
}

/* The server's command line that opens the profile's board: -h for the
 * device without connection parameters, else the link type (-t usb for
 * link type 0, -t opt for 1; the server reaches no other), the link number,
 * the node and the VME base address. Empty: the server can't reach it. */
inline std::vector<std::string> serverOptions(const SimProfile& p) {
    if (p.noConnection)
        return {"-h"};
    if (p.linkType != 0 && p.linkType != 1)
        return {};
    std::vector<std::string> options = {"-t", p.linkType == 0 ? "usb" : "opt", "-n", std::to_string(p.linkNumber),
                                        "-c", std::to_string(p.node)};
    if (p.vmeBase != 0) {
        char base[16];
        snprintf(base, sizeof base, "0x%x", p.vmeBase);
        options.insert(options.end(), {"-a", base});
    }
    return options;
}

/* "<model>_<serial>": the folder of the board's files in the server's
 * working folder, and the name its run files give it. */
inline std::string boardFolderOf(const SimProfile& p) {
    return std::string(p.info.ModelName, strnlen(p.info.ModelName, sizeof p.info.ModelName)) + "_" +
           std::to_string(p.info.SerialNumber);
}

} // namespace testsup

#endif
