#include "platform/tick.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using ferrovane::platform::set_tick_count;
using ferrovane::platform::tick_before;
using ferrovane::platform::tick_count;

TEST(Tick, StartsWhereTheSeamPutsItAndCountsOnAcrossTheWrap) {
    set_tick_count(0xFFFF'FFF0u);
    const std::uint32_t start = tick_count();
    EXPECT_GE(start, 0xFFFF'FFF0u);
    // Wait for the counter itself to pass the wrap (16 ms on), with a generous safety net.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t now = start;
    while (now >= 0x8000'0000u && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        now = tick_count();
    }
    EXPECT_LT(now, 0x8000'0000u) << "the counter did not wrap";
    EXPECT_TRUE(tick_before(start, now));
    EXPECT_FALSE(tick_before(now, start));
    set_tick_count(1000);
    EXPECT_GE(tick_count(), 1000u);
    EXPECT_LT(tick_count(), 0x8000'0000u);
}

TEST(Tick, BeforeIsTheSignedDifference) {
    struct row {
        std::uint32_t a, b;
        bool before;
    };
    const row rows[] = {
        {5, 6, true},
        {6, 5, false},
        {7, 7, false},
        {0xFFFF'FFFFu, 0, true}, // one tick before the wrap
        {0, 0xFFFF'FFFFu, false},
        {0xFFFF'FF00u, 0x0000'0100u, true},
        {0x0000'0100u, 0xFFFF'FF00u, false},
        {0, 0x7FFF'FFFFu, true},
        {0, 0x8000'0001u, false}, // more than half the range away counts as after
    };
    for (const row& r : rows)
        EXPECT_EQ(tick_before(r.a, r.b), r.before) << std::hex << r.a << " vs " << r.b;
}
