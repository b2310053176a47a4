// What only a wire at its own pace shows: long messages arriving over many reads and a bus
// kept full. These run alone (RUN_SERIAL), since on a loaded machine the simulator's bytes
// come late.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

using namespace drvtest;

using Paced = paced_wire_test;

TEST_F(Paced, AFourteenByteCommandIsConfirmedFirstTimeOnAPacedWire) {
    connect();
    // EF 0E ... takes 8.5 ms on the wire; its echo must be collected whole, not re-sent.
    EXPECT_EQ(outcome_of(cmd, write_slot3()), "ok");
    const auto sent = messages_from(bus, sim::party::client);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 14u);
    EXPECT_EQ(bytes(sent[0].begin(), sent[0].begin() + 3), hex("EF 0E 03"));
    // The station's acknowledgement is the command's final reply.
    const auto replies = cmd.peek_all();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(wire_of(replies.front()), hex("B4 6F 7F 5B"));
    EXPECT_FALSE(replies.front().failed);
}

TEST_F(Paced, AMessageSplitOverReadsIsDispatchedWhole) {
    connect();
    // Paced, a slot read's 14 bytes arrive one every 0.6 ms, over many reads. Another node
    // sends it, so no echo window is involved.
    const bytes slot3 = hex("E7 0E 03 03 00 00 00 07 00 00 00 00 00 11");
    bus.inject(slot3);
    bus.inject(hex("82 7D"));
    ASSERT_TRUE(wait_queued(monitor, 2));
    EXPECT_EQ(wires_of(monitor), (std::vector<bytes>{slot3, hex("82 7D")}));
}

TEST_F(Paced, AFullBusIsReadWithoutLoss) {
    connect();
    const std::size_t from = bus.log_end();
    bus.set_background_rate(sim::saturated);
    ASSERT_TRUE(wait_queued(monitor, 200));
    bus.set_background_rate(0);
    bus.inject(hex("82 7D")); // a marker behind everything else
    ASSERT_TRUE(bus.wait_message(sim::party::node, {0x82, 0x7D}));
    std::size_t on_wire = 0;
    for (const sim::log_entry& e : bus.log(from))
        if (e.kind == sim::log_kind::message && e.valid) ++on_wire;
    EXPECT_TRUE(wait_queued(monitor, on_wire));
    const auto seen = wires_of(monitor);
    EXPECT_EQ(seen.size(), on_wire);
    EXPECT_EQ(seen.back(), hex("82 7D"));
}
