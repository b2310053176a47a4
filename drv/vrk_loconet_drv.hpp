// The serial LocoNet driver: owns the port and two threads. The I/O thread reads received
// bytes and writes queued commands, checking each against the adapter's echo; the parse
// thread frames and decodes the received bytes and offers every message to the attached
// client contexts, in attach order.
#pragma once

#include "drv/bus_feed.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_link.hpp"
#include "msg/byte_queue.hpp"
#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"
#include "platform/event.hpp"
#include "platform/serial_port.hpp"
#include "platform/thread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class vrk_loconet_ctx;

// What the driver and the client context have in common: a send operation, which does nothing
// here and is send_cmd in the context.
class vrk_loconet_base {
public:
    virtual ~vrk_loconet_base() = default;
    virtual bool send_cmd(vrk_loconet_msg& msg);
};

// Resolves the port names a program provides itself, such as "SIM" for the in-process
// simulated bus: returns the device to open, or nothing for a name it does not know (which
// then names a serial port). May throw std::system_error when the name is its own but cannot
// be provided; the connection then fails at its open step with that error.
using vrk_port_resolver = std::function<std::optional<std::string>(const std::string& name)>;

class vrk_tx_job;

// The sender's hold on a queued command. While it lives the I/O thread may write the command
// and report on it; once it is gone the command is neither written nor signalled any more.
class vrk_tx_ticket {
public:
    explicit vrk_tx_ticket(std::shared_ptr<vrk_tx_job> job) noexcept;
    ~vrk_tx_ticket();
    vrk_tx_ticket(vrk_tx_ticket&&) noexcept = default;
    vrk_tx_ticket& operator=(vrk_tx_ticket&&) = delete;

    // Waits until the I/O thread has judged the echo, or the deadline; the verdict (whether
    // an echo matched) when it is in.
    std::optional<bool> wait_verdict(std::chrono::steady_clock::time_point deadline) const;
    // The link failed after the echo, so a reply the command waits for cannot come.
    bool broken() const;

private:
    std::shared_ptr<vrk_tx_job> job_;
};

class vrk_loconet_drv : public vrk_loconet_base {
public:
    explicit vrk_loconet_drv(vrk_port_resolver resolve = {});
    ~vrk_loconet_drv() override;
    vrk_loconet_drv(const vrk_loconet_drv&) = delete;
    vrk_loconet_drv& operator=(const vrk_loconet_drv&) = delete;

    // Opens and configures the port (closing an open one first), then starts both threads.
    // Names go to the resolver first; then "COMn" names /dev/ttyS(n-1) and a name with a '/'
    // a device. Raises vrk_exception naming the failed step; the driver is then closed.
    // Returns nonzero when the parse thread's priority request was granted.
    int conn_loconet(const std::string& port);
    // Stops the threads and closes the port; does nothing when closed.
    void close_loconet();
    bool is_open() const noexcept { return link_ != nullptr; }

    // The adapter kind and its settings for the next conn_loconet.
    void set_link_settings(vrk_link_settings settings);
    const vrk_link_settings& link_settings() const noexcept { return link_settings_; }
    // The open link's kind ("ms100"); empty when closed.
    std::string_view link_kind() const noexcept;

    int start_threads();
    void stop_threads();

    // Stamps msg and queues its wire image (raw, len, want_reply) and done_event for the I/O
    // thread. Commands still queued when the threads stop or start are dropped; those queued
    // when the I/O thread fails, or after, fail at once.
    vrk_tx_ticket post_tx(vrk_loconet_msg& msg);

    // Appends ctx to the context list (again, if it is there already) and makes it refer to
    // this driver; returns the number of entries.
    int attach_ctx(vrk_loconet_ctx& ctx);
    // Removes every entry of ctx; once it returns no on_receive call for ctx is under way.
    void detach_ctx(vrk_loconet_ctx& ctx);

    // Test seams, set while closed. The rate filter replaces the rate the port reads back
    // after it is set; the echo hook runs on the I/O thread after each echo attempt's bytes
    // have gone to the receive byte queue and the parse thread, and before they are compared.
    void set_rate_filter(ferrovane::platform::serial_port::rate_filter filter);
    void set_echo_hook(std::function<void()> hook);
    // Fills `feed` with every message framing took, before decoding and whether or not the
    // decoder reads its opcode, and every byte it dropped, in stream order, from the parse
    // thread; for programs that show, record or relay the whole bus. Any number of feeds,
    // subscribed and unsubscribed at any time; see drv/bus_feed.hpp. While a prompt one is
    // subscribed, what arrives is read and handed on at once, as while a sender waits.
    vrk_subscription subscribe(vrk_bus_feed& feed, vrk_delivery delivery = vrk_delivery::batched) {
        return feeds_->subscribe(feed, delivery);
    }
    // Most bytes the receive byte queue has held at once since construction.
    std::size_t rx_queue_peak() const;
    // Commands queued and not yet finished by the I/O thread.
    std::size_t tx_queue_size() const;
    // What ended the I/O thread while connected (the port failed or went away); nothing
    // while it runs and once the driver is closed.
    std::optional<vrk_exception> io_failure() const;

    // What the threads have done since construction, for benchmarks and the monitor.
    struct counters {
        std::uint64_t io_wakeups = 0;                   // I/O thread returns from its wait
        std::uint64_t reads = 0;                        // reads that delivered bytes
        std::uint64_t bytes = 0;                        // bytes received
        std::uint64_t dropped = 0;                      // bytes lost to a full receive byte queue
        std::uint64_t parse_wakeups = 0;                // parse thread returns from its wait
        std::uint64_t messages = 0;                     // messages dispatched
        std::chrono::nanoseconds io_cpu{}, parse_cpu{}; // processor time of each thread
    };
    counters stats() const;

    // The receive byte queue's bound: far above what a bus can deliver between two passes
    // of the parse thread, so that only a flood from a broken device reaches it.
    static constexpr std::size_t rx_queue_limit = 1 << 20;

private:
    std::optional<vrk_exception> rxproc();
    void do_rawrx(vrk_clock::time_point now);
    void do_rawtx(vrk_clock::time_point now);
    void rx_parse_proc();
    void dispatch_msg(vrk_loconet_msg& msg);
    void dispatch_undecoded(vrk_loconet_msg& msg);
    void publish(const std::vector<vrk_loconet_msg>& batch,
                 std::vector<vrk_bus_feed::entry>& entries);
    void mark_own(vrk_loconet_msg& msg);
    bool senders_waiting();
    void wake_parser();
    void drop_tx_queue();
    void fail_tx_queue(const vrk_exception& cause);

    vrk_byte_queue rx_queue_;
    std::vector<vrk_loconet_ctx*> ctx_list_;
    std::deque<std::shared_ptr<vrk_tx_job>> tx_queue_;
    std::array<std::uint8_t, 4096> read_buf_{};
    ferrovane::platform::event stop_event_{ferrovane::platform::reset_mode::manual};
    ferrovane::platform::event data_event_{ferrovane::platform::reset_mode::automatic};
    ferrovane::platform::event tx_event_{ferrovane::platform::reset_mode::automatic};
    ferrovane::platform::thread io_thread_;
    ferrovane::platform::thread parse_thread_;
    mutable std::mutex rx_lock_;
    std::mutex ctx_lock_;
    mutable std::mutex tx_lock_;

    std::unique_ptr<vrk_link> link_;
    vrk_link_settings link_settings_;
    vrk_port_resolver resolve_;
    ferrovane::platform::serial_port::rate_filter rate_filter_;
    std::function<void()> echo_hook_;
    std::shared_ptr<vrk_feed_list> feeds_ = vrk_feed_list::create();
    std::shared_ptr<vrk_tx_job> in_flight_; // the I/O thread's alone
    vrk_msg_tracker rx_line_;               // the I/O thread's: where messages end
    vrk_clock::time_point read_after_{};    // the I/O thread's: the rest of a message is due
    vrk_clock::time_point batch_until_{};   // the I/O thread's: the next read for monitors only
    bool parse_due_ = false; // the I/O thread's: read bytes to frame, its wake-up held back
    std::vector<std::shared_ptr<vrk_tx_job>> awaiting_reply_; // the I/O thread's
    // Commands begun and not yet seen echoed, so that their echoes are marked own; guarded
    // by rx_lock_.
    struct begun_cmd {
        std::vector<std::uint8_t> wire;
        vrk_clock::time_point at;
    };
    std::deque<begun_cmd> begun_;
    std::optional<vrk_exception> io_failure_; // what ended the I/O thread; guarded by tx_lock_
    std::size_t rx_peak_ = 0;                 // guarded by rx_lock_
    struct live_counters {
        std::atomic<std::uint64_t> io_wakeups{0}, reads{0}, bytes{0}, dropped{0}, parse_wakeups{0},
            messages{0};
    } stats_;
    std::atomic<bool> io_failed_{false}; // the I/O thread has ended on an error
};
