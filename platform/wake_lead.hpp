// How early a thread that must act at an instant asks to be woken, so that it need only
// watch the clock for the rest. A timed wake-up comes late by about the same each time on a
// given machine (a halted processor's way back, the scheduler), so the lead is what the
// recent wake-ups were late by plus twice how much that varied: the watch then lasts about
// as long as the lateness varies, not as long as it is. Bounded by `limit`: on a machine so
// busy that wake-ups come later still, the act comes late rather than the thread spinning
// for long.
//
//   platform::wake_lead lead(200us);
//   sleep until instant - lead.lead(); lead.woke(now - (instant - lead.lead()));
//   watch the clock until the instant.
#pragma once

#include <algorithm>
#include <chrono>

namespace ferrovane::platform {

class wake_lead {
public:
    // Starts at `limit`: the first wake-ups are on time while their lateness is learnt.
    explicit constexpr wake_lead(std::chrono::nanoseconds limit) noexcept
        : limit_(limit), late_(limit) {}

    constexpr std::chrono::nanoseconds lead() const noexcept {
        return std::min(late_ + 2 * spread_, limit_);
    }

    // A timed wait asked to end at some instant ended `late` after it.
    constexpr void woke(std::chrono::nanoseconds late) noexcept {
        // One wake-up held up by a burst of load must not drag the estimate for long.
        late = std::clamp(late, std::chrono::nanoseconds::zero(), 2 * limit_);
        const std::chrono::nanoseconds off = late - late_;
        late_ += off / 8;
        spread_ += ((off < off.zero() ? -off : off) - spread_) / 8;
    }

private:
    std::chrono::nanoseconds limit_;
    std::chrono::nanoseconds late_;
    std::chrono::nanoseconds spread_{0};
};

} // namespace ferrovane::platform
