// Events with manual-reset and auto-reset semantics, backed by eventfd so that a thread can
// block on several of them and on a file descriptor at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace ferrovane::platform {

enum class reset_mode {
    manual,    // stays set until reset(); releases every waiter
    automatic, // a successful wait clears it; one set releases one waiter
};

// A time-out meaning "no limit".
inline constexpr std::chrono::nanoseconds forever{-1};

class event {
public:
    // Throws std::system_error when no descriptor can be had.
    explicit event(reset_mode mode, bool initially_set = false);
    ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    // Safe from any thread; setting a set event changes nothing.
    void set() noexcept;
    void reset() noexcept;

    // True when signalled within the time-out; for an auto-reset event the wait consumes it.
    bool wait(std::chrono::nanoseconds timeout);
    // Never consumes.
    bool is_set() const noexcept;

    reset_mode mode() const noexcept { return mode_; }
    int fd() const noexcept { return fd_; }

    // For wait_any: takes the signal if there is one (an auto-reset event is cleared).
    bool try_take() noexcept;

private:
    int fd_;
    reset_mode mode_;
};

// A descriptor that becomes readable at a time set on the steady clock, for loops that
// poll descriptors only (timerfd).
class alarm_fd {
public:
    // Throws std::system_error when no descriptor can be had.
    alarm_fd();
    ~alarm_fd();
    alarm_fd(const alarm_fd&) = delete;
    alarm_fd& operator=(const alarm_fd&) = delete;

    // Readable from `at` on (at once for a time past) until take() or the next arm().
    void arm(std::chrono::steady_clock::time_point at) noexcept;
    void disarm() noexcept;
    // Whether it went off; clears it.
    bool take() noexcept;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Blocks until one of `events` is signalled, or `fd` (when not -1) reports one of `fd_events`
// (poll flags; hang-up and errors count too), or the time-out passes. Returns the index of the
// first signalled event in list order, having consumed it if it is auto-reset; events.size()
// when only the descriptor is ready; nothing on time-out.
std::optional<std::size_t> wait_any(std::span<event* const> events,
                                    std::chrono::nanoseconds timeout, int fd = -1,
                                    short fd_events = 0);

} // namespace ferrovane::platform
