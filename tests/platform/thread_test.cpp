#include "platform/event.hpp"
#include "platform/thread.hpp"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ferrovane::platform::event;
using ferrovane::platform::reset_mode;
using ferrovane::platform::thread;
using ferrovane::platform::thread_priority;

namespace {

int own_nice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

} // namespace

TEST(Thread, BelowNormalRaisesTheThreadsNiceOnly) {
    const int base = own_nice();
    std::atomic<int> seen{-100};
    thread t(thread_priority::below_normal, [&] { seen = own_nice(); });
    t.join();
    EXPECT_TRUE(t.priority_applied());
    EXPECT_EQ(seen.load(), std::min(base + 5, 19));
    EXPECT_EQ(own_nice(), base);
}

TEST(Thread, AboveNormalIsBestEffortAndSaysWhetherItWasGranted) {
    const int base = own_nice();
    std::atomic<int> seen{-100};
    thread t(thread_priority::above_normal, [&] { seen = own_nice(); });
    t.join();
    // Without the privilege to lower a nice value the request is refused, and only reported.
    EXPECT_EQ(seen.load(), t.priority_applied() ? std::max(base - 5, -20) : base);
}

TEST(Thread, JoinForWaitsOnlyForTheLimitAndJoinsAThreadThatEnded) {
    event release(reset_mode::manual);
    thread t(thread_priority::normal, [&] { release.wait(ferrovane::platform::forever); });
    EXPECT_FALSE(t.join_for(1ms));
    EXPECT_TRUE(t.joinable());
    release.set();
    EXPECT_TRUE(t.join_for(10s));
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(t.join_for(0ms)); // nothing left to wait for
}

TEST(Thread, DestructorJoins) {
    std::atomic<bool> ran{false};
    {
        thread t(thread_priority::normal, [&] { ran = true; });
    }
    EXPECT_TRUE(ran.load());
}
