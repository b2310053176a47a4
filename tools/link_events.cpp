#include "tools/link_events.hpp"

#include <cstdio>
#include <utility>

namespace ferrovane::tools {

vrk_link_listener link_events::listener(const std::shared_ptr<link_events>& self) {
    return [self](const vrk_link_event& e) { self->take(e); };
}

void link_events::take(const vrk_link_event& e) {
    using kind = vrk_link_event::kind;
    if (e.what == kind::lost || e.what == kind::back) {
        // One write, so that the line stays whole beside the program's other output.
        const std::string line = program_ + ": " + e.text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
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

std::deque<vrk_link_event> link_events::take_all() {
    std::lock_guard hold(lock_);
    ready_.reset();
    return std::exchange(queue_, {});
}

std::size_t link_events::take_lost() {
    std::lock_guard hold(lock_);
    return std::exchange(lost_, 0);
}

} // namespace ferrovane::tools
