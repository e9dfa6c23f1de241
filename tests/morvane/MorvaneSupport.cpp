/*
 * Gives the tests a zero-filled digitizer record that, on destruction, frees its board if opened,
 * frees itself and resets simulator faults; also provides a log folder.
 */
#include "MorvaneSupport.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "ZarnSimulator.h"

namespace morvanetest {

Record::Record() : d_(static_cast<c_Digitizer_t*>(std::calloc(1, sizeof(c_Digitizer_t)))) {}

Record::~Record() {
    if (c_isDgtzOpened(d_))
        c_freeDgtz(d_);
    std::free(d_);
    // Runs after the record is freed, on every destruction, so each record's end also clears
    // simulator faults.
    ZarnSim_ResetFaults();
}

LogFolder::LogFolder() : testsup::LogFolder("morvane-logs-", "8") {}

} // namespace morvanetest
