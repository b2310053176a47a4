// Log listeners side by side: each from its own position, in order, removable at any time,
// and a slow one bounded without holding up the bus or the others.
#include "pty_client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace ferrovane::sim::test {
namespace {

using std::chrono::seconds;

// What a listener saw, for the test thread to wait on.
struct seen_log {
    std::mutex m;
    std::condition_variable grew;
    std::vector<std::uint64_t> seqs;

    // The count seen so far, this entry included.
    std::size_t add(const log_entry& e) {
        std::lock_guard hold(m);
        seqs.push_back(e.seq);
        grew.notify_all();
        return seqs.size();
    }
    // Waits until the entry at position `last` has arrived.
    std::vector<std::uint64_t> until(std::uint64_t last) {
        std::unique_lock hold(m);
        grew.wait_for(hold, seconds(5), [&] { return !seqs.empty() && seqs.back() >= last; });
        return seqs;
    }
    // Waits until `n` entries have arrived; the count seen then.
    std::size_t at_least(std::size_t n) {
        std::unique_lock hold(m);
        grew.wait_for(hold, seconds(5), [&] { return seqs.size() >= n; });
        return seqs.size();
    }
};

void node_messages(bus& b, int n) {
    for (int i = 0; i < n; ++i)
        b.inject(hex("B2 00 50 1D"));
}

// The bus's own log from `from` to `last`, by position.
std::vector<std::uint64_t> log_seqs(const bus& b, std::size_t from, std::uint64_t last) {
    std::vector<std::uint64_t> v;
    for (const log_entry& e : b.log(from))
        if (e.seq <= last) v.push_back(e.seq);
    return v;
}

std::uint64_t wait_quiet_end(const bus& b, int messages, std::size_t from) {
    int got = 0;
    EXPECT_TRUE(b.wait_for(
        [&](const log_entry& e) {
            return e.kind == log_kind::message && e.who == party::node && ++got == messages;
        },
        from));
    return b.log_end() - 1;
}

TEST(log_listener, listeners_side_by_side_each_get_every_entry_from_their_position) {
    seen_log early, late;
    bus b(unpaced());
    const std::size_t start = b.log_end();
    const log_listener a(
        b, [&](const log_entry& e) { early.add(e); }, 0);
    node_messages(b, 20);
    const std::uint64_t mid = wait_quiet_end(b, 20, start);
    const log_listener c(
        b, [&](const log_entry& e) { late.add(e); }, mid - 5);
    node_messages(b, 20);
    const std::uint64_t last = wait_quiet_end(b, 40, start);
    EXPECT_EQ(early.until(last), log_seqs(b, 0, last));
    EXPECT_EQ(late.until(last), log_seqs(b, mid - 5, last));
}

TEST(log_listener, a_removed_listener_is_never_called_again) {
    std::atomic<bool> removed{false};
    std::atomic<int> after{0};
    seen_log first, other, self_seen;
    bus b(unpaced());
    const auto id = b.on_log(
        [&](const log_entry& e) {
            if (removed) ++after;
            first.add(e);
        },
        0);
    // One that removes itself on its third entry, while the bus keeps logging.
    bus::listener_id self = 0;
    std::mutex self_mu;
    {
        std::lock_guard hold(self_mu);
        self = b.on_log(
            [&](const log_entry& e) {
                std::lock_guard inner(self_mu);
                if (self_seen.add(e) == 3) b.off_log(self);
            },
            0);
    }
    const log_listener keeps(
        b, [&](const log_entry& e) { other.add(e); }, 0);
    node_messages(b, 50);
    first.until(0);
    b.off_log(id); // while entries still flow
    removed = true;
    node_messages(b, 50);
    const std::uint64_t last = wait_quiet_end(b, 100, 0);
    EXPECT_EQ(other.until(last).size(), log_seqs(b, 0, last).size());
    EXPECT_EQ(after.load(), 0);
    // The self-removing listener runs on a thread of its own: wait for its three calls.
    EXPECT_EQ(self_seen.at_least(3), 3u);
    b.off_log(id); // a second removal is harmless
}

TEST(log_listener, a_stuck_listener_holds_up_nobody_and_skips_to_its_backlog) {
    std::mutex gate;
    std::unique_lock closed(gate);
    seen_log slow, fast;
    bus b(unpaced());
    const std::size_t backlog = 10;
    const log_listener stuck(
        b,
        [&](const log_entry& e) {
            std::lock_guard pass(gate); // blocks until the test opens the gate
            slow.add(e);
        },
        0, backlog);
    const log_listener quick(
        b, [&](const log_entry& e) { fast.add(e); }, 0);
    {
        pty_client c(b.slave_path()); // the bus still serves
        run_script(c, {{"BB 03 00 47", "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"}});
    }
    ASSERT_TRUE(b.wait_for([](const log_entry& e) { return e.note == "client closed the port"; }));
    const std::size_t mark = b.log_end();
    node_messages(b, 200); // far more entries than the backlog
    const std::uint64_t last = wait_quiet_end(b, 200, mark);
    EXPECT_EQ(fast.until(last), log_seqs(b, 0, last));
    closed.unlock();
    const std::vector<std::uint64_t> got = slow.until(last);
    // What it held when it stuck (at most a backlog), then the newest backlog, in order.
    EXPECT_LE(got.size(), 2 * backlog);
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last);
}

} // namespace
} // namespace ferrovane::sim::test
