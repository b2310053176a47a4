// The 32-bit millisecond tick counter that stamps messages. It wraps every 49.7 days, so
// stamps are compared by their signed difference, never by plain unsigned order.
#pragma once

#include <cstdint>

namespace ferrovane::platform {

// Milliseconds of the monotonic clock, modulo 2^32. Safe from any thread.
std::uint32_t tick_count() noexcept;

// Test seam: makes tick_count() read `value` now and count on from there, for the whole
// process (for instance a few milliseconds before the wrap).
void set_tick_count(std::uint32_t value) noexcept;

// True when tick a lies before tick b, across the wrap.
constexpr bool tick_before(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b) < 0;
}

} // namespace ferrovane::platform
