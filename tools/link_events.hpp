// What a network link tells beyond the bus's bytes (the connection lost and back, refused
// lines, a server's reports), handed from the driver's I/O thread to a program's loop:
// the connection's comings and goings go to standard error at once, and everything waits
// in a bounded queue for the loop (its monitor view, its recording).
#pragma once

#include "drv/vrk_link.hpp"
#include "platform/event.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace ferrovane::tools {

class link_events {
public:
    // `program` heads each standard error line ("ferrovane-mon live").
    explicit link_events(std::string program) : program_(std::move(program)) {}

    // For vrk_link_settings::on_event; the queue must outlive the driver's threads, so the
    // listener holds it.
    static vrk_link_listener listener(const std::shared_ptr<link_events>& self);

    platform::event& ready() noexcept { return ready_; }
    std::deque<vrk_link_event> take_all();
    // Reports that did not fit since the last call.
    std::size_t take_lost();

    static constexpr std::size_t limit = 10'000;

private:
    void take(const vrk_link_event& e);

    std::string program_;
    std::mutex lock_;
    std::deque<vrk_link_event> queue_;
    std::size_t lost_ = 0;
    platform::event ready_{platform::reset_mode::manual};
};

} // namespace ferrovane::tools
