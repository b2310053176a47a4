// The console's record of the bus from the moment it connects, kept whether or not the bus
// monitor window is open, so that the window opened later shows what came before it. Free of
// any toolkit: the console polls it on its timer and hands it whole to the window, whose
// feed it becomes, so that nothing is shown twice or missed where the two meet.
//
//   bus_history kept(driver, limit);     // subscribed from now on
//   kept.poll();                         // what the bus carried since the last poll
//   monitor_window w(driver, std::move(kept)); // the rows so far, and the same feed on
#pragma once

#include "app/monitor_history.hpp"
#include "drv/bus_feed.hpp"

#include <cstdint>
#include <memory>
#include <vector>

class vrk_loconet_drv;

namespace ferrovane::app {

// A driver's traffic as monitor rows, in the order it crossed the bus.
class bus_tap {
public:
    explicit bus_tap(vrk_loconet_drv& driver);

    // What arrived since the last take, placed on the wall clock by its tick stamps.
    std::vector<monitor_row> take();
    // Entries the feed's bound lost since the last call.
    std::uint64_t take_lost() { return feed_->take_lost(); }

private:
    // On the heap, so that the subscription's place stays put as the tap moves.
    std::unique_ptr<vrk_bus_feed> feed_ = std::make_unique<vrk_bus_feed>();
    vrk_subscription sub_;
};

// Feed entries as rows: `wall_now_ms` and `tick_now` are the same instant on both clocks.
std::vector<monitor_row> rows_of(const std::deque<vrk_bus_feed::entry>& entries,
                                 std::int64_t wall_now_ms, std::uint32_t tick_now);

struct bus_history {
    bus_history(vrk_loconet_drv& driver, std::size_t limit) : tap(driver), rows(limit) {}

    // Takes what the tap holds into the rows, the oldest beyond the bound going.
    void poll();

    bus_tap tap;
    monitor_history rows;
    std::uint64_t lost = 0; // entries the feed could not hold between two polls
};

} // namespace ferrovane::app
