// Commands the driver must not send, and an I/O thread whose box outlives its connection.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

using namespace drvtest;

namespace {

const bytes gpoff = hex("82 7D");

} // namespace

using Lifetime = wire_test;

TEST_F(Lifetime, SendWithoutADriverOrAnEncoderRaisesAndSendsNothing) {
    vrk_loconet_ctx never_attached(false);
    EXPECT_EQ(outcome_of(never_attached, command(OPC_GPON)),
              "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Not connected");
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_LONG_ACK)),
              "vrk_loconet_ctx::send_cmdSend(OPC_LONG_ACK) Cannot encode opcode 0xB4");
    EXPECT_EQ(outcome_of(cmd, command(0x99)),
              "vrk_loconet_ctx::send_cmdSend(?) Cannot encode opcode 0x99");
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPOFF)), "ok");
    for (const bytes& sent : messages_from(bus, sim::party::client))
        EXPECT_EQ(sent, gpoff);
}

TEST_F(Lifetime, AThreadWaitingForItsBoxDoesNotHoldUpClose) {
    // A presenter that blocks like a modal box until the test closes it. The I/O thread is
    // let go while it waits, so what the presenter uses must outlive this test's scope.
    using ferrovane::platform::event;
    using ferrovane::platform::reset_mode;
    auto box_open = std::make_shared<event>(reset_mode::manual);
    auto box_closed = std::make_shared<event>(reset_mode::manual);
    const vrk_presenter recorder = set_presenter([box_open, box_closed](const vrk_exception&) {
        box_open->set();
        box_closed->wait(ferrovane::platform::forever);
    });
    connect();
    bus.vanish();
    ASSERT_TRUE(box_open->wait(10s));
    const auto t0 = std::chrono::steady_clock::now();
    hub.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_FALSE(hub.connected());
    box_closed->set();
    set_presenter(recorder);
}
