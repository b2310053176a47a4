// The port as a client meets it: closed and reopened, held exclusively, vanishing and
// coming back under a new name.
#include "pty_client.hpp"

#include <condition_variable>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace ferrovane::sim::test {
namespace {

bool event_after(const bus& b, std::size_t from, const std::string& note) {
    return b.wait_for([&](const log_entry& e) { return e.note == note; }, from).has_value();
}

// What came while the port was closed waits in it, as on a serial port whose driver
// purges at open; a client that does (pty_client, as the driver) starts clean.
TEST(port, closed_and_reopened_port_serves_the_next_client) {
    bus b(unpaced());
    const std::string path = b.slave_path();
    std::size_t mark = b.log_end();
    {
        pty_client c(path);
        EXPECT_EQ(c.exchange("83 7C"), "83 7C");
    }
    ASSERT_TRUE(event_after(b, mark, "client closed the port"));
    EXPECT_FALSE(b.client_open());
    mark = b.log_end();
    b.inject(hex("B2 00 50 1D")); // sent while nobody listens
    ASSERT_TRUE(b.wait_message(party::node, {0xB2}, mark));
    pty_client again(path);
    EXPECT_EQ(again.exchange("82 7D"), "82 7D");
    EXPECT_TRUE(b.client_open());
}

// An observer set after a client has already used the port still gets what it did, in
// order, from the position it names.
TEST(port, a_late_observer_gets_the_entries_from_its_position_on) {
    std::mutex m; // declared before the bus, whose thread calls the observer until it goes
    std::condition_variable grew;
    std::vector<std::string> seen;
    bus b(unpaced());
    const std::size_t mark = b.log_end();
    {
        pty_client c(b.slave_path());
        EXPECT_EQ(c.exchange("83 7C"), "83 7C");
    }
    ASSERT_TRUE(event_after(b, mark, "client closed the port"));
    b.on_log(
        [&](const log_entry& e) {
            if (e.kind == log_kind::byte_in || e.kind == log_kind::byte_out) return;
            std::lock_guard hold(m);
            seen.push_back(to_text(e));
            grew.notify_all();
        },
        mark);
    std::unique_lock hold(m);
    grew.wait_for(hold, std::chrono::seconds(5), [&] { return seen.size() >= 4; });
    EXPECT_EQ(seen, (std::vector<std::string>{"client opened the port", "client wrote 83 7C",
                                              "adapter echoed 83 7C", "client closed the port"}));
}

// However a client's opens and closes interleave with the bus noticing them, a descriptor
// still open gets its bytes, and the port reads closed once the last one is gone.
TEST(port, overlapping_opens_and_closes_are_counted_right) {
    bus b(unpaced());
    const std::string path = b.slave_path();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::size_t mark = b.log_end();
        auto first = std::make_unique<pty_client>(path);
        std::unique_ptr<pty_client> second;
        if (round % 2) { // a second descriptor beside the first
            second = std::make_unique<pty_client>(path);
            first.reset();
        } else { // closed and opened again, most likely before the bus has seen the close
            ASSERT_TRUE(event_after(b, mark, "client opened the port"));
            first.reset();
            second = std::make_unique<pty_client>(path);
        }
        EXPECT_EQ(second->exchange("83 7C"), "83 7C");
        mark = b.log_end();
        second.reset();
        // Two opens in quick succession may count as one, so the port may read closed
        // already; it must never stay open.
        EXPECT_TRUE(!b.client_open() || event_after(b, mark, "client closed the port"));
        EXPECT_FALSE(b.client_open());
    }
}

// A client's exclusive open (TIOCEXCL and flock) keeps others out while it holds the port
// and does not outlive its close. The kernel exempts root from TIOCEXCL, so the client runs
// as an ordinary user when the test has the rights to make it one.
TEST(port, exclusive_open_holds_while_open_and_ends_with_the_close) {
    bus b(unpaced());
    const std::string path = b.slave_path();
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const std::size_t mark = b.log_end();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) { // only async-signal-safe calls from here on
        // The bus's own descriptors came along with the fork; a copy of its slave would
        // keep the port open after the client's close.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != to_parent[1] && fd != to_child[0]) ::close(fd);
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                        ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(10);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            ::_exit(11);
        const int second = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (second >= 0) ::_exit(12); // EBUSY expected
        ::close(fd);
        char go = 0;
        if (::write(to_parent[1], "c", 1) != 1 || ::read(to_child[0], &go, 1) != 1) ::_exit(13);
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            ::_exit(14);
        ::close(fd);
        ::_exit(0);
    }
    char closed = 0;
    ASSERT_EQ(::read(to_parent[0], &closed, 1), 1);
    EXPECT_TRUE(event_after(b, mark, "client closed the port"));
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 setuid, 11 first open, 12 second open allowed, 14 reopen";
    for (const int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        ::close(fd);
}

TEST(port, vanishes_under_the_client_and_reappears_by_request_or_by_fault) {
    bus b(unpaced());
    std::size_t mark = b.log_end();
    {
        pty_client c(b.slave_path());
        b.vanish();
        ASSERT_TRUE(b.wait_for(
            [](const log_entry& e) { return e.kind == log_kind::port && e.note.empty(); }, mark));
        EXPECT_EQ(b.slave_path(), "");
        EXPECT_TRUE(c.hung_up());
    }
    b.reappear();
    auto appeared = b.wait_for(
        [](const log_entry& e) { return e.kind == log_kind::port && !e.note.empty(); }, mark);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(appeared->note, b.slave_path());

    // The fault takes the port away at the third message and brings a new one 50 ms later.
    fault_rule r;
    r.kind = fault::port_vanish;
    r.skip = 2;
    r.count = 1;
    r.delay = std::chrono::milliseconds{50};
    b.add_fault(r);
    mark = b.log_end();
    {
        pty_client c(b.slave_path());
        EXPECT_EQ(c.exchange("83 7C"), "83 7C");
        EXPECT_EQ(c.exchange("83 7C"), "83 7C");
        c.write("83 7C");
        EXPECT_TRUE(c.hung_up());
    }
    appeared = b.wait_for(
        [](const log_entry& e) { return e.kind == log_kind::port && !e.note.empty(); }, mark);
    ASSERT_TRUE(appeared);
    pty_client c(appeared->note);
    EXPECT_EQ(c.exchange("83 7C"), "83 7C");
}

// What the wire carries while the port is unplugged reaches nobody: not the next port, in a
// burst far beyond the wire's rate, and not the simulator's memory meanwhile.
TEST(port, traffic_while_the_port_is_gone_is_lost) {
    bus b(unpaced());
    const std::size_t mark = b.log_end();
    b.vanish();
    ASSERT_TRUE(b.wait_for(
        [](const log_entry& e) { return e.kind == log_kind::port && e.note.empty(); }, mark));
    for (int i = 0; i < 20'000; ++i) // 80 kB, more than a pty holds
        b.inject(hex("B2 00 50 1D"));
    b.inject(hex("82 7D")); // the last of them
    ASSERT_TRUE(b.wait_message(party::node, {0x82, 0x7D}, mark, std::chrono::seconds{30}));
    b.reappear();
    const auto appeared = b.wait_for(
        [](const log_entry& e) { return e.kind == log_kind::port && !e.note.empty(); }, mark);
    ASSERT_TRUE(appeared);
    pty_client c(appeared->note, false); // a client that keeps what waits in the port
    EXPECT_EQ(c.exchange("83 7C"), "83 7C");
}

} // namespace
} // namespace ferrovane::sim::test
