#include "app/bus_history.hpp"

#include "drv/vrk_loconet_drv.hpp"
#include "platform/tick.hpp"

#include <algorithm>
#include <chrono>

namespace ferrovane::app {

bus_tap::bus_tap(vrk_loconet_drv& driver) : sub_(driver.subscribe(*feed_)) {}

std::vector<monitor_row> bus_tap::take() {
    const std::deque<vrk_bus_feed::entry> taken = feed_->take_all();
    if (taken.empty()) return {};
    const std::int64_t wall_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    return rows_of(taken, wall_now, platform::tick_count());
}

std::vector<monitor_row> rows_of(const std::deque<vrk_bus_feed::entry>& entries,
                                 std::int64_t wall_now_ms, std::uint32_t tick_now) {
    std::vector<monitor_row> rows;
    rows.reserve(entries.size());
    for (const vrk_bus_feed::entry& e : entries) {
        // The tick counter wraps; the difference does not, for ages under 24 days.
        const auto age = static_cast<std::int32_t>(tick_now - e.stamp);
        const monitor_source s = e.stray ? monitor_source::refused
                                 : e.own ? monitor_source::own
                                         : monitor_source::other;
        rows.emplace_back(wall_now_ms - std::max(age, 0), s, e.wire());
    }
    return rows;
}

void bus_history::poll() {
    lost += tap.take_lost();
    for (monitor_row& r : tap.take())
        rows.add(std::move(r));
}

} // namespace ferrovane::app
