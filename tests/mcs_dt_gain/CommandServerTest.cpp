// Commands 46 to 52 over TCP against the server process: on the default
// simulated board (no MCS firmware), on a copy of the definitions whose
// pulse-height board has MCS and ADC-temperature parameters, and during real
// acquisitions that fill the time-interval spectrum and drive the gain
// stabiliser's temperature mode.
#include <cmath>
#include <fstream>

#include "../endtoend/EndToEndSupport.h"
#include "../server_commands/CommandTestSupport.h"
#include "../support/SimBoards.h"
#include "ZarnParameters.h"

using namespace cmdtest;
using namespace srvtest;
using namespace std::chrono_literals;

namespace {

// Reply status codes that every test compares against: success, a payload that could not be read
// (a field or path is missing), an index or path that names nothing valid, and a mask bit the
// command does not handle.
const int16_t kOk = 0, kDeserialize = -6, kInvalid = -10, kUnsupported = -33;

// Server parameter codes.
enum : int32_t {
    // Each code is the first element of a parameter path; the factor is read per channel as
    // {kFactor, 7, channel, 2}, and the spectrum parameters add the spectrum pair, such as
    // {kDTBins, 7, 0, 16}.
    kFactor = 1036, // PARAM_CH_FGAIN_TEMP
    kGainStabMode = 4003,
    kGainStabTime = 4006,
    kGainStabPpmc = 4007,
    kMcsChannels = 4100,
    kMcsCurrentChannel = 4107,
    kDTBins = 4200,
    kDTStep = 4201,
};

// Builds the payload that the clear and reset commands take: the input and output masks, then an
// index path.
Request maskPathRequest(uint64_t in, uint64_t out, std::initializer_list<int32_t> path) {
    Request r = maskRequest(in, out);
    r.path(path);
    return r;
}

// Reads a 64-bit count sent as two 32-bit words, the low word first. For example, a low word of 5
// and a high word of 1 give 0x100000005.
uint64_t u64At(Reader& reader) {
    uint64_t low = reader.u32();
    return low | (static_cast<uint64_t>(reader.u32()) << 32);
}

// --------------------------------------------------- the default board

class DefaultBoard : public ServerSuite {
protected:
    // Starts one server for the whole suite, so state set by one test stays for the next unless
    // that test restores it. The tests below search its log files for messages.
    static void SetUpTestSuite() { startServer({{"ZARN_LOG_LEVEL", "8"}}); }

    // Returns NAN when the status is not kOk, so a value comparison also fails besides the status
    // expectation.
    static double get(std::initializer_list<int32_t> path) {
        Bytes reply = request(GET_PARAMETER, parameterRequest(1, path));
        Reader reader(reply);
        EXPECT_EQ(reader.status(), kOk);
        return reader.status() == kOk ? reader.f64() : NAN;
    }
};

// Paths read as channel, type, spectrum index, type; the row names show that type 10 marks an MCS
// spectrum and type 9 an energy spectrum. Each row holds a name, a command, a payload and the
// expected status.
TEST_F(DefaultBoard, McsCommandsAnswerThatTheBoardHasNoMcsSpectrum) {
    expectStatusAlone({
        {"get: no MCS spectrum", GET_MCS, parameterRequest(7, {0, 2, 0, 10}), kInvalid},
        {"get: an energy spectrum's type", GET_MCS, parameterRequest(1, {0, 2, 0, 9}), kInvalid},
        {"get: no channel 9", GET_MCS, parameterRequest(1, {9, 2, 0, 10}), kInvalid},
        {"get: no path", GET_MCS, Request().u64(1), kDeserialize},
        {"clear: no MCS spectrum", CLEAR_MCS, maskPathRequest(0, 0, {0, 2, 0, 10}), kInvalid},
        {"clear: an input bit", CLEAR_MCS, maskPathRequest(1, 0, {0, 2, 0, 10}), kUnsupported},
        {"clear: no path", CLEAR_MCS, maskRequest(0, 0), kDeserialize},
        {"sweep of channel 0", MCS_SWEEP, Request(maskRequest(0, 0)).i32(0), kInvalid},
        {"sweep of channel 99", MCS_SWEEP, Request(maskRequest(0, 0)).i32(99), kInvalid},
        {"sweep of channel -1", MCS_SWEEP, Request(maskRequest(0, 0)).i32(-1), kInvalid},
        {"sweep: an input bit", MCS_SWEEP, Request(maskRequest(2, 0)).i32(0), kUnsupported},
        {"sweep: no channel", MCS_SWEEP, maskRequest(0, 0), kDeserialize},
    });
    // The refusals leave two messages in the MCS log: one names the missing spectrum index, and
    // one names the sweep-signal parameter that the default board lacks.
    EXPECT_NE(log("SRV_MCSLog.txt").find("Invalid MCS spectrum index '0'."), std::string::npos);
    EXPECT_NE(log("SRV_MCSLog.txt").find("Parameter 'DPPL_PARAM_CH_MCS_SWEEP_SIGNAL' with code"), std::string::npos);
}

TEST_F(DefaultBoard, TimeIntervalSpectrumIsReadSetAndClearedByItsIndexPath) {
    // Mask 0xF asks for four fields, sent in bit order: bins, entries, enable and reference
    // channel. The size is 2 status bytes, plus 1024 × 8 = 8192 bytes of bins, plus 8 + 4 + 4,
    // which is 8210 bytes.
    Bytes reply = request(GET_DT, parameterRequest(0xF, {0, 16}));
    ASSERT_EQ(status(reply), kOk);
    ASSERT_EQ(reply.size(), 2u + 1024 * 8 + 8 + 4 + 4) << "1024 bins by default";
    Reader all(reply);
    uint64_t sum = 0;
    // A freshly opened server has no events, so every bin is zero.
    for (int i = 0; i < 1024; i++)
        sum += u64At(all);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(u64At(all), 0u); // entries
    EXPECT_EQ(all.u32(), 0u);  // disabled after the open
    EXPECT_EQ(all.u32(), 0u);  // reference channel 0

    // Bit 2 alone enables and keeps the reference; bit 3 alone changes it.
    EXPECT_EQ(status(request(SET_DT, Request(parameterRequest(0x4, {0, 16})).u32(7))), kOk);
    // The enable flag was sent as 7 and reads back as 1, so it is stored as a flag. Mask 0x8 alone
    // changes only the reference channel to 3 and leaves the enable as it was.
    EXPECT_EQ(status(request(SET_DT, Request(parameterRequest(0x8, {0, 16})).u32(3))), kOk);
    // Mask 0xC returns the enable first and the reference channel second, following the order of
    // the bits.
    reply = request(GET_DT, parameterRequest(0xC, {0, 16}));
    Reader fields(reply);
    ASSERT_EQ(fields.status(), kOk);
    EXPECT_EQ(fields.u32(), 1u);
    EXPECT_EQ(fields.u32(), 3u);

    // Only spectrum index 0 of type 16 exists. A path with an odd number of elements, or one that
    // ends in another type, is invalid. When a path has several pairs, only the last pair counts:
    // {5, 16, 0, 16} clears spectrum 0. An output bit on a clear is refused, but the row's name
    // records that the spectrum is cleared all the same.
    expectStatusAlone({
        {"get: an unknown data bit", GET_DT, parameterRequest(0x10, {0, 16}), kUnsupported},
        {"get: an empty path", GET_DT, parameterRequest(1, {}), kInvalid},
        {"get: half a pair", GET_DT, parameterRequest(1, {0}), kInvalid},
        {"get: an energy spectrum's path", GET_DT, parameterRequest(1, {0, 9}), kInvalid},
        {"get: index 1", GET_DT, parameterRequest(1, {1, 16}), kInvalid},
        {"get: index -1", GET_DT, parameterRequest(1, {-1, 16}), kInvalid},
        {"get: no path", GET_DT, Request().u64(1), kDeserialize},
        {"set: a read-only field", SET_DT, Request(parameterRequest(0x1, {0, 16})).u64(0), kUnsupported},
        {"set: the field missing", SET_DT, parameterRequest(0x4, {0, 16}), kDeserialize},
        {"set: index 1", SET_DT, Request(parameterRequest(0x4, {1, 16})).u32(0), kInvalid},
        {"clear: an energy spectrum's path", CLEAR_DT, maskPathRequest(0, 0, {0, 9}), kInvalid},
        {"clear: an input bit", CLEAR_DT, maskPathRequest(4, 0, {0, 16}), kUnsupported},
        {"clear: index 2", CLEAR_DT, maskPathRequest(0, 0, {2, 16}), kInvalid},
        {"clear: an output bit (cleared all the same)", CLEAR_DT, maskPathRequest(0, 1, {0, 16}), kUnsupported},
        {"clear: the last pair counts", CLEAR_DT, maskPathRequest(0, 0, {5, 16, 0, 16}), kOk},
    });
    // Nothing of the refused sets was stored.
    reply = request(GET_DT, parameterRequest(0xC, {0, 16}));
    // The refused sets were rejected before storing anything: the enable is still 1 and the
    // reference channel is still 3.
    Reader kept(reply);
    EXPECT_EQ(kept.u32(), 1u);
    EXPECT_EQ(kept.u32(), 3u);
    EXPECT_NE(log("SRV_DTSpectrumLog.txt").find("Getting DeltaT Spectrum Info."), std::string::npos);

    // The bin count follows its parameter, held to the record by its range.
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kDTBins, 7, 0, 16}, 16))), kOk);
    // With mask 1 only the bins come back: 2 + 16 × 8 = 130 bytes.
    EXPECT_EQ(request(GET_DT, parameterRequest(1, {0, 16})).size(), 2u + 16 * 8);
    // A bin count beyond the parameter's range is accepted, but it is clamped to 4096. The reply
    // then has 2 + 4096 × 8 = 32770 bytes.
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kDTBins, 7, 0, 16}, 100000))), kOk);
    EXPECT_DOUBLE_EQ(get({kDTBins, 7, 0, 16}), 4096);
    EXPECT_EQ(request(GET_DT, parameterRequest(1, {0, 16})).size(), 2u + 4096 * 8);

    // Restores the enable, the reference channel and 1024 bins for the tests that share this
    // server.
    EXPECT_EQ(status(request(SET_DT, Request(parameterRequest(0xC, {0, 16})).u32(0).u32(0))), kOk);
    EXPECT_EQ(status(request(SET_PARAMETER, setValue({kDTBins, 7, 0, 16}, 1024))), kOk);
}

TEST_F(DefaultBoard, GainStabilizerIsSwitchedByCommand28AndResetByCommand49) {
    const uint64_t kGainStabBit = 0x400;
    // Bit 0x400 of the spectrum commands' mask carries the stabiliser's on/off flag. Sending 1
    // switches it on.
    EXPECT_EQ(status(request(SET_SPECTRUM, Request(parameterRequest(kGainStabBit, {0, 2, 0, 9})).u32(1))), kOk);
    Bytes reply = request(GET_SPECTRUM, parameterRequest(kGainStabBit, {0, 2, 0, 9}));
    ASSERT_EQ(status(reply), kOk);
    EXPECT_EQ(Reader(reply).u32(), 1u);

    // Command 49 with empty masks on channel 0's energy spectrum. No correction has run yet, so
    // the factor stays at 1.0.
    EXPECT_EQ(status(request(RESET_GAIN_STAB, maskPathRequest(0, 0, {0, 2, 0, 9}))), kOk);
    EXPECT_DOUBLE_EQ(get({kFactor, 7, 0, 2}), 1.0);
    // Each case gives a payload and the status it must get. Any input or output bit is
    // unsupported. A spectrum index of 1, channel 8, or the MCS type 10 in place of 9 is invalid.
    // A missing path cannot be read.
    struct Case {
        Bytes payload;
        int16_t status;
    } cases[] = {
        {maskPathRequest(1, 0, {0, 2, 0, 9}), kUnsupported}, {maskPathRequest(0, 2, {0, 2, 0, 9}), kUnsupported},
        {maskPathRequest(0, 0, {0, 2, 1, 9}), kInvalid},     {maskPathRequest(0, 0, {8, 2, 0, 9}), kInvalid},
        {maskPathRequest(0, 0, {0, 2, 0, 10}), kInvalid},    {maskRequest(0, 0), kDeserialize},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status(request(RESET_GAIN_STAB, c.payload)), c.status);

    // The value 2 is accepted, but the flag reads back as 0: only 1 was seen to switch it on.
    EXPECT_EQ(status(request(SET_SPECTRUM, Request(parameterRequest(kGainStabBit, {0, 2, 0, 9})).u32(2))), kOk);
    reply = request(GET_SPECTRUM, parameterRequest(kGainStabBit, {0, 2, 0, 9}));
    EXPECT_EQ(Reader(reply).u32(), 0u);
}

// An acquisition of the simulated board fills the time-interval spectrum of
// channel 0 against channel 1; command 52 clears it; the server quits
// cleanly with the carried time stamps it allocated.
TEST(TimeIntervalAcquisition, ARunFillsTheSpectrumAndClearingEmptiesIt) {
    // Uses its own server on a free port, because this test runs an acquisition and quits the
    // process.
    uint16_t port = freePort();
    ServerProcess server({"-p", std::to_string(port)});
    ASSERT_TRUE(server.waitReady()) << server.log();
    Client client(port);
    // A missing reply yields 1, which matches none of the status codes this test expects.
    auto status = [&](uint16_t command, const Bytes& payload) {
        auto reply = client.request(command, payload);
        return reply ? reply->status() : int16_t{1};
    };
    // The simulated events are a millisecond or so apart: bins of 1 ms.
    ASSERT_EQ(status(SET_PARAMETER, setValue({kDTStep, 7, 0, 16}, 1000000)), kOk);
    // With the step of 1 ms set just above, 4096 bins span about 4.1 s of intervals.
    ASSERT_EQ(status(SET_PARAMETER, setValue({kDTBins, 7, 0, 16}, 4096)), kOk);
    // Mask 0xC takes two fields in bit order: enable 1, then reference channel 0.
    ASSERT_EQ(status(SET_DT, Request(parameterRequest(0xC, {0, 16})).u32(1).u32(0)), kOk);
    ASSERT_EQ(status(START, acquisitionRequest()), kOk);

    // Mask 0x2 returns the entries alone. A failed read counts as 0, so waitFor keeps polling.
    auto entries = [&] {
        auto reply = client.request(GET_DT, parameterRequest(0x2, {0, 16}));
        if (!reply || reply->status() != kOk)
            return uint64_t{0};
        Reader r(reply->payload);
        return u64At(r);
    };
    EXPECT_TRUE(waitFor([&] { return entries() >= 50; }, 20000ms)) << server.log("SRVBoardThreadLog.txt");
    ASSERT_EQ(status(STOP, acquisitionRequest()), kOk);

    // Mask 0x3 returns the 4096 bins followed by the entries. The entries must equal the sum of
    // the bins, which shows that no interval fell outside the range.
    auto reply = client.request(GET_DT, parameterRequest(0x3, {0, 16}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), kOk);
    Reader r(reply->payload);
    uint64_t sum = 0;
    for (int i = 0; i < 4096; i++)
        sum += u64At(r);
    EXPECT_EQ(sum, u64At(r)) << "every entry lies in a bin";
    EXPECT_GT(sum, 0u);

    // After the clear the entries read 0. The quit must end the process with exit code 0 within 20
    // s.
    ASSERT_EQ(status(CLEAR_DT, maskPathRequest(0, 0, {0, 16})), kOk);
    EXPECT_EQ(entries(), 0u);
    ASSERT_EQ(status(QUIT, maskRequest(0, 0)), kOk);
    EXPECT_EQ(server.waitExit(20000ms), 0) << server.output();
}

// ------------------------------------------------ a board with MCS firmware

// The shipped definitions with MCS parameters on every channel of the
// pulse-height boards and an ADC temperature (45) with its reference (35).
class PatchedDefinitions {
public:
    // Copies the whole definitions directory into a temporary one and patches every XML file whose
    // name starts with "Orlu". The rfind at position 0 is a prefix test.
    PatchedDefinitions() {
        fs::copy(MORVANE_DEFINITIONS_DIR, dir_.path(), fs::copy_options::recursive);
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Orlu", 0) == 0 && entry.path().extension() == ".xml")
                patch(entry.path());
        }
    }
    std::string path() const { return dir_.path().string(); }

private:
    // Formats one XML line for a RANGE parameter, using the codename as its name as well. For
    // example, range("X", 0, 1, 0) gives min="0" max="1" defval="0" with an increment of 1.
    static std::string range(const char* codename, double min, double max, double def) {
        std::ostringstream line;
        line << "    <Parameter codename=\"" << codename << "\" type=\"RANGE\" name=\"" << codename
             << "\" regaddr=\"0\" acqon=\"TRUE\" min=\"" << min << "\" max=\"" << max << "\" incr=\"1\" defval=\""
             << def << "\"/>\n";
        return line.str();
    }
    // Inserts the lines before the first occurrence of the anchor. If the anchor is missing, the
    // assertion fails the current test and returns, leaving the text unchanged.
    static void insertBefore(std::string& text, const std::string& anchor, const std::string& lines) {
        size_t at = text.find(anchor);
        ASSERT_NE(at, std::string::npos) << anchor;
        text.insert(at, lines);
    }
    // Adds six on/off flags, the MCS channel count (1 to 32768, default 8), the dwell time and the
    // current channel to each channel's parameters. It also adds an ADC temperature of 45 with a
    // reference of 35 to the board's parameters, then rewrites the file in place.
    static void patch(const fs::path& file) {
        std::string text = readFile(file);
        std::string channel;
        for (const char* name : {"DPPL_PARAM_CH_MCS_SW_DWELL_ENABLE", "DPPL_PARAM_CH_MCS_HW_DWELL_ENABLE",
                                 "DPPL_PARAM_CH_MCS_SW_SWEEP_ENABLE", "DPPL_PARAM_CH_MCS_HW_SWEEP_ENABLE",
                                 "DPPL_PARAM_CH_MCS_MODE", "DPPL_PARAM_CH_MCS_SWEEP_SIGNAL"})
            channel += range(name, 0, 1, 0);
        channel += range("DPPL_PARAM_CH_MCS_CHANNELS", 1, 32768, 8);
        channel += range("DPPL_PARAM_CH_MCS_DWELL_TIME", 1, 1000000, 1000);
        channel += range("DPPL_PARAM_CH_MCS_CURRENT_CHANNEL", 0, 32767, 0);
        insertBefore(text, "  </ChannelParameters>", channel);
        insertBefore(text, "  </BoardParameters>",
                     range("DPPL_PARAM_TEMP_ADC0", -50, 150, 45) + range("DPPL_PARAM_TEMP_ADC0_REF", -50, 150, 35));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    TempDir dir_;
};

class McsBoard : public ServerSuite {
protected:
    // The definitions are copied before the server starts, because DRAVIKDIR points the server at
    // them.
    static void SetUpTestSuite() {
        definitions_ = new PatchedDefinitions;
        startServer({{"DRAVIKDIR", definitions_->path()}, {"ZARN_LOG_LEVEL", "8"}});
    }
    // Runs the base tear-down first, then deletes the copied definitions the server was started
    // on.
    static void TearDownTestSuite() {
        ServerSuite::TearDownTestSuite();
        delete definitions_;
        definitions_ = nullptr;
    }
    // State and pass default to 99, so a failed read is not mistaken for a real state or pass.
    struct Mcs {
        std::vector<uint32_t> counts;
        uint32_t state = 99, pass = 99;
    };
    // Mask 0x7 asks for counts, state and pass. There are no counts of the slots, so they are
    // derived from what is left: with 8 slots, 37 bytes follow the status, and (37 − 5) / 4 = 8.
    static Mcs getMcs(int32_t channel) {
        Bytes reply = request(GET_MCS, parameterRequest(0x7, {channel, 2, 0, 10}));
        Reader reader(reply);
        EXPECT_EQ(reader.status(), kOk);
        Mcs m;
        if (reader.status() != kOk)
            return m;
        // The counts have no count of their own: what is left after them is
        // the one-byte state and the pass.
        size_t slots = (reader.left() - 5) / 4;
        for (size_t i = 0; i < slots; i++)
            m.counts.push_back(reader.u32());
        m.state = reader.raw(1)[0];
        m.pass = reader.u32();
        EXPECT_EQ(reader.left(), 0u);
        return m;
    }
    static double get(std::initializer_list<int32_t> path) {
        Bytes reply = request(GET_PARAMETER, parameterRequest(1, path));
        Reader reader(reply);
        EXPECT_EQ(reader.status(), kOk);
        return reader.status() == kOk ? reader.f64() : NAN;
    }
    static inline PatchedDefinitions* definitions_ = nullptr;
};

// Every slot starts at 0, with state 0 and pass 1. Setting channel 3 to 3 slots leaves channel 0
// at the default of 8. Bit 0x8 of the mask is unknown, so the reply holds only the 2-byte status.
TEST_F(McsBoard, Command46SendsTheSweepsSlotsStateAndPass) {
    Mcs m = getMcs(0);
    EXPECT_EQ(m.counts, std::vector<uint32_t>(8, 0));
    EXPECT_EQ(m.state, 0u);
    EXPECT_EQ(m.pass, 1u);
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kMcsChannels, 7, 3, 2, 0, 10}, 3))), kOk);
    EXPECT_EQ(getMcs(3).counts.size(), 3u);
    EXPECT_EQ(getMcs(0).counts.size(), 8u);
    Bytes reply = request(GET_MCS, parameterRequest(0x8 | 0x4, {0, 2, 0, 10}));
    EXPECT_EQ(status(reply), kUnsupported);
    EXPECT_EQ(reply.size(), 2u);
}

TEST_F(McsBoard, SweepSignalsAndClearsReachTheChannel) {
    // A sweep signal on a channel that doesn't run resets its current MCS
    // channel to 0.
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kMcsCurrentChannel, 7, 0, 2, 0, 10}, 5))), kOk);
    ASSERT_DOUBLE_EQ(get({kMcsCurrentChannel, 7, 0, 2, 0, 10}), 5);
    EXPECT_EQ(status(request(MCS_SWEEP, Request(maskRequest(0, 0)).i32(0))), kOk);
    EXPECT_DOUBLE_EQ(get({kMcsCurrentChannel, 7, 0, 2, 0, 10}), 0);
    // An output bit is refused, and channel 8 does not name an MCS spectrum on this board.
    EXPECT_EQ(status(request(MCS_SWEEP, Request(maskRequest(0, 1)).i32(0))), kUnsupported);
    EXPECT_EQ(status(request(MCS_SWEEP, Request(maskRequest(0, 0)).i32(8))), kInvalid);

    // Starts set state and pass 1, stops state 3; command 48 clears.
    ASSERT_EQ(status(request(START, acquisitionRequest())), kOk);
    Mcs m = getMcs(2);
    EXPECT_EQ(m.state, 1u);
    EXPECT_EQ(m.pass, 1u);
    ASSERT_EQ(status(request(STOP, acquisitionRequest())), kOk);
    EXPECT_EQ(getMcs(2).state, 3u);
    // As the message below notes, a clear whose mask is refused still resets the state to 0, while
    // the pass stays at 1.
    EXPECT_EQ(status(request(CLEAR_MCS, maskPathRequest(0, 1, {2, 2, 0, 10}))), kUnsupported);
    m = getMcs(2);
    EXPECT_EQ(m.state, 0u) << "cleared before the mask was refused";
    EXPECT_EQ(m.pass, 1u);
    EXPECT_EQ(status(request(CLEAR_MCS, maskPathRequest(0, 0, {2, 2, 0, 10}))), kOk);
    EXPECT_NE(log("SRV_MCSLog.txt").find("Getting MCS Spectrum Info."), std::string::npos);
}

TEST_F(McsBoard, TemperatureModeSetsTheFactorFromTheAdcTemperature) {
    // 45 degrees against a reference of 35 at 100 ppm per degree: 0.999.
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kGainStabMode, 7, 0, 2, 0, 9}, 2))), kOk);
    // The stabiliser of channel 0's energy spectrum is set to mode 2 at 100 ppm, with a time of 1,
    // and switched on with bit 0x400. The factor reaches 0.999 only while the acquisition runs, so
    // the check polls it for up to 15 s.
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kGainStabPpmc, 7, 0, 2, 0, 9}, 100))), kOk);
    ASSERT_EQ(status(request(SET_PARAMETER, setValue({kGainStabTime, 7, 0, 2, 0, 9}, 1))), kOk);
    ASSERT_EQ(status(request(SET_SPECTRUM, Request(parameterRequest(0x400, {0, 2, 0, 9})).u32(1))), kOk);
    ASSERT_EQ(status(request(START, acquisitionRequest())), kOk);
    bool corrected = waitFor([] { return std::fabs(get({kFactor, 7, 0, 2}) - 0.999) < 1e-9; }, 15000ms);
    EXPECT_TRUE(corrected) << log("SRV_GainStabilizer.txt") << log("SRVBoardThreadLog.txt");
    // Only channel 0's stabiliser was switched on, so channel 1's factor keeps its value of 1.0.
    EXPECT_DOUBLE_EQ(get({kFactor, 7, 1, 2}), 1.0) << "channel 1's stabiliser is off";
    // The interval's correction reached channel 0's gain register while the
    // board runs (fine gain 1.0 times the factor, filter lengths in samples).
    auto reg = [](uint32_t address) {
        // Reads a register through the server with masks 0x1 and 0x2. A failed read returns a
        // fixed value.
        Reader r(request(READ_REGISTER, Request(maskRequest(0x1, 0x2)).u32(address)));
        return r.status() == kOk ? r.u32() : 0xDEADBEEFu;
    };
    // The expected gain is floor(0.999 × 2^shift × 65535 / (decay × rise)). For example, with
    // decay × rise = 2048 and a shift of 11, it is 0.999 × 65535 = 65469.5, so 65469.
    const double decayTimesRise = static_cast<double>(reg(0x1068) & 0xFFFF) * (reg(0x105C) & 0xFFFF);
    const int shift = static_cast<int>(reg(0x1080) & 0x3F);
    EXPECT_EQ(reg(0x10C4) & 0xFFFF, static_cast<uint32_t>(std::ldexp(0.999, shift) * 65535.0 / decayTimesRise));
    ASSERT_EQ(status(request(STOP, acquisitionRequest())), kOk);
    EXPECT_NE(log("SRV_GainStabilizer.txt").find("New Fine Gain correction value 0.999000 set."), std::string::npos);

    // Disabling keeps the factor; command 49 on a disabled stabiliser applies
    // it again unchanged.
    ASSERT_EQ(status(request(SET_SPECTRUM, Request(parameterRequest(0x400, {0, 2, 0, 9})).u32(0))), kOk);
    // The stabiliser is now disabled, yet command 49 still succeeds and the stored factor stays at
    // 0.999.
    EXPECT_EQ(status(request(RESET_GAIN_STAB, maskPathRequest(0, 0, {0, 2, 0, 9}))), kOk);
    EXPECT_NEAR(get({kFactor, 7, 0, 2}), 0.999, 1e-9);
}

// ------------------------------------- the correction reaches the gain register

// The boards whose firmware computes a gain register from the fine gain (its
// shift at 0x1n80 bits 0-5, the gain at 0x1nC4): asked of each board the
// server opens, through the library and the plug-in, by setting channel 1's
// fine gain and reading its gain register back.
std::vector<BoardCase> fineGainBoards() {
    // For each board case, opens every shipped profile of the same name directly through the
    // library. It sets channel 1's fine gain to 1.25 and keeps the board only if its gain register
    // then reads a different value.
    std::vector<BoardCase> boards;
    for (const BoardCase& board : kBoards) {
        for (const testsup::SimProfile& profile : testsup::shippedProfiles().boards) {
            testsup::OpenedRecord record;
            if (profile.name != board.name || testsup::openProfile(record.get(), profile) != 0)
                continue;
            c_Parameter_t* fineGain = c_pfindc(record.get(), 1, DPPL_PARAM_CH_FGAIN);
            c_Parameter_t* gainRegister = c_pfindc(record.get(), 1, DPPL_PARAM_CH_GAINREG);
            double before = 0.0, after = 0.0;
            // The conditions run in order: the null checks come first, then the register is read
            // before and after the set. Any failed call skips the board.
            if (fineGain != NULL && gainRegister != NULL && c_pget(record.get(), gainRegister, &before) == 0 &&
                c_pset(record.get(), fineGain, 1.25) == 0 && c_pget(record.get(), gainRegister, &after) == 0 &&
                after != before)
                boards.push_back(board);
        }
    }
    return boards;
}

class FineGainRegister : public ::testing::TestWithParam<BoardCase> {};

// While the board acquires, the stabiliser applies a new correction factor
// (command 49) without a refusal, and it reaches channel 1's gain register:
// shift and gain are those of the fine gain times the factor, from the filter
// lengths the board holds; channel 0 keeps its gain.
TEST_P(FineGainRegister, ChangesWithTheFactorDuringAcquisition) {
    // Each run starts its own server with the board's options on a free port.
    const BoardCase& board = GetParam();
    const int32_t ch = 1;
    const int32_t kFineGain = 1035; // PARAM_CH_ENERGY_FINE_GAIN
    uint16_t port = freePort();
    std::vector<std::string> arguments = {"-p", std::to_string(port)};
    arguments.insert(arguments.end(), board.options.begin(), board.options.end());
    ServerProcess server(arguments);
    ASSERT_TRUE(server.waitReady()) << server.log();
    Client client(port);
    // A stop waits for the board thread's cycle: give a busy machine time.
    auto call = [&](uint16_t command, const Bytes& payload) {
        // Waits up to 30 s for each reply. With no reply, fixed two bytes are returned, so the
        // Readers below still find a status to compare with kOk.
        std::optional<Reply> reply;
        if (client.send(packet(command, payload)))
            reply = client.receive(30000ms);
        return reply ? reply->payload : Bytes{0xFF, 0x7F};
    };
    auto value = [&](int32_t code, int32_t channel) {
        Reader r(call(GET_PARAMETER, parameterRequest(1, {code, 7, channel, 2})));
        return r.status() == kOk ? r.f64() : NAN;
    };
    auto reg = [&](uint32_t address) {
        Reader r(call(READ_REGISTER, Request(maskRequest(0x1, 0x2)).u32(address)));
        return r.status() == kOk ? r.u32() : 0xDEADBEEFu;
    };
    // Channel registers sit at 0x1000 plus the channel shifted left by 8: 0x1100 for channel 1, so
    // its gain register is at 0x11C4 while channel 0's is at 0x10C4.
    const uint32_t base = 0x1000u | (static_cast<uint32_t>(ch) << 8);
    Request start = maskRequest(0, 0);
    // One bit per channel starts all of them. For example, 2 channels give (1 << 2) − 1 = 0x3.
    start.u32((1u << board.channels) - 1);

    ASSERT_EQ(Reader(call(SET_PARAMETER, setValue({kFineGain, 7, ch, 2}, 1.25))).status(), kOk);
    ASSERT_EQ(Reader(call(START, start)).status(), kOk);
    // Both gain registers are read during the acquisition, after the fine gain of 1.25 has been
    // set.
    const uint32_t before = reg(base | 0xC4) & 0xFFFF;
    const uint32_t otherBefore = reg(0x10C4) & 0xFFFF;

    ASSERT_EQ(Reader(call(SET_PARAMETER, setValue({kFactor, 7, ch, 2}, 0.9))).status(), kOk);
    ASSERT_EQ(Reader(call(RESET_GAIN_STAB, maskPathRequest(0, 0, {ch, 2, 0, 9}))).status(), kOk)
        << server.log("SRV_GainStabilizer.txt") << server.log("SRVParameterLog.txt");

    // The fine gain times the factor: 1.25 × 0.9 = 1.125.
    const double gain = value(kFineGain, ch) * value(kFactor, ch);
    EXPECT_NEAR(gain, 1.125, 1e-9);
    const double decay = reg(base | 0x68) & 0xFFFF; // filter lengths in samples
    const double rise = reg(base | 0x5C) & 0xFFFF;
    const uint32_t shift = reg(base | 0x80) & 0x3F;
    // The shift is floor(log2(decay × rise / gain)) and the gain register is gain × 2^shift ×
    // 65535 / (decay × rise), truncated. For example, with decay × rise = 1000: 1000 / 1.125 =
    // 888.9, whose log2 is 9.8, so the shift is 9; then 1.125 × 512 × 65535 / 1000 = 37748.16, so
    // the register holds 37748.
    EXPECT_EQ(shift, static_cast<uint32_t>(std::log2(decay * rise / gain)));
    const uint32_t after = reg(base | 0xC4) & 0xFFFF;
    EXPECT_EQ(after, static_cast<uint32_t>(std::ldexp(gain, static_cast<int>(shift)) * 65535.0 / (decay * rise)));
    EXPECT_NE(after, before);
    EXPECT_EQ(reg(0x10C4) & 0xFFFF, otherBefore) << "channel 0 has its own factor";

    // The stop uses the same channel mask as the start. Neither log may show a failed
    // stabilisation or a refused fine-gain set.
    ASSERT_EQ(Reader(call(STOP, start)).status(), kOk);
    const std::string thread = server.log("SRVBoardThreadLog.txt");
    EXPECT_EQ(thread.find("Error in handleGainStabilization."), std::string::npos);
    EXPECT_EQ(server.log("SRVParameterLog.txt").find("Can't set simple parameter 'Energy fine gain'"),
              std::string::npos);
    ASSERT_EQ(Reader(call(QUIT, maskRequest(0, 0))).status(), kOk);
    EXPECT_EQ(server.waitExit(20000ms), 0) << server.output();
}

// Instantiates one test for each board that fineGainBoards kept, named by caseName.
INSTANTIATE_TEST_SUITE_P(Shipped, FineGainRegister, ::testing::ValuesIn(fineGainBoards()), caseName);

} // namespace
