#include "platform/tick.hpp"

#include <atomic>
#include <chrono>

namespace ferrovane::platform {

namespace {

// The seam's shift; the tick counter is process-wide by nature, as the system's is.
std::atomic<std::uint32_t> tick_offset{0};

std::uint32_t monotonic_ms() noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

std::uint32_t tick_count() noexcept {
    return monotonic_ms() + tick_offset.load(std::memory_order_relaxed);
}

void set_tick_count(std::uint32_t value) noexcept {
    tick_offset.store(value - monotonic_ms(), std::memory_order_relaxed);
}

} // namespace ferrovane::platform
