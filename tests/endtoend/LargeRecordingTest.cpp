// Every board records with waveforms at large settings (10 us records, 64
// events per aggregate, 160 aggregates per transfer, or the nearest the board
// takes), and the server replays its own recording: command 23 opens it and
// the replay gives the live run's spectra bin for bin (the standard-waveform
// firmware, which has no spectra: its waveforms of the record length).
//
// The sanitised server backs every byte of its waveform buffers, so a board
// records on as many channels as keep their traces at 8,000 samples together
// (the default board's eight channels of 10 us; at least two channels): the
// header still asks for more than a fixed budget would grant, on every board
// whose traces are long. The cases run one at a time (their property), at a
// tenth of the usual rate: waveforms of 10 us on every event, recorded, are a
// heavy load for a sanitised server on a busy machine.
#include <gtest/gtest.h>

#include <cmath>

#include "EndToEndSupport.h"

using namespace srvtest;
using namespace srvtest::command;
using namespace std::chrono_literals;

namespace {

const int32_t PARAM_RECLEN = 0, PARAM_EVENTAGGR = 3, PARAM_NABLT = 4;
const uint32_t kTraceSamplesOfAllChannels = 8000;
const uint64_t kLiveEntries = 50;

class LargeRecording : public ServerOnBoard {
protected:
    void SetUp() override { startServer({{"ZARN_SIMBOARD_FILE", profilesWithRates(folder_.path(), 0.1).string()}}); }

    // A board parameter's value as the board took it.
    double boardValue(int32_t code) {
        Bytes where;
        putU64(where, 1);
        for (uint32_t v : {2u, static_cast<uint32_t>(code), 7u})
            putU32(where, v);
        auto reply = client_->request(GET_PARAMETER, where);
        EXPECT_TRUE(reply && reply->status() == SUCCESS) << "parameter " << code;
        if (!reply || reply->status() != SUCCESS)
            return NAN;
        double value;
        uint64_t bits = getU64(reply->payload, 2);
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    double samplePeriodNs() {
        Bytes mask;
        putU64(mask, 1u << 16);
        auto info = client_->request(BOARD_INFO, mask);
        EXPECT_TRUE(info && info->status() == SUCCESS);
        return info ? getU32(info->payload, 2) / 1000.0 : NAN;
    }
    // The channels that record: the first few, the others switched off
    // before the buffers grow (the board starts and stops as a whole: the
    // standard-waveform firmware has no channel run gates).
    uint32_t recordingMask(double traceSamples) {
        uint32_t channels = GetParam().channels;
        uint32_t fit = static_cast<uint32_t>(kTraceSamplesOfAllChannels / traceSamples);
        uint32_t used = std::min(channels, std::max(2u, fit));
        return (1u << used) - 1u;
    }
    bool waveformOn(uint32_t mask, uint32_t samples) {
        return waitFor(
            [&] {
                for (uint32_t ch = 0; ch < GetParam().channels; ch++) {
                    if ((mask & (1u << ch)) == 0)
                        continue;
                    auto reply = client_->request(GET_WAVEFORM, dataRequest(0x1, static_cast<int32_t>(ch)));
                    if (!reply || reply->status() != SUCCESS || (reply->payload.size() - 2) / 2 < samples)
                        return false;
                }
                return true;
            },
            60000ms);
    }
    bool entriesOnEveryChannel(uint32_t mask, const std::function<uint64_t(uint32_t)>& goal) {
        return waitFor(
            [&] {
                for (uint32_t ch = 0; ch < GetParam().channels; ch++)
                    if ((mask & (1u << ch)) != 0 && spectrum(ch).histogrammed() < goal(ch))
                        return false;
                return true;
            },
            120000ms);
    }
    TempDir folder_;
};

TEST_P(LargeRecording, TheServerReplaysWhatItRecorded) {
    const BoardCase& board = GetParam();
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_RECLEN, -1, 10000.0)), SUCCESS);
    // The waveforms hold the record length (up to the firmware's next whole
    // unit of samples).
    const double traceSamples = boardValue(PARAM_RECLEN) / samplePeriodNs();
    const uint32_t recordSamples = static_cast<uint32_t>(std::floor(traceSamples));
    const uint32_t mask = recordingMask(traceSamples);
    for (uint32_t ch = 0; ch < board.channels; ch++)
        if ((mask & (1u << ch)) == 0)
            ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_CH_ENABLED, static_cast<int32_t>(ch), 0.0)), SUCCESS);
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_EVENTAGGR, -1, 64.0)), SUCCESS);
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_NABLT, -1, 160.0)), SUCCESS);
    ASSERT_EQ(status(SET_PARAMETER, setParameter(PARAM_WAVEFORMS, -1, 1.0)), SUCCESS) << boardLog();
    std::cout << "[ settings ] " << board.name << ": record length " << boardValue(PARAM_RECLEN) << " ns ("
              << traceSamples << " samples), " << boardValue(PARAM_EVENTAGGR) << " events per aggregate, "
              << boardValue(PARAM_NABLT) << " aggregates per transfer, channels 0x" << std::hex << mask << std::dec
              << "\n";

    ASSERT_EQ(status(SET_RUN_FILE, runFileName("large.zrn")), SUCCESS);
    ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    if (board.waveformsOnly)
        EXPECT_TRUE(waveformOn(mask, recordSamples)) << boardLog();
    else
        EXPECT_TRUE(entriesOnEveryChannel(mask, [](uint32_t) { return kLiveEntries; })) << boardLog();
    ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    std::vector<Spectrum> live;
    for (uint32_t ch = 0; ch < board.channels && !board.waveformsOnly; ch++)
        live.push_back(spectrum(ch));

    ASSERT_EQ(status(LOAD_RUN_FILE, fixedText("large.zrn", 200)), SUCCESS)
        << server_->log("ZarnROBuffDumperLog.txt") << server_->log("SRVAcquisitionControlLog.txt");
    for (uint32_t ch = 0; ch < board.channels && !board.waveformsOnly; ch++)
        ASSERT_EQ(status(CLEAR_SPECTRUM, clearSpectrumRequest(ch)), SUCCESS);
    ASSERT_EQ(status(START, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    if (board.waveformsOnly)
        EXPECT_TRUE(waveformOn(mask, recordSamples)) << boardLog();
    else
        EXPECT_TRUE(entriesOnEveryChannel(mask, [&](uint32_t ch) { return live[ch].histogrammed(); })) << boardLog();
    ASSERT_EQ(status(STOP, acquisitionRequest(allChannels())), SUCCESS) << boardLog();
    for (uint32_t ch = 0; ch < board.channels && !board.waveformsOnly; ch++) {
        if ((mask & (1u << ch)) != 0)
            EXPECT_GE(live[ch].entries, kLiveEntries) << "channel " << ch;
        EXPECT_TRUE(spectrum(ch) == live[ch]) << "channel " << ch << ": the replay's bins differ from the live run's";
    }
}

INSTANTIATE_TEST_SUITE_P(SimulatedBoards, LargeRecording, ::testing::ValuesIn(kBoards), caseName);

} // namespace
