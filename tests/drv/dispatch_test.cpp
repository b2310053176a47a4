// Framing and dispatch of received traffic to the attached contexts.
#include "platform/tick.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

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
