// Each fault, selected by opcode or by count, seen from the client's side. A request that
// must go unanswered is followed by a sentinel whose answer has to come next.
#include "pty_client.hpp"

#include <algorithm>
#include <bit>
#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

using std::chrono::milliseconds;

constexpr const char* slot0_read = "BB 00 00 44";
constexpr const char* slot0_image = "E7 0E 00 00 00 00 00 07 00 00 00 00 00 11";
constexpr const char* slot3_image = "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11";

fault_rule rule(fault kind, std::optional<std::uint8_t> opcode = std::nullopt, int skip = 0,
                int count = -1) {
    fault_rule r;
    r.kind = kind;
    r.opcode = opcode;
    r.skip = skip;
    r.count = count;
    return r;
}

bool checksum_ok(const bytes& b) {
    std::uint8_t x = 0;
    for (const std::uint8_t v : b)
        x ^= v;
    return x == 0xFF;
}

// Answered after anything the request before it could have caused.
void sentinel(const pty_client& c) {
    run_script(c, {{slot0_read, slot0_image}});
}

TEST(faults, no_echo_by_opcode_and_count) {
    bus b(unpaced());
    b.add_fault(rule(fault::no_echo, 0xBB, 1, 1)); // the second slot read only
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", slot3_image}});
    c.write("BB 03 00 47"); // gone: neither echoed nor heard
    run_script(c, {{"82 7D", ""}, {slot0_read, "E7 0E 00 00 00 00 00 06 00 00 00 00 00 10"}});
    EXPECT_TRUE(
        b.wait_for([](const log_entry& e) { return e.note == "fault: no echo of BB 03 00 47"; }));
}

TEST(faults, partial_echo_is_a_fragment_nobody_answers) {
    bus b(unpaced());
    fault_rule r = rule(fault::partial_echo, 0xBB, 0, 1);
    r.keep = 2;
    b.add_fault(r);
    pty_client c(b.slave_path());
    c.write("BB 03 00 47");
    EXPECT_EQ(text(c.read(2)), "BB 03");
    sentinel(c);
}

TEST(faults, corrupted_echo_flips_one_bit_of_one_data_byte) {
    const char* request = "EF 0E 05 33 05 00 00 07 00 00 00 00 00 2A";
    for (const int keep_checksum : {0, 1}) {
        SCOPED_TRACE(keep_checksum ? "checksum kept" : "checksum broken");
        bus b(unpaced());
        fault_rule r = rule(fault::corrupt_echo, std::nullopt, 0, 1);
        r.keep = keep_checksum;
        b.add_fault(r);
        pty_client c(b.slave_path());
        c.write(request);
        const bytes sent = hex(request), echo = c.read(14);
        ASSERT_EQ(echo.size(), 14u);
        int changed = 0;
        for (std::size_t i = 1; i < 13; ++i)
            if (echo[i] != sent[i]) {
                ++changed;
                EXPECT_EQ(std::popcount(unsigned{static_cast<std::uint8_t>(echo[i] ^ sent[i])}), 1);
            }
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(echo[0], 0xEF);
        EXPECT_EQ(checksum_ok(echo), keep_checksum == 1);
        // The station heard the wire: a message with a good checksum it acts on.
        if (keep_checksum) {
            EXPECT_EQ(text(c.read(4)), "B4 6F 7F 5B");
        }
        sentinel(c);
    }
}

TEST(faults, late_echo_waits_on_the_simulators_clock) {
    bus b(unpaced());
    fault_rule r = rule(fault::late_echo);
    r.delay = milliseconds{150};
    b.add_fault(r);
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    EXPECT_EQ(c.exchange("83 7C"), "83 7C");
    const auto wrote = b.wait_message(party::client, {0x83, 0x7C}, start);
    const auto echoed = b.wait_message(party::adapter, {0x83, 0x7C}, start);
    ASSERT_TRUE(wrote && echoed);
    EXPECT_EQ(echoed->at - wrote->at, milliseconds{150});
    EXPECT_EQ(echoed->note, "fault: late echo, 150 ms");
}

TEST(faults, echo_follows_another_nodes_message) {
    bus b(unpaced());
    b.add_fault(rule(fault::echo_after_node, 0x83));
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    c.write("83 7C");
    const bytes got = c.read(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], 0xB2); // OPC_INPUT_REP
    EXPECT_TRUE(checksum_ok(bytes(got.begin(), got.begin() + 4)));
    EXPECT_EQ(text(bytes(got.begin() + 4, got.end())), "83 7C");
    ASSERT_TRUE(b.wait_message(party::adapter, {0x83, 0x7C}, start));
    const auto lines = b.transcript(start);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, 12), "node sent B2");
    EXPECT_EQ(lines[2], "adapter echoed 83 7C [fault: echo after another node's message]");
}

TEST(faults, station_ignores_selected_requests) {
    bus b(unpaced());
    b.add_fault(rule(fault::no_station, 0xBB, 0, 1));
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", ""}});
    sentinel(c);
}

TEST(faults, slow_reply_with_busy_first) {
    bus b(unpaced());
    fault_rule r = rule(fault::slow_reply, 0xBB, 0, 1);
    r.delay = milliseconds{300};
    r.keep = 1;
    b.add_fault(r);
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", std::string("81 7E ") + slot3_image}});
    const auto echoed = b.wait_message(party::adapter, {0xBB}, start);
    const auto busy = b.wait_message(party::station, {0x81}, start);
    const auto reply = b.wait_message(party::station, {0xE7}, start);
    ASSERT_TRUE(echoed && busy && reply);
    // the usual 2 ms of processing, and the fault's 300 on top for the real answer
    EXPECT_EQ(busy->at - echoed->at, milliseconds{2});
    EXPECT_EQ(reply->at - echoed->at, milliseconds{302});
}

struct prog_fault_case {
    fault kind;
    const char* ack;
    bool task_runs;
};

TEST(faults, programmer_oddities) {
    const char* read_cv1 = "EF 0E 7C 23 00 00 00 00 00 00 00 7F 7F 41";
    const prog_fault_case cases[] = {
        {fault::prog_busy, "B4 6F 00 24", false},
        {fault::prog_not_implemented, "B4 6F 7F 5B", false},
        {fault::prog_blind, "B4 6F 40 64", true},
        {fault::prog_no_final, "B4 6F 01 25", true},
    };
    for (const prog_fault_case& f : cases) {
        SCOPED_TRACE(std::string(fault_name(f.kind)));
        bus b(unpaced());
        b.add_fault(rule(f.kind));
        const std::size_t start = b.log_end();
        pty_client c(b.slave_path());
        run_script(c, {{read_cv1, f.ack}});
        if (f.task_runs) {
            ASSERT_TRUE(b.wait_for(
                [](const log_entry& e) { return e.note == "programmer task done, no final reply"; },
                start));
        }
        // The programmer slot shows whether the task ran; no final reply came before it.
        const char* image = f.task_runs ? "E7 0E 7C 23 00 00 00 07 00 00 03 7F 7F 4D"
                                        : "E7 0E 7C 00 00 00 00 07 00 00 00 00 00 6D";
        run_script(c, {{"BB 7C 00 38", image}});
    }
}

TEST(faults, switch_fifo_full_refuses_and_moves_nothing) {
    bus b(unpaced());
    b.add_fault(rule(fault::switch_fifo_full));
    pty_client c(b.slave_path());
    run_script(c, {{"BD 00 30 72", "B4 3D 00 76"}, {"B0 00 30 7F", "B4 30 00 7B"}});
    EXPECT_EQ(b.turnout(1), turnout_state::unknown);
}

TEST(faults, stray_bytes_before_a_reply) {
    bus b(unpaced());
    fault_rule r = rule(fault::stray_bytes, 0xE7, 0, 1); // matched on the reply's own opcode
    r.keep = 2;
    b.add_fault(r);
    pty_client c(b.slave_path());
    c.write("BB 03 00 47");
    const bytes got = c.read(4 + 2 + 14);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_LT(got[4], 0x80);
    EXPECT_LT(got[5], 0x80);
    EXPECT_EQ(text(bytes(got.begin() + 6, got.end())), slot3_image);
}

// Noise ahead of another node's request is no opcode: the station still hears the request.
TEST(faults, stray_bytes_before_a_request_leave_it_heard) {
    bus b(unpaced());
    fault_rule r = rule(fault::stray_bytes, 0xBB, 0, 1);
    r.keep = 2;
    b.add_fault(r);
    pty_client c(b.slave_path());
    b.inject(hex("BB 03 00 47"));
    const bytes got = c.read(2 + 4 + 14);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(text(bytes(got.begin() + 2, got.begin() + 6)), "BB 03 00 47");
    EXPECT_EQ(text(bytes(got.begin() + 6, got.end())), slot3_image);
}

TEST(faults, bad_checksum_on_the_reply_to_a_request) {
    bus b(unpaced());
    b.add_fault(rule(fault::bad_checksum, 0xBB, 0, 1)); // matched on the request it answers
    pty_client c(b.slave_path());
    c.write("BB 03 00 47");
    const bytes got = c.read(18);
    ASSERT_EQ(got.size(), 18u);
    const bytes reply(got.begin() + 4, got.end());
    EXPECT_EQ(text(bytes(reply.begin(), reply.end() - 1)),
              "E7 0E 03 03 00 00 00 07 00 00 00 00 00");
    EXPECT_LT(reply.back(), 0x80);
    EXPECT_FALSE(checksum_ok(reply));
    sentinel(c);
}

TEST(faults, lost_byte_in_the_stations_traffic) {
    bus b(unpaced());
    fault_rule r = rule(fault::lost_byte, 0xBB, 0, 1);
    r.keep = 3; // STAT1
    b.add_fault(r);
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", "E7 0E 03 00 00 00 07 00 00 00 00 00 11"}});
}

// Receive errors at the client alone: the station hears the CV read whole and answers, the
// client reads its echo with a wrong count byte or a byte short, and the answers after it,
// from either kind of interface.
TEST(faults, the_client_misreads_its_echo_and_the_answers_still_follow) {
    const char* cv_read = "EF 0E 7C 23 00 00 00 00 00 00 00 7F 7F 41";
    const char* answers = "B4 6F 01 25 E7 0E 7C 23 00 00 00 07 00 00 03 7F 7F 4D";
    struct misread_case {
        fault kind;
        int keep;
        adapter_kind adapter;
        const char* echo;
    };
    const misread_case cases[] = {
        {fault::corrupt_count, -1, adapter_kind::plain,
         "EF 7F 7C 23 00 00 00 00 00 00 00 7F 7F 41"},
        {fault::corrupt_count, 0x20, adapter_kind::locobuffer,
         "EF 20 7C 23 00 00 00 00 00 00 00 7F 7F 41"},
        {fault::echo_lost_byte, -1, adapter_kind::plain, "EF 7C 23 00 00 00 00 00 00 00 7F 7F 41"},
        {fault::echo_lost_byte, 4, adapter_kind::pr3, "EF 0E 7C 23 00 00 00 00 00 00 7F 7F 41"},
    };
    for (const misread_case& m : cases) {
        SCOPED_TRACE(std::string(fault_name(m.kind)) + " " + m.echo);
        options o = unpaced();
        o.adapter = m.adapter;
        bus b(o);
        fault_rule r = rule(m.kind, std::nullopt, 1, 1); // the second message
        r.keep = m.keep;
        b.add_fault(r);
        pty_client c(b.slave_path());
        c.write("E5 07 00 00 00 00 1D"); // passes unharmed
        EXPECT_EQ(text(c.read(7)), "E5 07 00 00 00 00 1D");
        c.write(cv_read);
        const std::string want = std::string(m.echo) + " " + answers;
        EXPECT_EQ(text(c.read(hex(want).size())), want);
        sentinel(c); // only one message was hit
    }
}

// The same seed and the same traffic give the same faults, however the client's bytes were
// split; another seed gives others.
TEST(faults, random_choices_repeat_with_the_seed) {
    auto run = [](std::uint64_t seed, bool one_write) {
        options o = unpaced();
        o.seed = seed;
        bus b(o);
        for (const fault kind : {fault::corrupt_echo, fault::stray_bytes, fault::lost_byte}) {
            fault_rule r = rule(kind, 0xBB);
            r.probability = 0.5;
            b.add_fault(r);
        }
        const std::size_t start = b.log_end();
        pty_client c(b.slave_path());
        std::string all;
        for (int slot = 1; slot <= 12; ++slot) {
            bytes m{0xBB, static_cast<std::uint8_t>(slot), 0x00, 0};
            m[3] = static_cast<std::uint8_t>(~(m[0] ^ m[1] ^ m[2]));
            if (one_write)
                all += text(m) + " ";
            else
                c.write(m);
        }
        if (one_write) c.write(all);
        c.write("BC 00 00 43"); // answered after every reply above
        EXPECT_TRUE(b.wait_message(party::station, {0xB4, 0x3C}, start));
        std::vector<std::string> lines;
        for (const std::string& l : b.transcript(start))
            if (l.rfind("client", 0) != 0) lines.push_back(l);
        // Each rule draws in its own messages' order, but when the client's writes reach the
        // bus decides how echoes and replies interleave; only what happened must repeat.
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const auto first = run(5, true);
    EXPECT_EQ(run(5, false), first);
    EXPECT_NE(run(6, true), first);
    EXPECT_GT(first.size(), 13u);
}

} // namespace
} // namespace ferrovane::sim::test
