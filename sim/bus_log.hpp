// The simulated bus's log: what happened on the wire and at the port, in order, with a lock
// of its own so that readers, waiters and listeners never hold up the bus thread for longer
// than a copy.
//
//   bus_log log(1000);
//   auto id = log.listen([](const log_entry& e) { ... }, 0, 500);
//   log.add({.at = t, .kind = log_kind::event, .who = party::sim, .note = "..."});
//   log.publish();  // wakes waiters and listeners for what was added since the last call
//   log.unlisten(id);
#pragma once

#include "sim/simulator.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ferrovane::sim {

class bus_log {
public:
    using listener_id = std::uint64_t;

    explicit bus_log(std::size_t capacity); // entries kept; the oldest go first
    ~bus_log();                             // stops every listener
    bus_log(const bus_log&) = delete;
    bus_log& operator=(const bus_log&) = delete;

    // Appends e with the next position as its seq. Waiters and listeners hear of it at the
    // next publish(), so that a burst of entries wakes them once.
    void add(log_entry e);
    void publish();

    std::size_t end() const; // position after the last entry
    std::vector<log_entry> entries(std::size_t from) const;
    // See bus::wait_for.
    std::optional<log_entry> wait_for(const std::function<bool(const log_entry&)>& pred,
                                      std::size_t from, std::chrono::milliseconds timeout) const;

    // Calls fn on a thread of its own for every entry from position `from` on, in order,
    // with no lock held. A listener more than `backlog` entries behind the newest skips to
    // them (the gap shows in seq), so a slow one costs neither memory nor the others' pace.
    listener_id listen(std::function<void(const log_entry&)> fn, std::size_t from,
                       std::size_t backlog);
    // Once it returns, fn is not called again; called from fn itself, after that call.
    void unlisten(listener_id id);
    void stop_listeners();

private:
    struct listener {
        listener_id id;
        std::function<void(const log_entry&)> fn;
        std::uint64_t pos;
        std::size_t backlog;
        std::atomic<bool> stop{false};
        std::thread thread;
    };

    void serve(listener& l);
    std::deque<log_entry>::const_iterator at(std::uint64_t from) const;
    void join_retired(std::unique_lock<std::mutex>& lock);

    const std::size_t capacity_;
    mutable std::mutex mu_;
    mutable std::condition_variable grew_;
    std::deque<log_entry> log_;
    std::uint64_t next_seq_ = 0;
    bool unpublished_ = false;
    listener_id next_id_ = 1;
    std::vector<std::unique_ptr<listener>> listeners_;
    std::vector<std::unique_ptr<listener>> retired_; // removed from within their own calls
};

} // namespace ferrovane::sim
