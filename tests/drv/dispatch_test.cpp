// Framing and dispatch of received traffic to the attached contexts.
#include "platform/tick.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <string>

using namespace drvtest;

using Dispatch = wire_test;

TEST_F(Dispatch, EveryValidMessageInArrivalOrderToEveryContextInAttachOrder) {
    connect();
    vrk_loconet_ctx twice(true);
    EXPECT_EQ(hub.attach(twice), 3);
    EXPECT_EQ(hub.attach(twice), 4);
    // Two messages in one write, then junk, a bad checksum and an opcode the decoder
    // refuses, then one more.
    bus.inject(hex("B2 05 50 18 B1 00 30 7E"));
    bus.inject(hex("05 06"));
    bus.inject(hex("B2 05 50 19"));
    bus.inject(hex("E5 10 7F 00 00 00 00 00 00 00 00 00 00 00 00 6A"));
    bus.inject(hex("83 7C"));
    ASSERT_TRUE(wait_queued(monitor, 3));
    ASSERT_TRUE(wait_queued(twice, 6));
    const std::vector<bytes> expected = {hex("B2 05 50 18"), hex("B1 00 30 7E"), hex("83 7C")};
    EXPECT_EQ(wires_of(monitor), expected);
    EXPECT_EQ(wires_of(twice), (std::vector<bytes>{expected[0], expected[0], expected[1],
                                                   expected[1], expected[2], expected[2]}));
    {
        EXPECT_TRUE(cmd.peek_all().empty()); // nothing sent: a filter ignores all
    }
    // One detach removes both entries; once it returns nothing more arrives.
    hub.detach(twice);
    bus.inject(hex("82 7D"));
    ASSERT_TRUE(wait_queued(monitor, 4));
    EXPECT_EQ(wires_of(twice).size(), 6u);
}

TEST_F(Dispatch, MessagesAreStampedAtDispatch) {
    connect();
    const std::uint32_t before = ferrovane::platform::tick_count();
    bus.inject(hex("B2 05 50 18"));
    ASSERT_TRUE(wait_queued(monitor, 1));
    EXPECT_FALSE(ferrovane::platform::tick_before(monitor.peek_all().front().stamp, before));
}

TEST_F(Dispatch, TheTapsSeeWhatFramingTookAndDroppedInOrder) {
    std::mutex lock;
    std::vector<std::string> seen;
    hub.driver().set_raw_tap([&](const vrk_loconet_msg& m) {
        std::lock_guard hold(lock);
        seen.push_back("msg " + std::to_string(m.raw[0]) + "/" + std::to_string(m.len));
    });
    hub.driver().set_stray_tap([&](std::uint8_t b) {
        std::lock_guard hold(lock);
        seen.push_back("stray " + std::to_string(b));
    });
    connect();
    // A good message, two strays, a bad checksum, an opcode the decoder refuses, a good one.
    bus.inject(
        hex("B2 05 50 18 05 06 B2 05 50 19 E5 10 7F 00 00 00 00 00 00 00 00 00 00 00 00 6A"));
    bus.inject(hex("83 7C"));
    ASSERT_TRUE(wait_queued(monitor, 2));
    std::lock_guard hold(lock);
    // Each message with the length framing took, before any decoding.
    EXPECT_EQ(seen, (std::vector<std::string>{"msg 178/4", "stray 5", "stray 6", "msg 178/4",
                                              "msg 229/16", "msg 131/2"}));
}
