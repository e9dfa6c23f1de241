/*
 * Builds an open digitizer record with no board behind it. The constructor fills the descriptor
 * from the format and enables each channel; board and channel store software-only parameters
 * through add, each in a collection made on first use; allocate sizes the readout and event
 * buffers; load copies words into the readout buffer, at most its allocated size; walk runs the
 * generic decoder over it. The destructor frees buffers and collections before the record itself.
 */
#include "SoftRecord.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "ZarnBoard_GENERIC.h"
#include "ZarnRecordMemory.h"

namespace testsup {

namespace {

constexpr int32_t kBoardFirst = 0, kChannelFirst = 200, kCollectionSize = 150;
constexpr uint64_t kReadoutBytes = 8u << 20;

// Every value passes this check, so a set value is kept without any board check.
bool softwareOnly(const c_ParamRef_t*) { return true; }

} // namespace

SoftRecord::SoftRecord(const SoftFormat& f, const char* model) : d_(new c_Digitizer_t) {
    _resetDgtz(d_);
    d_->kind = DGTZ_KIND_OPEN;
    d_->handle = -1;
    c_BoardDescriptor_t& b = d_->descriptor;
    snprintf(b.ModelName, sizeof b.ModelName, "%s", model);
    b.SerialNumber = 1;
    b.DPPCode = f.dppCode;
    b.DPPMinorRev = f.minor;
    b.FamilyCode = f.family;
    b.SamplePeriod = f.periodNs;
    b.TimeTagBits = f.timeTagBits;
    b.EnergyBits = f.energyBits;
    b.ADCBits = b.ADC_NBits = f.adcBits;
    b.NumChannels = f.channels;
    b.NumGroups = f.groups;
    // Groups count when the format has them: 4 groups of 16 channels gives 4, no groups and 8
    // channels gives 8.
    b.Channels = f.groups ? f.groups : f.channels;
    for (uint32_t ch = 0; ch < f.channels; ++ch)
        channel(ch, DPPL_PARAM_CH_ENABLED, 1);
}

SoftRecord::~SoftRecord() {
    _freeDgtzBuffers(d_);
    _freeParamCollections(d_);
    delete d_;
}

c_Parameter_t* SoftRecord::add(c_ParamCollection_t** collection, int32_t first, int32_t code, double value,
                               uint8_t index) {
    if (*collection == NULL)
        *collection = _pcnew(kCollectionSize, first);
    c_Parameter_t* p = _pretrieve(*collection, code);
    // A code already present only takes the new value, so each code keeps one parameter.
    if (p != NULL) {
        p->value = p->preferred = value;
        return p;
    }
    p = c_pnew(d_);
    p->code = code;
    p->index = index;
    p->value = p->preferred = value;
    p->min = -1e12;
    p->max = 1e12;
    p->swcheck = softwareOnly;
    snprintf(p->name, sizeof p->name, "param %d", (int)code);
    // A parameter the collection refuses is deleted here and NULL returned.
    if (_pcinsert(*collection, p, code) != 0) {
        c_pdelete(p);
        return NULL;
    }
    return p;
}

c_Parameter_t* SoftRecord::board(int32_t code, double value) {
    return add(&d_->boardColl, kBoardFirst, code, value, 0xFF);
}

c_Parameter_t* SoftRecord::channel(uint32_t ch, int32_t code, double value) {
    return add(&d_->channels[ch].coll, kChannelFirst, code, value, (uint8_t)ch);
}

void SoftRecord::allocate(uint32_t events, uint32_t withWaveform, uint32_t samples) {
    ASSERT_EQ(0, _bfixedalloc(d_, kReadoutBytes, events, withWaveform, samples));
    if (withWaveform == 0) /* the allocator gives every event a waveform for 0 */
        for (uint32_t ch = 0; ch < d_->descriptor.NumChannels; ++ch) {
            for (uint32_t i = 0; i < d_->channels[ch].capacity; ++i)
                _freeWaveforms(&d_->channels[ch].events[i]);
            d_->channels[ch].waveformsAllocated = 0;
        }
}

void SoftRecord::load(const std::vector<uint32_t>& words, int64_t bytes) {
    size_t size = words.size() * sizeof(uint32_t);
    if (size > d_->roBuffer.ROAllocSize)
        size = d_->roBuffer.ROAllocSize;
    memcpy(d_->roBuffer.ROBuf, words.data(), size);
    // A negative bytes means the copied size: 3 words give 12 bytes. A given count is stored as it
    // is, even past the copied bytes.
    d_->roBuffer.ROBytes = bytes >= 0 ? (uint32_t)bytes : (uint32_t)size;
}

int SoftRecord::walk() { return GENERIC_GetEvents(d_, &d_->roBuffer); }

} // namespace testsup
