// The bus's core driven with the time as an argument: what happens on the wire does not
// depend on how late the bus thread gets round to it, which a loaded machine decides.
#include "msg/byte_queue.hpp"
#include "msg/framing.hpp"
#include "sim/bus_core.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

using bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

class fixed_port final : public port_control {
public:
    bool port_open() const override { return true; }
    void close_port(sim_time) override {}
    void open_port(sim_time) override {}
};

// A core, its log, and what the client has read so far.
struct rig {
    explicit rig(options o) : log(1'000'000), core(o, log, port) {}

    void advance(sim_time now) {
        core.advance(now);
        auto& out = core.client_output();
        read.insert(read.end(), out.begin(), out.end());
        out.clear();
    }
    // Every entry but its position, for comparing two runs.
    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        for (const log_entry& e : log.entries(0))
            v.push_back(std::to_string(e.at.count()) + " " + to_text(e) + " " + e.note);
        return v;
    }

    bus_log log;
    fixed_port port;
    bus_core core;
    bytes read;
};

options paced_with(adapter_kind kind) {
    options o;
    o.adapter = kind;
    o.host_baud = 19200; // an echo still on its way to the client when the next message starts
    return o;
}

// The client's bytes as whole messages, in order; anything else as "?".
std::vector<std::string> framed(const bytes& b) {
    vrk_byte_queue q;
    q.append(b.data(), b.size());
    std::vector<std::string> v;
    for (;;) {
        vrk_loconet_msg m;
        const std::size_t before = q.size();
        const take_result r = take_msg(q, m);
        if (r == take_result::incomplete) break;
        if (r == take_result::taken)
            v.push_back(to_hex(std::span(m.raw, before - q.size())));
        else
            v.push_back("?");
    }
    return v;
}

constexpr const char* read_slot3 = "BB 03 00 47";
constexpr const char* slot3 = "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11";

// Other nodes keep the line full; the client writes into the middle of it.
void busy_line(rig& r) {
    for (int i = 0; i < 40; ++i)
        r.core.inject(msgtest::from_hex("B2 00 50 1D"), sim_time{microseconds{i * 500}});
    r.core.client_bytes(msgtest::from_hex(read_slot3), milliseconds{3});
}

// The same run, woken every 100 us as an idle machine would, or once after two seconds as a
// loaded one may: the same log and the same bytes to the client, for every kind of
// interface. A buffered interface handing back its echo while a node's message is on its
// way to the client waits for that message's end, at a time the one long wake has already
// passed.
TEST(core, a_late_wake_changes_nothing_on_the_wire) {
    for (const adapter_kind kind :
         {adapter_kind::plain, adapter_kind::locobuffer, adapter_kind::pr3}) {
        SCOPED_TRACE(static_cast<int>(kind));
        rig fine(paced_with(kind)), late(paced_with(kind));
        busy_line(fine);
        busy_line(late);
        for (sim_time t{0}; t <= milliseconds{2'000}; t += microseconds{100})
            fine.advance(t);
        late.advance(milliseconds{2'000});
        EXPECT_EQ(late.entries(), fine.entries());
        EXPECT_EQ(late.read, fine.read);
        // Nothing left undone that was due.
        EXPECT_GT(late.core.next_deadline(), sim_time{milliseconds{2'000}});
        if (kind != adapter_kind::plain) {
            // The echo was handed over the instant a node's message had reached the client.
            const auto log = late.log.entries(0);
            const auto echo = std::find_if(log.begin(), log.end(), [](const log_entry& e) {
                return e.kind == log_kind::message && e.who == party::adapter;
            });
            ASSERT_NE(echo, log.end());
            EXPECT_TRUE(std::any_of(log.begin(), echo, [&](const log_entry& e) {
                return e.kind == log_kind::message && e.who == party::node &&
                       e.at + sim_time{1} == echo->at;
            }));
        }
        const std::vector<std::string> got = framed(late.read);
        const auto echo = std::find(got.begin(), got.end(), read_slot3);
        ASSERT_NE(echo, got.end());
        EXPECT_NE(std::find(echo, got.end(), slot3), got.end());
        EXPECT_EQ(std::count(got.begin(), got.end(), "?"), 0);
    }
}

// A saturated background on a buffered interface, the thread waking a millisecond late
// each time (later than a byte): the client's message is echoed in its turn (the adapter
// ranks before other nodes) and answered, and what the client reads is whole messages only.
TEST(core, saturated_background_echoes_a_buffered_clients_message_in_turn) {
    for (const adapter_kind kind : {adapter_kind::locobuffer, adapter_kind::pr3}) {
        SCOPED_TRACE(static_cast<int>(kind));
        options o = paced_with(kind);
        o.background_rate = saturated;
        rig r(o);
        for (sim_time t{0}; t <= milliseconds{1'050}; t += milliseconds{1}) {
            r.advance(t);
            if (t == milliseconds{50}) r.core.client_bytes(msgtest::from_hex(read_slot3), t);
        }
        const auto entries = r.log.entries(0);
        const auto echo = std::find_if(entries.begin(), entries.end(), [](const log_entry& e) {
            return e.kind == log_kind::message && e.who == party::adapter;
        });
        ASSERT_NE(echo, entries.end());
        EXPECT_EQ(to_hex(echo->bytes), read_slot3);
        // At most the message on the wire and one more of the background's before it: a
        // message of at most 14 bytes, gaps, the interface's own delay and the host transfer.
        EXPECT_LT(echo->at, sim_time{milliseconds{50 + 25}});
        const std::vector<std::string> got = framed(r.read);
        EXPECT_EQ(std::count(got.begin(), got.end(), "?"), 0);
        const auto seen = std::find(got.begin(), got.end(), read_slot3);
        ASSERT_NE(seen, got.end());
        EXPECT_NE(std::find(seen, got.end(), slot3), got.end());
        // The background went on meanwhile, at the line's pace.
        EXPECT_GT(got.size(), 100u);
    }
}

// Unpaced, a saturated background takes a turn of the thread per message, never the
// whole of it: each advance returns with the next message due after its own time.
TEST(core, unpaced_saturated_background_comes_one_message_per_wake) {
    options o;
    o.paced = false;
    o.background_rate = saturated;
    rig r(o);
    for (int wake = 1; wake <= 50; ++wake) {
        const sim_time now{wake * 1'000};
        r.advance(now);
        EXPECT_GT(r.core.next_deadline(), now);
    }
    const std::vector<std::string> got = framed(r.read);
    EXPECT_GE(got.size(), 40u);
    EXPECT_LE(got.size(), 110u); // the fast-clock reads bring the station's answers
}

// The wire alone: of the messages ready when the line frees, the station's goes first, then
// the client's adapter's, then other nodes', each the line-free gap after the last one's end
// and its bytes a byte time apart; a timer due with a byte runs before it.
TEST(core, the_wire_takes_ready_messages_by_rank_at_the_bus_pace) {
    bus_log log(1000);
    std::vector<std::string> heard;
    wire w(true, log, {.hear = [&](std::span<const std::uint8_t> b, sim_time end) {
               heard.push_back(std::to_string(end.count()) + " " + to_hex(b));
           }});
    const sim_time bt = w.byte_time();
    w.put({.who = party::node, .bytes = {0xB2, 0x00, 0x50, 0x1D}});
    w.put({.who = party::adapter, .bytes = {0x83, 0x7C}, .rank = wire_rank::client});
    w.put(
        {.who = party::station, .bytes = {0x81, 0x7E}, .rank = wire_rank::station, .heard = false});
    w.put({.who = party::node, .bytes = {0x82, 0x7D}, .earliest = sim_time{1}}); // not ready
    std::vector<sim_time> timer_runs;
    const sim_time first_end = 2 * bt;
    w.at(first_end, [&](sim_time t) {
        timer_runs.push_back(t);
        EXPECT_EQ(w.client_output().size(), 1u); // the station's last byte is still to come
    });
    w.advance(sim_time{std::chrono::seconds{1}});
    const sim_time second_end = first_end + w.gap() + 2 * bt;
    const sim_time third_end = second_end + w.gap() + 4 * bt;
    const sim_time fourth_end = third_end + w.gap() + 2 * bt;
    EXPECT_EQ(timer_runs, std::vector<sim_time>{first_end});
    EXPECT_EQ(heard, (std::vector<std::string>{std::to_string(second_end.count()) + " 83 7C",
                                               std::to_string(third_end.count()) + " B2 00 50 1D",
                                               std::to_string(fourth_end.count()) + " 82 7D"}));
    EXPECT_EQ(to_hex(w.client_output()), "81 7E 83 7C B2 00 50 1D 82 7D");
    std::vector<sim_time> byte_times;
    for (const log_entry& e : log.entries(0))
        if (e.kind == log_kind::byte_out) byte_times.push_back(e.at);
    ASSERT_EQ(byte_times.size(), 10u);
    EXPECT_EQ(byte_times[0], bt);
    EXPECT_EQ(byte_times[1], first_end);
    EXPECT_EQ(byte_times[2], first_end + w.gap() + bt);
    EXPECT_EQ(byte_times[9], fourth_end);
    EXPECT_EQ(w.next_deadline(), forever);
}

} // namespace
} // namespace ferrovane::sim::test
