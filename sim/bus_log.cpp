#include "sim/bus_log.hpp"

#include <algorithm>
#include <utility>

namespace ferrovane::sim {

namespace {

// Entries a listener copies out per turn of the lock: the bus thread waits at most that long.
constexpr std::size_t listener_batch = 256;

} // namespace

bus_log::bus_log(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bus_log::~bus_log() {
    stop_listeners();
}

void bus_log::add(log_entry e) {
    std::lock_guard lock(mu_);
    e.seq = next_seq_++;
    log_.push_back(std::move(e));
    if (log_.size() > capacity_) log_.pop_front();
    unpublished_ = true;
}

void bus_log::publish() {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(unpublished_, false)) return;
    }
    grew_.notify_all();
}

std::size_t bus_log::end() const {
    std::lock_guard lock(mu_);
    return next_seq_;
}

// The first entry at or after position `from`.
std::deque<log_entry>::const_iterator bus_log::at(std::uint64_t from) const {
    if (log_.empty() || from <= log_.front().seq) return log_.begin();
    return log_.begin() +
           static_cast<long>(std::min<std::uint64_t>(from - log_.front().seq, log_.size()));
}

std::vector<log_entry> bus_log::entries(std::size_t from) const {
    std::lock_guard lock(mu_);
    return {at(from), log_.cend()};
}

std::optional<log_entry> bus_log::wait_for(const std::function<bool(const log_entry&)>& pred,
                                           std::size_t from,
                                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    std::uint64_t pos = from;
    for (;;) {
        for (auto it = at(pos); it != log_.cend(); ++it)
            if (pred(*it)) return *it;
        pos = std::max<std::uint64_t>(pos, next_seq_);
        if (!grew_.wait_until(lock, deadline, [&] { return next_seq_ > pos; })) return std::nullopt;
    }
}

bus_log::listener_id bus_log::listen(std::function<void(const log_entry&)> fn, std::size_t from,
                                     std::size_t backlog) {
    auto l = std::make_unique<listener>();
    l->fn = std::move(fn);
    l->pos = from;
    l->backlog = std::max<std::size_t>(backlog, 1);
    listener& ref = *l;
    std::unique_lock lock(mu_);
    join_retired(lock);
    l->id = next_id_++;
    const listener_id id = l->id;
    listeners_.push_back(std::move(l));
    // Started under the lock, so that serve() finds its listener in place.
    ref.thread = std::thread([this, &ref] { serve(ref); });
    return id;
}

void bus_log::serve(listener& l) {
    std::vector<log_entry> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            grew_.wait(lock, [&] { return l.stop.load() || next_seq_ > l.pos; });
            if (l.stop) return;
            if (next_seq_ - l.pos > l.backlog) l.pos = next_seq_ - l.backlog;
            auto it = at(l.pos);
            // No more than its backlog, so that a stuck listener holds no more than that.
            const std::size_t n =
                std::min({listener_batch, l.backlog, static_cast<std::size_t>(log_.cend() - it)});
            const auto last = it + static_cast<long>(n);
            batch.assign(it, last);
            // What the log dropped before the listener got to it is skipped as well.
            l.pos = batch.empty() ? next_seq_ : batch.back().seq + 1;
        }
        for (const log_entry& e : batch) {
            if (l.stop) return;
            l.fn(e);
        }
    }
}

void bus_log::unlisten(listener_id id) {
    std::unique_ptr<listener> l;
    {
        std::unique_lock lock(mu_);
        const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                                     [id](const auto& p) { return p->id == id; });
        if (it == listeners_.end()) return;
        l = std::move(*it);
        listeners_.erase(it);
        l->stop = true;
        if (l->thread.get_id() == std::this_thread::get_id()) {
            retired_.push_back(std::move(l)); // its thread ends when this call returns
            return;
        }
    }
    grew_.notify_all();
    l->thread.join();
}

void bus_log::stop_listeners() {
    std::vector<std::unique_ptr<listener>> all;
    {
        std::unique_lock lock(mu_);
        all.swap(listeners_);
        for (auto& l : retired_)
            all.push_back(std::move(l));
        retired_.clear();
        for (auto& l : all)
            l->stop = true;
    }
    grew_.notify_all();
    for (auto& l : all)
        l->thread.join();
}

// Listeners that removed themselves have returned from that call by now or soon will.
void bus_log::join_retired(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<listener>> done;
    std::erase_if(retired_, [&](auto& l) {
        if (l->thread.get_id() == std::this_thread::get_id()) return false;
        done.push_back(std::move(l));
        return true;
    });
    if (done.empty()) return;
    lock.unlock();
    for (auto& l : done)
        l->thread.join();
    lock.lock();
}

} // namespace ferrovane::sim
