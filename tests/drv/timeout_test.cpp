// Cases that end in a sender's 5000 ms time-out. They run beside other tests, so nothing
// here counts echo attempts, which a loaded machine's scheduler can add to.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace drvtest;

namespace {

const bytes gpon = hex("83 7C");

} // namespace

using TimingOut = wire_test;

TEST_F(TimingOut, StopIsPromptWhileIdleAndWhileACommandWaits) {
    connect();
    auto t0 = std::chrono::steady_clock::now();
    hub.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

    hub.connect(bus.slave_path());
    bus.set_station(false);
    auto waiting = send_async(cmd, read_slot(3));
    ASSERT_TRUE(bus.wait_message(sim::party::adapter, {0xBB, 0x03}));
    t0 = std::chrono::steady_clock::now();
    hub.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(waiting.get(), "vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) Timeout Error");
}

TEST_F(TimingOut, ACommandThatTimedOutWhileClosedIsNeverSentLater) {
    connect();
    hub.close();
    {
        vrk_loconet_msg gone = command(OPC_GPON); // the record ends with this scope
        EXPECT_EQ(outcome_of(cmd, gone), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Timeout Error");
    }
    const std::size_t from = bus.log_end();
    hub.connect(bus.slave_path());
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPOFF)), "ok");
    EXPECT_EQ(count_of(messages_from(bus, sim::party::client, from), gpon), 0u);
}

TEST_F(TimingOut, ThePortVanishingShowsOneBoxAndLaterCommandsFailAtOnce) {
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    bus.vanish();
    ASSERT_TRUE(shown.wait_for(1));
    // Open without I/O thread: nothing will write a command, so it fails now, not in 5 s.
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    EXPECT_EQ(hub.driver().tx_queue_size(), 0u);
    hub.close();

    const std::size_t gone = bus.log_end();
    bus.reappear();
    ASSERT_TRUE(bus.wait_for(
        [](const sim::log_entry& e) { return e.kind == sim::log_kind::port && !e.note.empty(); },
        gone));
    const std::size_t from = bus.log_end();
    hub.connect(bus.slave_path());
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPOFF)), "ok");
    EXPECT_EQ(count_of(messages_from(bus, sim::party::client, from), gpon), 0u);

    const auto boxes = shown.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "vrk_loconet_drv::rxproc ClearCommError\n[WIN32](0005)Input/output error");
    EXPECT_EQ(boxes[0].caption.rfind("vrk_loconet_drv.cpp(", 0), 0u);
}

TEST_F(TimingOut, ThePortVanishingInsteadOfAnEchoShowsOneBoxAndNeverHangs) {
    sim::fault_rule vanish{};
    vanish.kind = sim::fault::port_vanish;
    vanish.opcode = OPC_GPON;
    bus.add_fault(vanish);
    connect();
    // Gone instead of the echo: the I/O thread's failure fails the command in flight at once.
    const std::string outcome = outcome_of(cmd, command(OPC_GPON));
    ASSERT_TRUE(shown.wait_for(1));
    const auto t0 = std::chrono::steady_clock::now();
    hub.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    const auto boxes = shown.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(outcome + " / " + boxes[0].text,
              "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail / "
              "vrk_loconet_drv::rxproc ClearCommError\n[WIN32](0005)Input/output error");
}

// The station is gone half a second into a programming task whose echo was confirmed and whose
// interim acknowledgement came: the reply can no longer come, so the command fails now.
TEST_F(TimingOut, ThePortVanishingWhileACommandAwaitsItsReplyFailsItAtOnce) {
    sim::fault_rule slow{};
    slow.kind = sim::fault::slow_reply;
    slow.opcode = OPC_WR_SL_DATA;
    slow.delay = 3000ms;
    bus.add_fault(slow);
    connect();
    const std::size_t from = bus.log_end();
    auto waiting = send_async(cmd, cv_read(1));
    ASSERT_TRUE(bus.wait_message(sim::party::adapter, {OPC_WR_SL_DATA}, from));
    std::this_thread::sleep_for(500ms); // the command waits for its reply meanwhile
    bus.vanish();
    EXPECT_EQ(waiting.get(), "vrk_loconet_ctx::send_cmdSend(OPC_WR_SL_DATA) Fail");
    ASSERT_TRUE(shown.wait_for(1));
    EXPECT_EQ(shown.boxes().size(), 1u);
}
