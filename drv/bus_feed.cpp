#include "drv/bus_feed.hpp"

#include <algorithm>
#include <utility>

vrk_bus_feed::vrk_bus_feed(std::size_t limit) : limit_(limit) {}

void vrk_bus_feed::push(std::span<const entry> entries) {
    if (entries.empty()) return;
    bool was_empty;
    {
        std::lock_guard hold(lock_);
        was_empty = queue_.empty();
        const std::size_t room = limit_ - std::min(limit_, queue_.size());
        const std::size_t kept = std::min(room, entries.size());
        queue_.insert(queue_.end(), entries.begin(), entries.begin() + static_cast<long>(kept));
        lost_ += entries.size() - kept;
        was_empty = was_empty && kept > 0;
    }
    // Only the first entry after a take needs to wake the reader; the rest find it set.
    if (was_empty) ready_.set();
}

std::deque<vrk_bus_feed::entry> vrk_bus_feed::take_all() {
    std::deque<entry> taken;
    std::lock_guard hold(lock_);
    ready_.reset();
    taken.swap(queue_);
    return taken;
}

std::uint64_t vrk_bus_feed::take_lost() {
    std::lock_guard hold(lock_);
    return std::exchange(lost_, 0);
}

vrk_subscription::vrk_subscription(vrk_subscription&& other) noexcept
    : list_(std::move(other.list_)), feed_(std::exchange(other.feed_, nullptr)) {}

vrk_subscription& vrk_subscription::operator=(vrk_subscription&& other) noexcept {
    if (this != &other) {
        reset();
        list_ = std::move(other.list_);
        feed_ = std::exchange(other.feed_, nullptr);
    }
    return *this;
}

void vrk_subscription::reset() {
    vrk_bus_feed* feed = std::exchange(feed_, nullptr);
    if (feed == nullptr) return;
    if (const std::shared_ptr<vrk_feed_list> list = list_.lock()) list->unsubscribe(feed);
    list_.reset();
}

std::shared_ptr<vrk_feed_list> vrk_feed_list::create() {
    return std::shared_ptr<vrk_feed_list>(new vrk_feed_list());
}

vrk_subscription vrk_feed_list::subscribe(vrk_bus_feed& feed, vrk_delivery delivery) {
    std::lock_guard hold(lock_);
    feeds_.push_back({&feed, delivery});
    counted();
    return vrk_subscription(weak_from_this(), &feed);
}

void vrk_feed_list::unsubscribe(vrk_bus_feed* feed) {
    std::lock_guard hold(lock_);
    // One entry only: the same feed subscribed twice holds two subscriptions.
    const auto it =
        std::find_if(feeds_.begin(), feeds_.end(), [&](const auto& s) { return s.feed == feed; });
    if (it != feeds_.end()) feeds_.erase(it);
    counted();
}

void vrk_feed_list::counted() {
    count_.store(feeds_.size(), std::memory_order_relaxed);
    prompt_.store(static_cast<std::size_t>(std::count_if(
                      feeds_.begin(), feeds_.end(),
                      [](const auto& s) { return s.delivery == vrk_delivery::prompt; })),
                  std::memory_order_relaxed);
}

void vrk_feed_list::publish(std::span<const vrk_bus_feed::entry> entries) {
    std::lock_guard hold(lock_);
    for (const subscriber& s : feeds_)
        s.feed->push(entries);
}
