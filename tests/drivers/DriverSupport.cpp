/*
 * Provides helpers for the driver tests: a single-channel decode into a hand-made record, pulse
 * generation shaped to a format's ADC range, a copy of a channel's decoded events, and checks of
 * event word counts and single charge words. ExpectChargeWords drives Record::decode and
 * Record::event, and the header's ExpectEventsOfPulses compares against the events that Events
 * copies.
 */
#include "DriverSupport.h"

#include <gtest/gtest.h>
#include <math.h>

namespace drvtest {

int Record::decode(GENERIC_ChannelDecoder_t decoder, uint32_t ch, std::vector<uint32_t> words, int32_t* decoded) {
    GENERIC_InvalidateReadCache(d_);
    c_ChannelRecord_t& rec = d_->channels[ch];
    // The decoder gets the channel's full capacity and first event, so each call writes from slot
    // 0 over whatever an earlier call left.
    return decoder(d_, ch, words.data(), rec.capacity, rec.events, decoded);
}

std::vector<Pulse> MakePulses(uint32_t seed, const std::vector<uint32_t>& channels, uint32_t perChannel,
                              uint64_t maxGap, uint32_t fullScale, uint32_t samples, uint32_t adcBits) {
    /* Values below 2^adcBits: baseline at an eighth of the range, the step
     * folded into half of it. */
    const int32_t top = (1 << adcBits) - 1;
    // For 12 bits, top is 4095: the baseline is 511 and steps stay below 2047, so energy 5000
    // folds to 906.
    const PulseShape shape{
        top / 8, top, [](uint32_t energy, int32_t ceiling) { return (int32_t)(energy % (uint32_t)(ceiling / 2)); }};
    return testsup::GeneratePulses(seed, channels, perChannel, maxGap, fullScale, samples, shape);
}

std::vector<c_DPPEvent_t> Events(const Record& r, uint32_t ch) {
    const c_ChannelRecord_t& rec = r->channels[ch];
    // Copies only the nEvents decoded events, not the channel's whole capacity.
    return std::vector<c_DPPEvent_t>(rec.events, rec.events + rec.nEvents);
}

void ExpectEventWords(const c_DPPEvent_t& e, bool waves, uint32_t units, bool extras, uint32_t samples) {
    EXPECT_EQ(4u * (waves ? units : 0) + 2 + (extras ? 1 : 0), e.sizeWords);
    if (!waves) {
        EXPECT_EQ(nullptr, e.waveform);
        return;
    }
    ASSERT_NE(nullptr, e.waveform);
    ASSERT_EQ(samples, e.waveform->nSamples);
}

void ExpectChargeWords(Record& r, GENERIC_ChannelDecoder_t decoder, uint32_t ch,
                       std::initializer_list<ChargeWordCase> cases) {
    constexpr uint32_t kChargeWordOnly = 1u << 30;
    for (const ChargeWordCase& c : cases) {
        _clearChannelTimeState(r.get(), (int32_t)ch);
        int32_t n = -1;
        // Size 3 holds the header, a format word with only bit 30 set, and one charge word with no
        // tag word.
        ASSERT_EQ(0, r.decode(decoder, ch, {0x80000003u, kChargeWordOnly, c.word}, &n)) << std::hex << c.word;
        ASSERT_EQ(1, n);
        const c_DPPEvent_t& e = r.event(ch, 0);
        EXPECT_EQ(c.energy, e.energy) << std::hex << c.word;
        EXPECT_EQ(c.shortCharge, e.shortCharge) << std::hex << c.word;
        EXPECT_EQ(c.flags, e.flags) << std::hex << c.word;
        EXPECT_EQ(0u, e.timeStamp) << std::hex << c.word;
    }
}

} // namespace drvtest
