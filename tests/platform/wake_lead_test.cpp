#include "platform/wake_lead.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

using namespace std::chrono_literals;
using ferrovane::platform::wake_lead;

namespace {

// The lead after a run of wake-ups late by the given amounts, over and over.
std::chrono::nanoseconds lead_after(const std::vector<std::chrono::nanoseconds>& pattern,
                                    int rounds = 200) {
    wake_lead lead(200us);
    for (int i = 0; i < rounds; ++i)
        for (const auto late : pattern)
            lead.woke(late);
    return lead.lead();
}

} // namespace

TEST(WakeLead, StartsAtItsLimitSoTheFirstInstantsAreKept) {
    EXPECT_EQ(wake_lead(200us).lead(), 200us);
}

TEST(WakeLead, SettlesOnHowLateWakeUpsComePlusHowMuchThatVaries) {
    // Steady lateness: the watch shrinks to almost nothing beyond it.
    const auto steady = lead_after({30us});
    EXPECT_GE(steady, 30us);
    EXPECT_LT(steady, 32us);
    // 20 and 40 us in turn: the lead covers the late ones.
    const auto varied = lead_after({20us, 40us});
    EXPECT_GE(varied, 40us);
    EXPECT_LT(varied, 70us);
}

TEST(WakeLead, NeverWatchesLongerThanItsLimit) {
    // A machine so busy that every wake-up is milliseconds late.
    EXPECT_EQ(lead_after({5ms}), 200us);
    // Early wake-ups (or a clock read before the wait ended) count as on time.
    EXPECT_LT(lead_after({-5us}), 1us);
}

TEST(WakeLead, AWakeUpHeldUpByABurstOfLoadIsSoonForgotten) {
    wake_lead lead(200us);
    for (int i = 0; i < 200; ++i)
        lead.woke(20us);
    const auto settled = lead.lead();
    lead.woke(50ms);
    EXPECT_GT(lead.lead(), settled + 50us);
    for (int i = 0; i < 60; ++i)
        lead.woke(20us);
    EXPECT_LT(lead.lead(), settled + 5us);
}
