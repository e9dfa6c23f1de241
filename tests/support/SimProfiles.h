/* The shipped simulated boards (ShippedBoards.h) and what each can do, asked
 * of the part of the system that knows it: the profile (address, model,
 * serial, channels, family, firmware code), the library's firmware tables
 * (waveforms only, the waveform unit) and the simulator's (does it serve the
 * firmware).
 * The every-board tables of the tests are made from these, so that a new
 * profile is covered wherever it can be without an edit to any test.
 *
 * A program that includes this links ZarnComm and the white-box library
 * (dravik_white_box). */
#ifndef TEST_SUPPORT_SIM_PROFILES_H
#define TEST_SUPPORT_SIM_PROFILES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "CBoard_Scope.h"
#include "ShippedBoards.h"
#include "ZarnDPPLayer.h"
#include "ZarnFirmwareTable.h"

namespace testsup {

/* The standard waveform firmware (DPP codes 0 and 1) runs on several
 * families; everything about it goes by the family. */
inline bool isWaveformFirmware(uint32_t dppCode) {
    const ZarnFirmware_t* row = ZarnFirmware_Find(static_cast<int32_t>(dppCode));
    return row != NULL && row->walker == ZARN_WALKER_SCOPE;
}

/* The library: the firmware records waveforms only (no spectra, no list of
 * events, no channel run gates). */
inline bool waveformsOnly(const SimProfile& p) { return isWaveformFirmware(p.dppCode); }

/* The library supports the profile's firmware on its family. */
inline bool librarySupports(const SimProfile& p) {
    if (ZarnFirmware_Find(static_cast<int32_t>(p.dppCode)) == NULL)
        return false;
    if (!isWaveformFirmware(p.dppCode))
        return true;
    const SCOPE_Family_t* family = SCOPE_FindFamily(p.info.FamilyCode);
    return family != NULL && family->init != NULL;
}

/* The simulator has a register map of the standard waveform firmware for
 * the family (any other family runs the generic waveform map; the device's
 * family runs the device's map whatever the firmware). */
inline bool simulatorRunsWaveformsOn(uint32_t family) {
    const uint32_t noSuchFamily = 0xFFFFFFF0u;
    const zsim::FamilyMap& map = zsim::FamilyMapFor(family, 0);
    return &map != &zsim::FamilyMapFor(noSuchFamily, 0) && &map != &zsim::FamilyMapFor(family, DPPL_DPPCODE_MORVANE);
}

/* The simulator has the firmware's row: its register map (for the standard
 * waveform firmware, the family's) and the encoder of its data. A board
 * whose firmware it lacks opens but never yields data. */
inline bool simulatorServes(const SimProfile& p) {
    ZarnSim_Encoder_t encoder;
    if (!zsim::FindEncoder(p.dppCode, &encoder))
        return false;
    return !isWaveformFirmware(p.dppCode) || simulatorRunsWaveformsOn(p.info.FamilyCode);
}

/* The library's firmware row gives the board's channels a real and a dead
 * time: counters of the board, which only the row's minor revisions above
 * its bound have, or the register-level device's sums. Elsewhere the times
 * stay 0. */
inline bool countsTime(const SimProfile& p) {
    const ZarnFirmware_t* row = ZarnFirmware_Find(static_cast<int32_t>(p.dppCode));
    if (row == NULL)
        return false;
    switch (row->timeCounters.kind) {
    case ZARN_TIME_COUNTERS_REGISTERS: return p.dppMinor > static_cast<uint32_t>(row->timeCounters.aboveMinorRev);
    case ZARN_TIME_COUNTERS_DEVICE: return true;
    default: return false;
    }
}

/* The library's connection parameters of the profile's address (the device
 * without connection parameters has none). */
inline c_ConnParams_t connectionOf(const SimProfile& p) {
    c_ConnParams_t params;
    memset(&params, 0, sizeof params);
    params.linkType = p.linkType;
    params.linkNumber = p.linkNumber;
    params.node = p.node;
    params.vmeBase = p.vmeBase;
    snprintf(params.address, sizeof params.address, "%s", p.addressText.c_str());
    return params;
}

/* The connection parameters of the shipped board of this name. */
inline c_ConnParams_t connectionOf(const std::string& name) { return connectionOf(shippedProfile(name)); }

/* Opens the profile's board into the record as the server does: by its
 * connection parameters, or, for the device without connection parameters,
 * with none. */
inline int openProfile(c_Digitizer_t* record, const SimProfile& p) {
    if (p.noConnection)
        return c_newDigitizer(record, NULL);
    c_ConnParams_t params = connectionOf(p);
    return c_newDigitizer(record, &params);
}

} // namespace testsup

#endif
