/*
 * Builds test records on the simulated boards and small file helpers. The HandBoard constructor
 * opens the Orlu profile through the board-access layer, copies GetInfo into the descriptor and
 * overrides its DPP fields. It fixes the simulator's clock mode and seed, registers every
 * parameter through add, and sizes buffers last with c_brealloc. board and channel differ only in
 * which collection, first code and index they pass to add.
 */
#include "AcqSupport.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ZarnDigitizer.h"

namespace acqtest {

namespace {

// Passed to _pcnew as the first code and slot count of the board and channel collections.
constexpr int32_t kBoardFirst = 0, kChannelFirst = 200, kCollectionSize = 150;

// The swcheck given to register-less parameters: it accepts every parameter.
bool softwareOnly(const c_ParamRef_t*) { return true; }

} // namespace

HandBoard::HandBoard(uint32_t enabledMask) : d_(new c_Digitizer_t) {
    _resetDgtz(d_);
    const c_ConnParams_t at = OrluPha();
    EXPECT_EQ(ZARN_DGTZ_OpenDigitizer2(at.linkType, &at.linkNumber, at.node, at.vmeBase, &d_->handle), 0);
    ZARN_DGTZ_BoardInfo_t info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(ZARN_DGTZ_GetInfo(d_->handle, &info), 0);
    memcpy(&d_->descriptor, &info, sizeof info);
    c_BoardDescriptor_t& b = d_->descriptor;
    // Fixed values replace what GetInfo reported for these fields.
    b.DPPCode = 128;
    b.DPPMinorRev = 70;
    b.SamplePeriod = 10.0;
    b.TimeTagBits = 30;
    b.EnergyBits = 15;
    b.ADCBits = 14;
    // The cast keeps the low 8 bits of Channels; the channel loop and eventsRead cover this many
    // channels.
    b.NumChannels = (uint8_t)b.Channels;
    d_->kind = DGTZ_KIND_OPEN;
    c_mutex_init(&d_->mutex);
    // With the manual clock, board time moves only through advance; the fixed seed makes each run
    // generate the same events.
    ZarnSim_SetClockMode(link(), ZARN_SIM_CLOCK_MANUAL);
    ZarnSim_SetSeed(link(), 5);

    board(DPPL_PARAM_ACQRUNNING, 0, 0x8104, 0x4);
    board(DPPL_PARAM_PLLLOCKED, 1, 0x8104, 0x80);
    board(DPPL_PARAM_MANUAL_FLUSH, 0, 0x8190)->acqon = 1;
    board(DPPL_PARAM_AUTOFLUSH_ENABLE, 0);
    board(DPPL_PARAM_WAVEFORMS, 0);
    board(DPPL_PARAM_NABLT, 4);      /* the board's 0xEF1C */
    board(DPPL_PARAM_EVENTAGGR, 16); /* the board's 0x1n34 */
    board(DPPL_PARAM_RECLEN, 0);
    for (uint32_t ch = 0; ch < b.NumChannels; ++ch) {
        channel(ch, DPPL_PARAM_CH_ENABLED, 1);
        channel(ch, DPPL_PARAM_CH_ACQ_RUN, 0, 0x10A0 | (ch << 8), 0x1);
        channel(ch, DPPL_PARAM_CH_GAINREG, 1);
        channel(ch, DPPL_PARAM_CH_TIME_OFFSET, 0);
        // Bit ch of enabledMask picks the channel's state; e.g. 0x05 leaves only channels 0 and 2
        // on.
        enable(ch, (enabledMask >> ch) & 1u);
    }
    EXPECT_EQ(c_brealloc(d_), 0);
}

HandBoard::~HandBoard() {
    c_freeDgtz(d_);
    delete d_;
}

c_Parameter_t* HandBoard::add(c_ParamCollection_t** collection, int32_t first, int32_t code, double value,
                              uint8_t index, uint32_t address, uint32_t mask) {
    // Each collection is created on its first parameter.
    if (*collection == NULL)
        *collection = _pcnew(kCollectionSize, first);
    // A repeated code reuses the parameter, so later calls only change value, address and mask; a
    // failed insert deletes the new one and returns NULL.
    c_Parameter_t* p = _pretrieve(*collection, code);
    if (p == NULL) {
        p = c_pnew(d_);
        p->code = code;
        p->index = index;
        p->min = -1e12;
        p->max = 1e12;
        snprintf(p->name, sizeof p->name, "param %d", (int)code);
        if (_pcinsert(*collection, p, code) != 0) {
            c_pdelete(p);
            return NULL;
        }
    }
    p->value = p->preferred = value;
    p->regaddr = address;
    p->mask = mask;
    // Address 0 marks a software-only parameter.
    p->swcheck = address == 0 ? softwareOnly : NULL;
    return p;
}

c_Parameter_t* HandBoard::board(int32_t code, double value, uint32_t address, uint32_t mask) {
    return add(&d_->boardColl, kBoardFirst, code, value, 0xFF, address, mask);
}

c_Parameter_t* HandBoard::channel(uint32_t ch, int32_t code, double value, uint32_t address, uint32_t mask) {
    return add(&d_->channels[ch].coll, kChannelFirst, code, value, (uint8_t)ch, address, mask);
}

void HandBoard::enable(uint32_t ch, bool on) {
    channel(ch, DPPL_PARAM_CH_ENABLED, on ? 1 : 0);
    // Read-modify-write keeps the other channels' bits: 0xFF with channel 3 off becomes 0xF7.
    uint32_t mask = peek(0x8120);
    poke(0x8120, on ? mask | (1u << ch) : mask & ~(1u << ch));
}

uint32_t HandBoard::peek(uint32_t address) const {
    uint32_t value = 0;
    EXPECT_EQ(ZarnSim_PeekRegister(link(), address, &value), 0);
    return value;
}

void HandBoard::poke(uint32_t address, uint32_t value) const {
    EXPECT_EQ(ZarnSim_PokeRegister(link(), address, value), 0);
}

void HandBoard::advance(uint64_t ns) const { EXPECT_EQ(ZarnSim_AdvanceClock(link(), ns), 0); }

uint64_t HandBoard::generated(uint32_t ch) const {
    uint64_t generated = 0, lost = 0;
    EXPECT_EQ(ZarnSim_GetChannelCounts(link(), ch, &generated, NULL, &lost), 0);
    return generated - lost;
}

uint32_t HandBoard::eventsRead() const {
    uint32_t sum = 0;
    for (uint32_t ch = 0; ch < d_->descriptor.NumChannels; ++ch)
        sum += d_->channels[ch].nEvents;
    return sum;
}

TempFile::TempFile(const std::string& stem) {
    // mkdtemp fills in the X's in place; if it fails the file goes straight under /tmp, and the
    // destructor unlinks only the file.
    char pattern[] = "/tmp/acq_test_XXXXXX";
    const char* folder = mkdtemp(pattern);
    path_ = std::string(folder != NULL ? folder : "/tmp") + "/" + stem;
}

TempFile::~TempFile() { unlink(path_.c_str()); }

} // namespace acqtest
