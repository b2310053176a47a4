#include "tools/tap_feed.hpp"

#include "platform/tick.hpp"

#include <algorithm>
#include <utility>

namespace ferrovane::tools {

void tap_feed::attach(vrk_loconet_drv& driver) {
    driver.set_raw_tap([this](const vrk_loconet_msg& m) {
        entry e;
        e.own = m.own;
        e.stamp = platform::tick_count();
        e.len = static_cast<std::uint8_t>(
            std::clamp<std::size_t>(static_cast<std::size_t>(m.len), 0, e.bytes.size()));
        std::copy_n(m.raw, e.len, e.bytes.begin());
        push(e);
    });
    driver.set_stray_tap([this](std::uint8_t b) {
        entry e;
        e.stray = true;
        e.stamp = platform::tick_count();
        e.len = 1;
        e.bytes[0] = b;
        push(e);
    });
}

void tap_feed::push(entry e) {
    {
        std::lock_guard hold(lock_);
        if (queue_.size() >= limit) {
            ++lost_;
            return;
        }
        queue_.push_back(e);
    }
    ready_.set();
}

std::deque<tap_feed::entry> tap_feed::take_all() {
    std::deque<entry> taken;
    std::lock_guard hold(lock_);
    ready_.reset();
    taken.swap(queue_);
    return taken;
}

std::uint64_t tap_feed::take_lost() {
    std::lock_guard hold(lock_);
    return std::exchange(lost_, 0);
}

} // namespace ferrovane::tools
