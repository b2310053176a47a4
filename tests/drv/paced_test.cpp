// What only a wire at its own pace shows: long messages arriving over many reads and a bus
// kept full. These run alone (RUN_SERIAL), since on a loaded machine the simulator's bytes
// come late.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <thread>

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

// While only monitors listen, received bytes wait in the port to be read in batches. A command
// queued then must see them before it judges the line free, or it is written into the middle
// of the message they begin.
TEST_F(Paced, ACommandWaitsForAMessageWhoseBytesTheMonitorsHadNotYetRead) {
    connect();
    const bytes slot3 = hex("E7 0E 03 03 00 00 00 07 00 00 00 00 00 11");
    const std::size_t from = bus.log_end();
    // Once the first message is read, the second begins while the batch still waits.
    bus.inject(hex("B2 05 50 18"));
    ASSERT_TRUE(wait_queued(monitor, 1));
    bus.inject(slot3);
    std::this_thread::sleep_for(3ms); // into its 8.5 ms on the wire

    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    sim::sim_time slot_ends{}, written{-1};
    for (const sim::log_entry& e : bus.log(from)) {
        if (e.kind == sim::log_kind::byte_out && e.who == sim::party::node) slot_ends = e.at;
        if (e.kind == sim::log_kind::byte_in && written.count() < 0) written = e.at;
    }
    EXPECT_GT(written, slot_ends) << "written while the other node's message was on the wire";
}
