// The server's high-voltage commands over TCP, against a server process
// started on the simulated family-7 board with two HV channels.
#include <string>

#include "../server_commands/CommandTestSupport.h"
#include "../support/ShippedBoards.h"

namespace {

using cmdtest::kChannel;
using cmdtest::kHVChannel;
using cmdtest::kHVRange;
using cmdtest::Reader;
using cmdtest::Request;
using srvtest::Bytes;

using namespace srvtest::command;

class HVCommands : public cmdtest::ServerSuite {
protected:
    // One server serves the whole suite, so the supply's on-states carry from test to test; each
    // switching test therefore sends HV_OFF before it relies on a state.
    static void SetUpTestSuite() { startServer({}, testsup::serverOptions(testsup::shippedProfile("orlu-pha-hv"))); }

    // Returns the whole log so far; tests that need only one request's lines keep its size before
    // the request and read the text past it.
    static std::string hvLog() { return log("SRV_HVRange.txt"); }

    // The payload is the input mask, the output mask and the HV channel index; (0, 0, hv) switches
    // plainly, while (0, 1, hv) asks for the state back.
    static Bytes switchRequest(uint64_t in, uint64_t out, int32_t hv) {
        Request r;
        r.u64(in).u64(out).i32(hv);
        return r;
    }
    /* The on-state through command 45 without a new state. */
    static uint32_t onState(int32_t hv) {
        // No input bit is set, so no new state is given and the reply carries only the current
        // state word.
        Bytes reply = request(HV_ONOFF, switchRequest(0, 1, hv));
        Reader r(reply);
        EXPECT_EQ(0, r.status());
        return r.u32();
    }
    /* The supply's control register of HV channel hv, read with command 7. */
    static uint32_t controlRegister(int32_t hv) {
        Request r;
        // Masks 1 in and 2 out send the address and take back the value; the channel moves the
        // address by 0x100, so HV channel 1 reads 0x1334. Bit 0 of the value is the on bit that
        // the switching tests check.
        r.u64(1).u64(2).u32(0x1034u | uint32_t(2 + hv) << 8);
        Bytes reply = request(READ_REGISTER, r);
        Reader reader(reply);
        EXPECT_EQ(0, reader.status());
        return reader.u32();
    }
};

TEST_F(HVCommands, ChannelInfoReportsRangesAndPolarity) {
    for (int32_t hv : {0, 1}) {
        Bytes reply = request(HV_CHANNEL_INFO, Request().u64(0x3).i32(hv));
        Reader r(reply);
        ASSERT_EQ(0, r.status());
        EXPECT_EQ(1u, r.u32());
        EXPECT_EQ(hv, r.i32()); /* model ending in 'M': channel 1 negative */
        EXPECT_EQ(0u, r.left());
    }
    // Six bytes are the 2-byte status plus the one 4-byte polarity word that mask 0x2 asks for.
    Bytes polarityOnly = request(HV_CHANNEL_INFO, Request().u64(0x2).i32(1));
    EXPECT_EQ(6u, polarityOnly.size());

    // Each refused request gets a reply of its status alone. A channel outside 0 and 1 and an
    // unknown mask bit give -33, and a payload cut short gives -6.
    expectStatusAlone({{"channel 2", HV_CHANNEL_INFO, Request().u64(0x3).i32(2), -33},
                       {"channel -1", HV_CHANNEL_INFO, Request().u64(0x3).i32(-1), -33},
                       {"an unknown data bit", HV_CHANNEL_INFO, Request().u64(0x7).i32(0), -33},
                       {"no channel", HV_CHANNEL_INFO, Request().u64(0x3), -6}});
    EXPECT_NE(std::string::npos, hvLog().find("HV Channel '2' not found."));
    EXPECT_NE(std::string::npos, hvLog().find("Unsupported dataMask 0x7 (0x4 unknown)"));
}

TEST_F(HVCommands, RangeInfoReportsTheLimitsKindAndNames) {
    // Bits 0 to 23 ask for everything. Bits 0 to 20 give 21 doubles, three for each quantity, then
    // bit 21 gives an int and bits 22 and 23 give the two texts.
    Bytes reply = request(HV_RANGE_INFO, Request().u64(0xFFFFFF).path({1, kHVChannel, 0, kHVRange}));
    Reader r(reply);
    ASSERT_EQ(0, r.status());
    // Field k belongs to names[k / 3], so the third of each triple is the step; for VSET this is
    // 0, 5100 and 0.1.
    const double expected[21] = {0,    5100, 0.1,  0,  315, 0.01, 0, 5100, 0.1, 0, 315,
                                 0.01, 0,    5100, 20, 1,   500,  1, 1,    500, 1};
    const char* names[7] = {"VSET", "ISET", "VMON", "IMON", "VMAX", "RAMPUP", "RAMPDOWN"};
    for (int k = 0; k < 21; ++k)
        EXPECT_DOUBLE_EQ(expected[k], r.f64()) << names[k / 3] << " field " << k % 3;
    EXPECT_EQ(0, r.i32());
    EXPECT_EQ("HV_RANGE_HPGE", r.text());
    EXPECT_EQ("HPGe", r.text());
    EXPECT_EQ(0u, r.left());

    /* One field per bit, in bit order: bit 8 is the VMON step, bit 14 the VMAX step. */
    Bytes some =
        request(HV_RANGE_INFO, Request().u64((1u << 8) | (1u << 14) | (1u << 22)).path({0, kHVChannel, 0, kHVRange}));
    Reader s(some);
    ASSERT_EQ(0, s.status());
    EXPECT_DOUBLE_EQ(0.1, s.f64());
    EXPECT_DOUBLE_EQ(20, s.f64());
    EXPECT_EQ("HV_RANGE_HPGE", s.text());
    EXPECT_EQ(0u, s.left());

    /* Five path elements: the fifth is ignored. */
    Bytes five = request(HV_RANGE_INFO, Request().u64(1u << 21).path({0, kHVChannel, 0, kHVRange, 7}));
    ASSERT_EQ(0, status(five));
    EXPECT_EQ(6u, five.size());
}

TEST_F(HVCommands, RangeInfoRefusesPathsThatNameNoRange) {
    struct Case {
        Bytes payload;
        int16_t status;
        const char* message; /* nullptr: none expected */
    };
    // Path elements come as index and kind pairs. A missing index shows as -1 in the message, a
    // path of the wrong kind gives -10 with no "not found" line, and a path that is too long or
    // absent gives -6.
    const Case cases[] = {
        {Request().u64(1).path({0, kHVChannel}), -33, "Range '-1' not found on HV channel '0'."},
        {Request().u64(1).path({}), -33, "Range '-1' not found on HV channel '-1'."},
        {Request().u64(1).path({0, kHVRange}), -33, "Range '0' not found on HV channel '-1'."},
        {Request().u64(1).path({0, kHVChannel, 1, kHVRange}), -33, "Range '1' not found on HV channel '0'."},
        {Request().u64(1).path({2, kHVChannel, 0, kHVRange}), -33, "Range '0' not found on HV channel '2'."},
        {Request().u64(1).path({0, kHVChannel, -3, kHVRange}), -33, "Range '-3' not found on HV channel '0'."},
        {Request().u64(1).path({0, kHVChannel, 0, kChannel}), -10, nullptr},
        {Request().u64(1ull << 24).path({0, kHVChannel, 0, kHVRange}), -33, "Unsupported dataMask 0x1000000"},
        {Request().u64(1).path({0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0}), -6, nullptr},
        {Request().u64(1), -6, nullptr},
    };
    for (const Case& c : cases) {
        size_t logBefore = hvLog().size();
        Bytes reply = request(HV_RANGE_INFO, c.payload);
        EXPECT_EQ(c.status, status(reply)) << (c.message ? c.message : "");
        // Every refusal is the 2-byte status alone.
        EXPECT_EQ(2u, reply.size());
        std::string added = hvLog().substr(logBefore);
        if (c.message != nullptr)
            EXPECT_NE(std::string::npos, added.find(c.message)) << added;
        else
            EXPECT_EQ(std::string::npos, added.find("not found")) << added;
    }
}

TEST_F(HVCommands, OnOffReportsAndSwitchesTheChannel) {
    ASSERT_EQ(0, status(request(HV_OFF, switchRequest(0, 0, 0))));
    /* Without a new state nothing changes. */
    EXPECT_EQ(0u, onState(0));
    EXPECT_EQ(0u, onState(0));

    // The masks are in 1 and out 1 on channel 0, with new state 1: the channel is switched on and
    // the reply is the state before the switch.
    Bytes reply = request(HV_ONOFF, Request().u64(1).u64(1).i32(0).u32(1));
    Reader r(reply);
    ASSERT_EQ(0, r.status());
    EXPECT_EQ(0u, r.u32()); /* the state before */
    EXPECT_EQ(1u, onState(0));
    // Only the addressed channel's register changes; channel 1's on bit stays 0.
    EXPECT_EQ(1u, controlRegister(0) & 1);
    EXPECT_EQ(0u, controlRegister(1) & 1);

    // With output mask 0, the reply is the status alone even though the switch happens.
    reply = request(HV_ONOFF, Request().u64(1).u64(0).i32(0).u32(0));
    EXPECT_EQ(0, status(reply));
    EXPECT_EQ(2u, reply.size());
    EXPECT_EQ(0u, onState(0));

    expectStatusAlone({{"an unknown input bit", HV_ONOFF, Request().u64(2).u64(1).i32(0), -33},
                       {"the on word missing", HV_ONOFF, Request().u64(1).u64(1).i32(0), -6},
                       {"an unknown output bit", HV_ONOFF, Request().u64(0).u64(3).i32(0), -33},
                       {"channel 2", HV_ONOFF, Request().u64(0).u64(1).i32(2), -10}});
    // None of the refused requests changed the state.
    EXPECT_EQ(0u, onState(0));
}

TEST_F(HVCommands, OnAndOffSwitchThroughTheSetPath) {
    ASSERT_EQ(0, status(request(HV_OFF, switchRequest(0, 0, 1))));
    ASSERT_EQ(0, status(request(HV_ON, switchRequest(0, 0, 1))));
    EXPECT_EQ(1u, onState(1));
    EXPECT_EQ(1u, controlRegister(1) & 1);
    ASSERT_EQ(0, status(request(HV_OFF, switchRequest(0, 0, 1))));
    EXPECT_EQ(0u, onState(1));

    /* An input bit: refused before anything is done. */
    EXPECT_EQ(-33, status(request(HV_ON, switchRequest(1, 0, 1))));
    EXPECT_EQ(0u, onState(1));
    EXPECT_NE(std::string::npos, hvLog().find("Unsupported cmdMaskIn 0x1 (0x1 unknown)"));
    /* An output bit: the switch happens, the answer is -33. */
    EXPECT_EQ(-33, status(request(HV_ON, switchRequest(0, 1, 1))));
    EXPECT_EQ(1u, onState(1));
    EXPECT_EQ(-33, status(request(HV_OFF, switchRequest(0, 4, 1))));
    EXPECT_EQ(0u, onState(1));

    /* The channel is not checked by the command: the parameter look-up fails. */
    size_t logBefore = hvLog().size();
    // HV_ON and HV_OFF pass any channel through; it is the parameter look-up that answers -10,
    // which the log names.
    EXPECT_EQ(-10, status(request(HV_ON, switchRequest(0, 0, 2))));
    EXPECT_EQ(-10, status(request(HV_OFF, switchRequest(0, 0, -1))));
    EXPECT_NE(std::string::npos, hvLog().substr(logBefore).find("Parameter 'DPPL_PARAM_HVCH_ON' with code"));
    // The channel word is missing, so the payload is short and gets -6.
    EXPECT_EQ(-6, status(request(HV_ON, Request().u64(0).u64(0))));
}

} // namespace
