// The paced wire, measured on the simulator's own clock: byte times, the line-free gap
// before a reply, atomic messages, and a saturated bus that still serves the client.
#include "pty_client.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds byte_ns{607'644}; // 10 bits at 16457 baud
constexpr nanoseconds gap_ns{1'200'000};

std::vector<log_entry> bytes_out(const bus& b, std::size_t from, party who) {
    std::vector<log_entry> v;
    for (const log_entry& e : b.log(from))
        if (e.kind == log_kind::byte_out && e.who == who) v.push_back(e);
    return v;
}

TEST(wire, a_slot_write_takes_its_wire_time_and_the_reply_waits_for_the_gap) {
    options o;
    o.processing_delay = microseconds{3'000};
    bus b(o);
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    const char* request = "EF 0E 05 33 05 00 00 07 00 00 00 00 00 2A";
    const auto before = std::chrono::steady_clock::now();
    c.write(request);
    EXPECT_EQ(text(c.read(14)), request);
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(text(c.read(4)), "B4 6F 7F 5B");

    const auto wrote = b.wait_message(party::client, {0xEF}, start);
    ASSERT_TRUE(wrote);
    const auto echo = bytes_out(b, start, party::adapter);
    const auto reply = bytes_out(b, start, party::station);
    ASSERT_EQ(echo.size(), 14u);
    ASSERT_EQ(reply.size(), 4u);
    // The line was idle: the first byte's stop bit ends one byte time after it was written.
    EXPECT_EQ(echo.front().at - wrote->at, byte_ns);
    EXPECT_EQ(echo.back().at - echo.front().at, 13 * byte_ns);
    // The reply's first byte starts 1.2 ms plus the processing delay after the echo's last.
    EXPECT_EQ(reply.front().at - byte_ns - echo.back().at, gap_ns + microseconds{3'000});
    EXPECT_EQ(reply.back().at - reply.front().at, 3 * byte_ns);
    // A lower bound holds on any machine: the bytes cannot come sooner than the wire allows.
    EXPECT_GE(elapsed, 13 * byte_ns);
}

TEST(wire, the_echo_waits_for_a_message_already_on_the_wire) {
    bus b;
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    b.inject(hex("E7 0E 7F 00 00 00 00 00 00 00 00 00 00 69")); // 14 bytes from another node
    c.write("83 7C");
    EXPECT_EQ(text(c.read(16)), "E7 0E 7F 00 00 00 00 00 00 00 00 00 00 69 83 7C");
    const auto node = b.wait_message(party::node, {0xE7}, start);
    const auto echo = bytes_out(b, start, party::adapter);
    ASSERT_TRUE(node);
    ASSERT_EQ(echo.size(), 2u);
    EXPECT_GE(echo.front().at - byte_ns, node->at + gap_ns);
}

// Unpaced, messages take no time, so a saturated bus makes them as fast as the machine can;
// the client is still echoed, and the bus still stops.
TEST(wire, unpaced_saturated_background_still_serves_the_client) {
    options o = unpaced();
    o.background_rate = saturated;
    bus b(o);
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    c.write("83 7C");
    EXPECT_TRUE(b.wait_message(party::adapter, {0x83, 0x7C}, start));
}

// Other nodes keep the line full; every message still keeps to itself and to the gap, and
// the client's request is answered amid the traffic.
TEST(wire, saturated_background_leaves_room_for_the_client) {
    options o;
    o.background_rate = saturated;
    o.seed = 3;
    bus b(o);
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    ASSERT_TRUE(b.wait_for(
        [n = 0](const log_entry& e) mutable {
            return e.kind == log_kind::message && e.who == party::node && ++n == 100;
        },
        start));

    // The wire carries one message at a time: each message's bytes are back to back and
    // the next starts no sooner than the gap after it.
    std::vector<log_entry> wire;
    for (const log_entry& e : b.log(start))
        if (e.kind == log_kind::message && e.who != party::client) wire.push_back(e);
    ASSERT_GE(wire.size(), 100u);
    for (std::size_t i = 1; i < wire.size(); ++i) {
        const nanoseconds begins = wire[i].at - static_cast<long>(wire[i].bytes.size()) * byte_ns;
        EXPECT_GE(begins, wire[i - 1].at + gap_ns) << to_text(wire[i]);
    }
    // Saturation on the simulator's clock: at least 200 messages a second.
    const double seconds = std::chrono::duration<double>(wire.back().at - wire.front().at).count();
    EXPECT_GE(static_cast<double>(wire.size() - 1) / seconds, 200.0);

    c.write("BB 03 00 47");
    const bytes want = hex("E7 0E 03 03 00 00 00 07 00 00 00 00 00 11");
    bytes seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (std::search(seen.begin(), seen.end(), want.begin(), want.end()) == seen.end() &&
           std::chrono::steady_clock::now() < deadline) {
        const bytes more = c.read(64, std::chrono::milliseconds{200});
        seen.insert(seen.end(), more.begin(), more.end());
    }
    EXPECT_NE(std::search(seen.begin(), seen.end(), want.begin(), want.end()), seen.end());
}

} // namespace
} // namespace ferrovane::sim::test
