// Confirmed sends for programs that put other people's messages on the bus (the TCP server,
// a bridge, scripts): senders named by a tag queue wire images, which go on the bus one at a
// time through the driver's confirmed send, the senders taking turns; each is answered with
// the bus's verdict once its own echo has been seen, so that a sender sees the echo first.
// Single-threaded: the owner's loop polls fd() and deadline() and calls step().
//
//   vrk_send_queue q(driver);
//   q.push(client_id, wire);                      // SEND B0 00 30 7F
//   poll(q.fd() ...) until q.deadline()
//   q.saw(message.wire(), message.own);           // every message from the caller's feed
//   q.step(now, answers);                         // {client_id, true, ""} -> SENT OK
#pragma once

#include "drv/vrk_loconet_drv.hpp"
#include "platform/event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct vrk_send_answer {
    std::uint64_t tag = 0;
    bool ok = false;
    std::string reason; // why not, for a failure
};

class vrk_send_queue {
public:
    using clock = std::chrono::steady_clock;
    struct settings {
        // A message whose verdict has not come by then fails.
        std::chrono::milliseconds send_limit{10'000};
        // After the bus confirmed it, how long the answer waits for the message's echo.
        std::chrono::milliseconds echo_wait{100};
    };

    explicit vrk_send_queue(vrk_loconet_drv& driver, settings s);
    explicit vrk_send_queue(vrk_loconet_drv& driver) : vrk_send_queue(driver, settings{}) {}
    ~vrk_send_queue();
    vrk_send_queue(const vrk_send_queue&) = delete;
    vrk_send_queue& operator=(const vrk_send_queue&) = delete;

    // Queues one message (2..128 bytes, checked by the caller) behind the others of `tag`;
    // a tag with nothing waiting joins the end of the turns.
    void push(std::uint64_t tag, std::span<const std::uint8_t> wire);
    // Messages of `tag` waiting or on the bus.
    std::size_t pending(std::uint64_t tag) const;
    // Drops what `tag` has waiting; its message on the bus, if any, goes on unanswered.
    void forget(std::uint64_t tag);
    // Nothing waiting and nothing on the bus.
    bool idle() const noexcept { return !current_ && turns_.empty(); }

    // Readable when the driver has judged the message on the bus.
    int fd() const noexcept { return done_.fd(); }
    // When step() must run though fd() stays quiet; nothing: only when it becomes readable.
    std::optional<clock::time_point> deadline() const noexcept;

    // A message the bus carried, from the caller's feed, in order.
    void saw(std::span<const std::uint8_t> wire, bool own);
    // Settles the message on the bus where it can be, starts the next, and appends each
    // answer to `answers`.
    void step(clock::time_point now, std::vector<vrk_send_answer>& answers);

    // Messages put on the bus since construction.
    std::uint64_t sent() const noexcept { return sent_; }

private:
    struct job {
        std::uint64_t tag;
        std::vector<std::uint8_t> wire;
    };
    struct in_flight;

    bool settle(clock::time_point now, std::vector<vrk_send_answer>& answers);
    void start_next(clock::time_point now);

    vrk_loconet_drv& driver_;
    settings settings_;
    // Senders in turn, each with its messages in order.
    struct sender {
        std::uint64_t tag;
        std::deque<std::vector<std::uint8_t>> waiting;
    };
    std::deque<sender> turns_;
    // Outlives the ticket, through which the driver signals it; reset once its verdict is
    // taken, so that an idle owner's poll sleeps.
    ferrovane::platform::event done_{ferrovane::platform::reset_mode::manual};
    std::unique_ptr<in_flight> current_;
    std::uint64_t sent_ = 0;
};
