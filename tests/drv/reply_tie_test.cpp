// Replies tied to the request that asked for them, as bus scripts: late replies, other
// nodes asking the same, and a bus that is never quiet.
#include "drv/console_commands.hpp"
#include "wire_fixture.hpp"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace drvtest;
namespace con = ferrovane::console;

namespace {

vrk_loconet_msg console_cmd(con::command c, con::values v = {}) {
    return con::build(c, v);
}

con::values cv(int n) {
    con::values v;
    v.cv = n;
    return v;
}

con::values sw(int n, int dir = 0) {
    con::values v;
    v.sw_adr = n;
    v.sw_dir = dir;
    return v;
}

// Sends through the console's own path and gives the reply it takes, or the error text.
std::string reply_of(vrk_loconet_ctx& ctx, vrk_loconet_msg cmd,
                     std::optional<vrk_loconet_msg>& reply) {
    try {
        reply = con::send(ctx, cmd);
        return "ok";
    } catch (const vrk_exception& e) {
        return e.text();
    }
}

} // namespace

using ReplyTie = wire_test;

class SlowProgrammer : public wire_test {
protected:
    SlowProgrammer()
        : wire_test([] {
              sim::options o = fast();
              o.programmer = sim::prog_timing::realistic();
              return o;
          }()) {}
};

TEST_F(SlowProgrammer, AProgrammerReplyThatCameTooLateIsNeverTheNextReadsValue) {
    bus.set_cv(8, 13);
    sim::fault_rule deaf{};
    deaf.kind = sim::fault::no_station;
    deaf.opcode = OPC_WR_SL_DATA;
    deaf.count = 1;
    bus.add_fault(deaf);
    connect();
    std::optional<vrk_loconet_msg> reply;
    EXPECT_EQ(reply_of(cmd, console_cmd(con::command::cv_read, cv(1)), reply),
              "vrk_loconet_ctx::send_cmdSend(OPC_WR_SL_DATA) Timeout Error");
    // CV 1's final reply (value 3) turns up while CV 8 is being read.
    const std::size_t from = bus.log_end();
    auto read8 = std::async(std::launch::async, [&] {
        std::optional<vrk_loconet_msg> r;
        const std::string outcome = reply_of(cmd, console_cmd(con::command::cv_read, cv(8)), r);
        return std::pair(outcome, r);
    });
    ASSERT_TRUE(bus.wait_message(sim::party::client, {OPC_WR_SL_DATA}, from));
    bus.inject(with_checksum("E7 0E 7C 20 00 00 00 00 00 00 03 00 00"));
    const auto [outcome, r] = read8.get();
    ASSERT_EQ(outcome, "ok");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->u.prog.cv, 8);
    EXPECT_EQ(r->u.prog.cv_data, 13);
}

TEST_F(ReplyTie, AnotherNodesSwitchQueryAheadOfOursGetsItsOwnAnswer) {
    connect();
    std::optional<vrk_loconet_msg> reply;
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::power_on), reply), "ok");
    // Switch 1 closed; switch 7, never commanded, reads thrown.
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_req, sw(1, 0)), reply), "ok");
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(1)), reply), "ok");
    ASSERT_TRUE(reply.has_value());
    const std::uint8_t switch1 = reply->u.long_ack.ack1;
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(7)), reply), "ok");
    ASSERT_TRUE(reply.has_value());
    ASSERT_NE(reply->u.long_ack.ack1, switch1) << "switch 7 must read otherwise than switch 1";

    for (int round = 0; round < 5; ++round) {
        // Another throttle asks about switch 7 just before our question about switch 1: the
        // station answers it first, with the same opcode and no switch number.
        bus.inject(with_checksum("BC 06 00"));
        ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(1)), reply), "ok");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->u.long_ack.ack1, switch1) << "round " << round;
    }
}

class SaturatedBus : public wire_test {
protected:
    SaturatedBus()
        : wire_test([] {
              sim::options o = paced();
              o.background_rate = sim::saturated;
              return o;
          }()) {}
};

TEST_F(SaturatedBus, CommandsWaitForAFreeLineAndAreConfirmedOnTheirFirstWrite) {
    connect();
    constexpr int commands = 20;
    int ok = 0;
    for (int i = 0; i < commands; ++i)
        if (outcome_of(cmd, command(OPC_GPON)) == "ok") ++ok;
    EXPECT_EQ(ok, commands);
    // A machine that stalls past the echo limit may cost a write again; a write into the
    // middle of another node's message would cost one nearly every time.
    EXPECT_LE(messages_from(bus, sim::party::client).size(), std::size_t{commands + 2});
}

// A buffered interface that holds each command 5 ms before the wire, so that another node's
// request injected as ours is written goes on the bus ahead of our echo.
class BufferedForeign : public wire_test {
protected:
    BufferedForeign()
        : wire_test([] {
              sim::options o = paced();
              o.adapter = sim::adapter_kind::locobuffer;
              o.adapter_delay = 5ms;
              return o;
          }()) {
        vrk_link_settings s;
        s.adapter = "locobuffer";
        hub.driver().set_link_settings(s);
        bus.set_turnout(10, sim::turnout_state::thrown); // answered B4 3C 50
        bus.set_turnout(21, sim::turnout_state::closed); // answered B4 3C 30
    }

    // The station ignores the next switch query it hears: another node's, below.
    void next_query_unanswered() {
        sim::fault_rule deaf{};
        deaf.kind = sim::fault::no_station;
        deaf.opcode = OPC_SW_STATE;
        deaf.count = 1;
        bus.add_fault(deaf);
    }

    // Our query about switch 10, with another node's BC 13 (switch 20) on the bus just
    // before its echo; `then` runs once the station has answered one of the two.
    std::string query_10_behind_another(const std::function<void()>& then,
                                        std::optional<vrk_loconet_msg>& reply) {
        const std::size_t from = bus.log_end();
        auto ours = std::async(std::launch::async, [&] {
            return reply_of(cmd, console_cmd(con::command::sw_state, sw(10)), reply);
        });
        EXPECT_TRUE(bus.wait_message(sim::party::client, {0xBC, 0x09}, from));
        bus.inject(hex("BC 13 00 50"));
        EXPECT_TRUE(bus.wait_message(sim::party::station, {0xB4, 0x3C}, from));
        then();
        return ours.get();
    }
};

const char* const ambiguous_fail =
    "vrk_loconet_ctx::send_cmdSend(OPC_SW_STATE) Fail\n"
    "Another node asked the station the same kind of question meanwhile, and which answer "
    "was ours cannot be told: try again.";

// Another node's query went unanswered; the station's one answer, 50h, was ours, and the
// answer after it, 30h, went to a third query. Neither may be printed as ours unless it is.
TEST_F(BufferedForeign, AnUnansweredForeignQueryNeverShiftsAnotherNodesAnswerOntoOurs) {
    connect();
    next_query_unanswered();
    std::optional<vrk_loconet_msg> reply;
    const std::string outcome = query_10_behind_another(
        [&] {
            bus.inject(hex("BC 14 00 57"));
            ASSERT_TRUE(bus.wait_message(sim::party::station, {0xB4, 0x3C, 0x30}));
        },
        reply);
    if (outcome == "ok") {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->u.long_ack.ack1, 0x50);
    } else {
        EXPECT_EQ(outcome, ambiguous_fail);
    }
}

// The same without the third query: the one answer may be ours or the other node's, and the
// verdict says so once the station's time to answer ours has passed, not as a time-out.
TEST_F(BufferedForeign, OneAnswerForTwoQueriesIsReportedAsAmbiguousNotAsATimeout) {
    connect();
    std::optional<vrk_loconet_msg> reply;
    for (const bool learned : {false, true}) {
        if (learned) { // the station's answer time, from a query of our own
            ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(21)), reply), "ok");
        }
        next_query_unanswered();
        EXPECT_EQ(query_10_behind_another([] {}, reply), ambiguous_fail) << learned;
    }
}

// Another node's query that went unanswered is given up once the station would have answered
// it, so our query after it takes the station's answer to ours.
TEST_F(BufferedForeign, AForeignQueryLeftUnansweredAgesOutWithTheStationsAnswerTime) {
    connect();
    std::optional<vrk_loconet_msg> reply;
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(21)), reply), "ok");
    next_query_unanswered();
    const std::size_t from = bus.log_end();
    bus.inject(hex("BC 13 00 50"));
    ASSERT_TRUE(bus.wait_message(sim::party::node, {0xBC, 0x13}, from));
    // Well past the time the station took for ours, well within the second a request lived.
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(reply_of(cmd, console_cmd(con::command::sw_state, sw(10)), reply), "ok");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->u.long_ack.ack1, 0x50);
}
