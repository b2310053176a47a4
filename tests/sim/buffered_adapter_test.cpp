// The simulated buffered interfaces, driven through the pty as a PC program would.
#include "pty_client.hpp"
#include "sim/bus.hpp"

#include <gtest/gtest.h>

using namespace ferrovane::sim;
using namespace ferrovane::sim::test;
using namespace std::chrono_literals;

namespace {

options interface_of(adapter_kind kind, bool paced = false) {
    options o;
    o.adapter = kind;
    o.paced = paced;
    o.processing_delay = 0us;
    o.station = false;
    return o;
}

std::size_t notes_with(const bus& b, std::string_view text) {
    std::size_t n = 0;
    for (const log_entry& e : b.log())
        n += e.note.find(text) != std::string::npos;
    return n;
}

} // namespace

TEST(BufferedAdapter, TheEchoComesWholeAfterTheMessageCrossedTheWire) {
    options o = interface_of(adapter_kind::locobuffer, true);
    o.adapter_delay = 2ms;
    bus b(o);
    pty_client c(b.slave_path());
    const std::size_t from = b.log_end();
    c.write("B0 01 20 6E");
    EXPECT_EQ(text(c.read(4)), "B0 01 20 6E");
    const auto wrote = b.wait_message(party::client, {0xB0}, from);
    const auto echoed = b.wait_message(party::adapter, {0xB0}, from);
    ASSERT_TRUE(wrote && echoed);
    // Four bytes at the wire's rate, then the interface's own delay, then 4 at 57600 baud.
    const sim_time least = 4 * byte_time(true) + sim_time{2ms} + 4 * sim_time{173'611};
    EXPECT_GE(echoed->at - wrote->at, least);
    // No byte of the echo reached the client before the whole message had crossed.
    for (const log_entry& e : b.log(from))
        if (e.kind == log_kind::byte_out && e.who == party::adapter) {
            EXPECT_EQ(e.at, echoed->at);
        }
}

TEST(BufferedAdapter, ASecondMessageBeforeTheEchoIsReported) {
    options o = interface_of(adapter_kind::locobuffer, true);
    o.adapter_delay = 20ms;
    bus b(o);
    pty_client c(b.slave_path());
    c.write("83 7C");
    c.write("82 7D");
    EXPECT_EQ(text(c.read(4)), "83 7C 82 7D"); // both go out, in order
    EXPECT_EQ(notes_with(b, "one message in flight: client sent 82 7D before the echo of 83 7C"),
              1u);
    c.write("85 7A");
    EXPECT_EQ(text(c.read(2)), "85 7A");
    EXPECT_EQ(notes_with(b, "one message in flight"), 1u); // that one waited
}

TEST(BufferedAdapter, Pr3ModeMessageIsAnsweredAndProgrammerModeEchoesNothing) {
    bus b(interface_of(adapter_kind::pr3));
    pty_client c(b.slave_path());
    c.write("D3 10 01 00 00 3D");
    EXPECT_EQ(text(c.read(6)), "D3 10 01 00 00 3D");
    c.write("83 7C");
    EXPECT_TRUE(c.read(1, 100ms).empty());
    EXPECT_EQ(notes_with(b, "interface in programmer mode: 83 7C not sent, no echo"), 1u);
    c.write("D3 10 00 00 00 3C");
    EXPECT_EQ(text(c.read(6)), "D3 10 00 00 00 3C");
    c.write("83 7C");
    EXPECT_EQ(text(c.read(2)), "83 7C");
    // The device took both mode messages itself: LocoNet carried only the last command.
    std::size_t on_wire = 0;
    for (const log_entry& e : b.log())
        on_wire += e.kind == log_kind::message && e.who == party::adapter && e.bytes[0] == 0x83;
    EXPECT_EQ(on_wire, 1u);
}

TEST(BufferedAdapter, ALocoBufferPassesTheModeMessageOnAndDropsGarbage) {
    bus b(interface_of(adapter_kind::locobuffer));
    pty_client c(b.slave_path());
    c.write("D3 10 01 00 00 3D");
    EXPECT_EQ(text(c.read(6)), "D3 10 01 00 00 3D");
    c.write("83 7D"); // bad checksum
    EXPECT_TRUE(c.read(1, 100ms).empty());
    EXPECT_EQ(notes_with(b, "interface dropped 83 7D"), 1u);
    c.write("83 7C");
    EXPECT_EQ(text(c.read(2)), "83 7C");
}
