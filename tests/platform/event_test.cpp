#include "platform/event.hpp"

#include <array>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ferrovane::platform::event;
using ferrovane::platform::reset_mode;
using ferrovane::platform::wait_any;

TEST(Event, ManualResetStaysSetForEveryWaitUntilReset) {
    event e(reset_mode::manual);
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(0ms));
    e.set();
    e.set(); // a second set changes nothing
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_TRUE(e.is_set());
    e.reset();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(1ms));
}

TEST(Event, AutoResetReleasesOneWaitAndSeveralSetsCountAsOne) {
    event e(reset_mode::automatic);
    e.set();
    e.set();
    e.set();
    EXPECT_TRUE(e.is_set()); // peeking does not consume
    EXPECT_TRUE(e.wait(0ms));
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(0ms));
}

TEST(Event, InitiallySet) {
    event m(reset_mode::manual, true);
    event a(reset_mode::automatic, true);
    EXPECT_TRUE(m.wait(0ms));
    EXPECT_TRUE(a.wait(0ms));
    EXPECT_FALSE(a.wait(0ms));
}

TEST(Event, SetFromAnotherThreadWakesABlockedWait) {
    event go(reset_mode::automatic);
    event done(reset_mode::manual);
    std::thread t([&] {
        if (go.wait(ferrovane::platform::forever)) done.set();
    });
    EXPECT_FALSE(done.is_set());
    go.set();
    EXPECT_TRUE(done.wait(10s));
    t.join();
}

TEST(WaitAny, ReturnsTheFirstSignalledEventInListOrderAndConsumesOnlyIt) {
    event a(reset_mode::automatic), b(reset_mode::automatic), c(reset_mode::manual);
    std::array<event*, 3> all{&a, &b, &c};
    b.set();
    c.set();
    EXPECT_EQ(wait_any(all, 0ms), 1u);
    EXPECT_FALSE(b.is_set());
    EXPECT_TRUE(c.is_set());
    EXPECT_EQ(wait_any(all, 0ms), 2u);
    EXPECT_EQ(wait_any(all, 0ms), 2u); // manual: still set
    c.reset();
    EXPECT_EQ(wait_any(all, 1ms), std::nullopt);
}

TEST(WaitAny, ReportsAReadyDescriptorAfterTheEvents) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    event stop(reset_mode::manual);
    std::array<event*, 1> events{&stop};
    EXPECT_EQ(wait_any(events, 0ms, fds[0], POLLIN), std::nullopt);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(wait_any(events, 10s, fds[0], POLLIN), 1u);
    stop.set(); // an event wins over the descriptor
    EXPECT_EQ(wait_any(events, 10s, fds[0], POLLIN), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(WaitAny, AHungUpDescriptorCountsAsReady) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    event stop(reset_mode::manual);
    std::array<event*, 1> events{&stop};
    EXPECT_EQ(wait_any(events, 10s, fds[0], POLLIN), 1u);
    ::close(fds[0]);
}
