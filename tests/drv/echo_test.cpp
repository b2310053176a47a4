// Transmission and the echo check, as bus scripts against the simulated adapter.
#include "platform/tick.hpp"
#include "wire_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace drvtest;

namespace {

const bytes gpon = hex("83 7C");
const bytes gpoff = hex("82 7D");

sim::fault_rule on_gpon(sim::fault kind, int count = -1) {
    sim::fault_rule r{};
    r.kind = kind;
    r.opcode = OPC_GPON;
    r.count = count;
    return r;
}

} // namespace

using Echo = wire_test;

TEST_F(Echo, CompleteEchoSendsOnceAndTheEchoIsMonitored) {
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client), std::vector<bytes>{gpon});
    ASSERT_TRUE(wait_queued(monitor, 1));
    EXPECT_EQ(wires_of(monitor), std::vector<bytes>{gpon});
    EXPECT_TRUE(cmd.peek_all().empty()); // the echo is no reply
}

TEST_F(Echo, ACommandWithAReplyCompletesOnTheReply) {
    connect();
    vrk_loconet_msg rq = read_slot(3);
    EXPECT_TRUE(cmd.send_cmd(rq));
    EXPECT_TRUE(rq.sent);
    EXPECT_EQ(rq.done_event, &cmd.send_event);
    const auto replies = cmd.peek_all();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front().opc, OPC_SL_RD_DATA);
    EXPECT_EQ(replies.front().u.sl_data.slot, 3);
}

TEST_F(Echo, NoEchoWritesThreeTimesThenFails) {
    bus.add_fault(on_gpon(sim::fault::no_echo));
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    EXPECT_EQ(messages_from(bus, sim::party::client), (std::vector<bytes>{gpon, gpon, gpon}));
}

TEST_F(Echo, MatchOnTheThirdAttemptCompletesAsSent) {
    bus.add_fault(on_gpon(sim::fault::no_echo, 2));
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client), (std::vector<bytes>{gpon, gpon, gpon}));
}

TEST_F(Echo, APartialEchoIsNoMatchAndTheCommandIsWrittenAgain) {
    sim::fault_rule half{};
    half.kind = sim::fault::partial_echo;
    half.opcode = OPC_SW_REQ;
    half.count = 1;
    half.keep = 2;
    bus.add_fault(half);
    connect();
    vrk_loconet_msg sw = command(OPC_SW_REQ);
    sw.u.sw_req.sw = 1;
    sw.u.sw_req.sw_closed = 1;
    sw.u.sw_req.sw_on = 1;
    EXPECT_EQ(outcome_of(cmd, sw), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client),
              (std::vector<bytes>{hex("B0 00 30 7F"), hex("B0 00 30 7F")}));
}

TEST_F(Echo, APartialEchoNeverMatchesOnBytesLeftFromAnEarlierRead) {
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok"); // the read buffer now starts 83 7C
    const std::size_t from = bus.log_end();
    sim::fault_rule one_byte = on_gpon(sim::fault::partial_echo, 1);
    one_byte.keep = 1;
    bus.add_fault(one_byte);
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    // Only "83" came back for the first write: it must be written again, not matched against
    // the 7C of the earlier echo.
    EXPECT_EQ(messages_from(bus, sim::party::client, from), (std::vector<bytes>{gpon, gpon}));
}

TEST_F(Echo, ACorruptedEchoIsNoMatchEvenWithAValidChecksum) {
    for (int keep : {-1, 1}) {
        sim::fault_rule flip = on_gpon(sim::fault::corrupt_echo, 1);
        flip.keep = keep;
        bus.clear_faults();
        bus.add_fault(flip);
        hub.close();
        connect();
        const std::size_t from = bus.log_end();
        EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok") << "keep " << keep;
        EXPECT_EQ(messages_from(bus, sim::party::client, from), (std::vector<bytes>{gpon, gpon}))
            << "keep " << keep;
        hub.detach(monitor);
        hub.detach(cmd);
    }
}

TEST_F(Echo, ALateEchoConfirmsTheFirstWriteAtEveryLength) {
    // Late by what a loaded machine or a USB adapter adds: each command goes on the bus once.
    const std::vector<std::pair<const char*, vrk_loconet_msg>> cases = {
        {"2-byte", command(OPC_GPON)},
        {"4-byte", read_slot(3)},
        {"14-byte", cv_read(1)},
    };
    for (const auto& [name, msg] : cases) {
        for (const auto delay : {4ms, 12ms, 40ms}) {
            sim::fault_rule late{};
            late.kind = sim::fault::late_echo;
            late.opcode = static_cast<std::uint8_t>(msg.opc);
            late.delay = delay;
            bus.clear_faults();
            bus.add_fault(late);
            if (!hub.connected()) connect();
            const std::size_t from = bus.log_end();
            EXPECT_EQ(outcome_of(cmd, msg), "ok") << name << " " << delay.count() << " ms";
            EXPECT_EQ(messages_from(bus, sim::party::client, from).size(), 1u)
                << name << " " << delay.count() << " ms";
        }
    }
}

TEST_F(Echo, AnEchoLaterThanTheLimitIsWrittenAgainAndReachesTheMonitor) {
    sim::fault_rule late = on_gpon(sim::fault::late_echo);
    late.delay = 150ms;
    bus.add_fault(late);
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    // The first write's echo, 150 ms late, came while a later attempt waited: it confirms.
    const auto writes = messages_from(bus, sim::party::client);
    EXPECT_GE(writes.size(), 2u);
    EXPECT_LE(writes.size(), 3u);
    ASSERT_TRUE(wait_queued(monitor, writes.size()));
    EXPECT_EQ(count_of(wires_of(monitor), gpon), writes.size());
}

TEST_F(Echo, AnotherNodesMessageAheadOfTheEchoIsPassedOverAndTheFirstWriteConfirmed) {
    // The other node had the line first: its whole message, then the echo.
    bus.add_fault(on_gpon(sim::fault::echo_after_node, 1));
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client), (std::vector<bytes>{gpon}));
    ASSERT_TRUE(wait_queued(monitor, 2));
    const auto seen = wires_of(monitor);
    EXPECT_NE(seen[0], gpon); // the other node's message came first
    EXPECT_EQ(count_of(seen, gpon), 1u);
}

TEST_F(Echo, AnEchoSplitByTheAdapterStillConfirmsTheFirstWrite) {
    // The tty or a USB adapter hands over the echo in two parts, the second 30 ms late.
    sim::fault_rule split{};
    split.kind = sim::fault::split_echo;
    split.opcode = OPC_WR_SL_DATA;
    split.keep = 5;
    split.delay = 30ms;
    bus.add_fault(split);
    connect();
    EXPECT_EQ(outcome_of(cmd, write_slot3()), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client).size(), 1u);
}

class SlowStation : public wire_test {
protected:
    SlowStation()
        : wire_test([] {
              sim::options o = fast();
              o.processing_delay = 20ms;
              return o;
          }()) {}
};

TEST_F(SlowStation, AReplyStampedAcrossTheTickWrapStillCompletesTheCommand) {
    connect();
    // The counter wraps 3 ms after the command is stamped; the reply comes 20 ms later.
    ferrovane::platform::set_tick_count(0xFFFF'FFFCu);
    vrk_loconet_msg rq = read_slot(3);
    EXPECT_EQ(outcome_of(cmd, rq), "ok");
    EXPECT_GE(cmd.last_cmd.stamp, 0xFFFF'FFF0u); // written by this thread only
    const auto replies = cmd.peek_all();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_LT(replies.front().stamp, 0x1000u);
}

TEST_F(SlowStation, AReplyToThePreviousCommandNeverEndsTheNextOnesWait) {
    connect();
    // Another throttle keeps reading slot 3, so replies that match the previous command are
    // offered right up to the moment the next command takes its place.
    const vrk_loconet_msg slot3 = decoded(with_checksum("E7 0E 03 00 03 00 00 00 00 00 00 00 00"));
    const std::jthread throttle([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            vrk_loconet_msg m = slot3;
            m.stamp = ferrovane::platform::tick_count();
            cmd.on_receive(m);
            std::this_thread::yield();
        }
    });
    int ended_early = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(outcome_of(cmd, read_slot(3)), "ok");
        ASSERT_EQ(outcome_of(cmd, read_slot(5)), "ok");
        const auto replies = cmd.take_all();
        const bool answered =
            std::any_of(replies.begin(), replies.end(), [](const vrk_loconet_msg& r) {
                return r.opc == OPC_SL_RD_DATA && r.u.sl_data.slot == 5;
            });
        if (!answered) ++ended_early;
    }
    EXPECT_EQ(ended_early, 0) << "read of slot 5 returned before slot 5 was answered";
}

TEST_F(Echo, AnEchoAndItsReplyInOneReadDoNotMakeASentCommandFail) {
    // Hold the I/O thread after it has queued the echo and the reply, before it compares the
    // echo: the reply is filtered and signals first.
    std::atomic<bool> reply_first{false};
    hub.driver().set_echo_hook([&] {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (!cmd.peek_all().empty()) {
                reply_first = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    connect();
    EXPECT_EQ(outcome_of(cmd, read_slot(3)), "ok");
    EXPECT_TRUE(reply_first.load());
    EXPECT_EQ(cmd.peek_all().size(), 1u);
}

TEST_F(Echo, ReceivedBytesGoBeforeTransmission) {
    // Hold the I/O thread in the first command's echo check while a second command queues
    // and another node's message lands in the port.
    ferrovane::platform::event held(ferrovane::platform::reset_mode::manual);
    ferrovane::platform::event release(ferrovane::platform::reset_mode::manual);
    bool first = true;
    hub.driver().set_echo_hook([&] {
        if (!std::exchange(first, false)) return;
        held.set();
        release.wait(10s);
    });
    connect();
    auto a = send_async(cmd, command(OPC_GPON));
    ASSERT_TRUE(held.wait(10s));
    vrk_loconet_ctx other(false);
    hub.attach(other);
    auto b = send_async(other, command(OPC_GPOFF));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (hub.driver().tx_queue_size() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hub.driver().tx_queue_size(), 2u);
    bus.inject(hex("B2 05 50 18"));
    ASSERT_TRUE(bus.wait_message(sim::party::node, {0xB2}));
    release.set();
    EXPECT_EQ(a.get(), "ok");
    EXPECT_EQ(b.get(), "ok");
    // Written after the waiting bytes were read, GPOFF's echo matched at once; written first,
    // its echo would have found the sensor report ahead of it.
    EXPECT_EQ(count_of(messages_from(bus, sim::party::client), gpoff), 1u);
    hub.detach(other);
}

using PacedEcho = paced_wire_test;

// The echo of a 14-byte programming write, late enough to end after the attempt's limit but
// begun before it, ends while the next attempt waits for the line: it confirms the first
// write, so the station is asked once and answers once.
TEST_F(PacedEcho, AnEchoThatEndsBeforeTheNextWriteConfirmsTheCommand) {
    sim::fault_rule late{};
    late.kind = sim::fault::late_echo;
    late.opcode = OPC_WR_SL_DATA;
    late.delay = 56ms;
    bus.add_fault(late);
    connect();
    vrk_loconet_msg write8 = cv_read(8);
    write8.u.prog.pcmd = 0x60; // paged write
    write8.u.prog.cv_data = 77;
    EXPECT_EQ(outcome_of(cmd, write8), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client).size(), 1u);
    EXPECT_EQ(messages_from(bus, sim::party::station).size(), 2u); // B4 6F 01, then the E7
}
