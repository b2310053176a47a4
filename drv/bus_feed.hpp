// Subscriptions to what the driver's framing took and dropped: every message as it crossed
// the bus (valid or not, known opcode or not) and everything refused, in stream order. Each
// subscriber has a feed of its own, which the parse thread fills and the subscriber's loop
// empties; any number of them can be subscribed side by side, added and removed at any
// time, also while connected.
//
//   vrk_bus_feed feed;                                 // bounded: a slow reader loses, counted
//   vrk_subscription sub = driver.subscribe(feed);     // from now on the feed is filled
//   wait on feed.ready() ... for (auto& e : feed.take_all()) show(e);
//   feed.take_lost()                                   // entries that did not fit meanwhile
//   sub.reset();                                       // once it returns, nothing more arrives
#pragma once

#include "platform/event.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

// One subscriber's queue. Bounded: when its reader falls behind, the oldest entries wait and
// new ones are counted as lost instead of growing the queue, so the parse thread never waits
// for a reader and memory stays bounded.
class vrk_bus_feed {
public:
    struct entry {
        bool stray = false; // refused by framing: a stray byte (len 1, bit 7 clear), or a
                            // message the next opcode broke off (begins with its opcode)
        bool own = false;   // the echo of this program's command
        std::uint32_t stamp = 0;
        std::uint8_t len = 0; // as framing took it
        std::array<std::uint8_t, 128> bytes{};
        std::span<const std::uint8_t> wire() const { return {bytes.data(), len}; }
    };

    static constexpr std::size_t default_limit = 100'000;

    explicit vrk_bus_feed(std::size_t limit = default_limit);
    vrk_bus_feed(const vrk_bus_feed&) = delete;
    vrk_bus_feed& operator=(const vrk_bus_feed&) = delete;

    // Set while entries wait (manual reset; take_all clears it).
    ferrovane::platform::event& ready() noexcept { return ready_; }
    std::deque<entry> take_all();
    // Entries lost to the bound since the last call.
    std::uint64_t take_lost();

    // The source's side: appends what fits, in order, and counts the rest as lost.
    void push(std::span<const entry> entries);

private:
    const std::size_t limit_;
    std::mutex lock_;
    std::deque<entry> queue_;
    std::uint64_t lost_ = 0;
    ferrovane::platform::event ready_{ferrovane::platform::reset_mode::manual};
};

class vrk_feed_list;

// How soon a source hands on what arrives. A monitor loses nothing when bytes come in batches
// some milliseconds apart; a relay to other programs (a server's clients) wants each message
// as soon as it is complete.
enum class vrk_delivery : std::uint8_t { batched, prompt };

// A feed's place among a source's subscribers; unsubscribes when it goes. It may outlive the
// source; the feed must outlive it (or its reset).
class vrk_subscription {
public:
    vrk_subscription() = default;
    ~vrk_subscription() { reset(); }
    vrk_subscription(vrk_subscription&& other) noexcept;
    vrk_subscription& operator=(vrk_subscription&& other) noexcept;
    vrk_subscription(const vrk_subscription&) = delete;
    vrk_subscription& operator=(const vrk_subscription&) = delete;

    // Unsubscribes; once it returns, the source is not filling the feed and never will.
    void reset();
    bool active() const noexcept { return feed_ != nullptr; }

private:
    friend class vrk_feed_list;
    vrk_subscription(std::weak_ptr<vrk_feed_list> list, vrk_bus_feed* feed) noexcept
        : list_(std::move(list)), feed_(feed) {}

    std::weak_ptr<vrk_feed_list> list_;
    vrk_bus_feed* feed_ = nullptr;
};

// A source's subscribers, each fed every batch in turn under one lock, which subscribing and
// unsubscribing take too.
class vrk_feed_list : public std::enable_shared_from_this<vrk_feed_list> {
public:
    static std::shared_ptr<vrk_feed_list> create();

    vrk_subscription subscribe(vrk_bus_feed& feed, vrk_delivery delivery = vrk_delivery::batched);
    // Whether anyone listens; a source may skip building entries when nobody does.
    bool empty() const noexcept { return count_.load(std::memory_order_relaxed) == 0; }
    // Whether a subscriber wants each message at once.
    bool prompt() const noexcept { return prompt_.load(std::memory_order_relaxed) != 0; }
    void publish(std::span<const vrk_bus_feed::entry> entries);

private:
    friend class vrk_subscription;
    vrk_feed_list() = default;
    void unsubscribe(vrk_bus_feed* feed);

    struct subscriber {
        vrk_bus_feed* feed;
        vrk_delivery delivery;
    };
    void counted();

    std::mutex lock_;
    std::vector<subscriber> feeds_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> prompt_{0};
};
