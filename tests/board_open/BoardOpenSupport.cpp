/*
 * Helpers for the board-open tests. One checks that channel 0's derived parameters, once
 * recomputed, still equal their preferred values. One asserts that a closed digitizer record has
 * released its collections and buffers, and one builds a simulated-board XML element. Profiles
 * writes a profiles file into a new temporary folder and sets ZARN_SIMBOARD_FILE to it for its
 * lifetime.
 */
#include "BoardOpenSupport.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

namespace boardtest {

namespace {

std::string tempFolder() {
    char pattern[] = "/tmp/board_open_XXXXXX";
    const char* folder = mkdtemp(pattern);
    // If mkdtemp fails, the file is written directly under /tmp.
    return folder != NULL ? folder : "/tmp";
}

} // namespace

void ExpectDerivedDefaultsConsistent(c_Digitizer_t* d) {
    c_Parameter_t* decay = c_pfindc(d, 0, DPPL_PARAM_CH_TDECAY);
    ASSERT_NE(nullptr, decay);
    // Writing the decay back with its own value changes no input, so any derived value that then
    // differs from its preferred value comes from the recomputation.
    ASSERT_EQ(0, c_pset(d, decay, decay->value));
    for (int32_t code :
         {DPPL_PARAM_CH_TRAP_NORM, DPPL_PARAM_CH_GAINREG, DPPL_PARAM_CH_FAST_TRIANG_NORM,
          DPPL_PARAM_CH_FAST_TRIANG_SHIFT, DPPL_PARAM_CH_SLOW_TRIANG_NORM, DPPL_PARAM_CH_SLOW_TRIANG_SHIFT}) {
        c_Parameter_t* p = c_pfindc(d, 0, code);
        ASSERT_NE(nullptr, p) << code;
        EXPECT_EQ(p->preferred, p->value) << p->codename;
    }
}

::testing::AssertionResult IsClosedAndEmpty(const c_Digitizer_t* d) {
    // Checks run in order, and the first failing one returns with a message naming what was left.
    if (d->kind != DGTZ_KIND_CLOSED || d->handle != -1)
        return ::testing::AssertionFailure() << "kind " << d->kind << ", handle " << d->handle;
    if (d->boardColl != NULL || d->roBuffer.ROBuf != NULL || d->scope != NULL)
        return ::testing::AssertionFailure() << "board collection, readout buffer or scope buffer left";
    for (const c_ChannelRecord_t& ch : d->channels)
        if (ch.coll != NULL || ch.events != NULL)
            return ::testing::AssertionFailure() << "a channel collection or event array left";
    if (strcmp(d->descriptor.DPPTypeName, "DPP-NONE") != 0)
        return ::testing::AssertionFailure() << "type name " << d->descriptor.DPPTypeName;
    return ::testing::AssertionSuccess();
}

std::string FixtureBoard(const std::string& model, uint32_t family, uint32_t formFactor, const std::string& firmware,
                         uint32_t memoryCode, const std::string& extra) {
    // The extra text is spliced in as raw XML after the Memory element. Model number, channel
    // count, serial, ADC bits and board firmware are fixed.
    return "<Board name=\"fixture\"><Address link=\"usb\" number=\"9\"/>"
           "<Info model=\"" +
           model + "\" modelNumber=\"5780\" channels=\"8\" formFactor=\"" + std::to_string(formFactor) +
           "\" family=\"" + std::to_string(family) + "\" boardFirmware=\"4.22\" channelFirmware=\"" + firmware +
           "\" serial=\"9001\" adcBits=\"14\"/><Memory code=\"" + std::to_string(memoryCode) + "\"/>" + extra +
           "</Board>";
}

Profiles::Profiles(const std::string& boards) : path_(tempFolder() + "/SimulatedBoards.xml") {
    std::ofstream out(path_);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SimulatedBoards>\n" << boards << "\n</SimulatedBoards>\n";
    out.close();
    // The 1 overwrites any earlier value. The destructor unsets the variable rather than restoring
    // a previous one.
    setenv("ZARN_SIMBOARD_FILE", path_.c_str(), 1);
}

Profiles::~Profiles() {
    unsetenv("ZARN_SIMBOARD_FILE");
    unlink(path_.c_str());
}

} // namespace boardtest
