#include "platform/event.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace ferrovane::platform {

namespace {

using clock = std::chrono::steady_clock;

// ppoll's time-out for what is left until `deadline`; null means no limit.
const timespec* remaining(clock::time_point deadline, bool unlimited, timespec& ts) {
    if (unlimited) return nullptr;
    auto left = deadline - clock::now();
    if (left < clock::duration::zero()) left = clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return &ts;
}

} // namespace

event::event(reset_mode mode, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), mode_(mode) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

event::~event() {
    ::close(fd_);
}

void event::set() noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter is near 2^64, which no number of sets reaches.
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void event::reset() noexcept {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
}

bool event::is_set() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool event::try_take() noexcept {
    if (mode_ == reset_mode::manual) return is_set();
    std::uint64_t count;
    // Several sets before one take count as one, as for any auto-reset event.
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool event::wait(std::chrono::nanoseconds timeout) {
    event* self = this;
    return wait_any(std::span<event* const>(&self, 1), timeout).has_value();
}

std::optional<std::size_t> wait_any(std::span<event* const> events,
                                    std::chrono::nanoseconds timeout, int fd, short fd_events) {
    constexpr std::size_t max_events = 7;
    if (events.size() > max_events)
        throw std::system_error(EINVAL, std::generic_category(), "wait_any");
    const bool unlimited = timeout < std::chrono::nanoseconds::zero();
    const auto deadline = unlimited ? clock::time_point::max() : clock::now() + timeout;

    std::array<pollfd, max_events + 1> fds{};
    for (std::size_t i = 0; i < events.size(); ++i)
        fds[i] = {events[i]->fd(), POLLIN, 0};
    std::size_t nfds = events.size();
    if (fd >= 0) fds[nfds++] = {fd, fd_events, 0};

    for (;;) {
        timespec ts;
        const int r = ::ppoll(fds.data(), nfds, remaining(deadline, unlimited, ts), nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
        for (std::size_t i = 0; i < events.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0 && events[i]->try_take()) return i;
        if (fd >= 0 && fds[events.size()].revents != 0) return events.size();
        // Another waiter may have taken an auto-reset event first: wait on for what is left.
        if (!unlimited && clock::now() >= deadline) return std::nullopt;
    }
}

alarm_fd::alarm_fd() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

alarm_fd::~alarm_fd() {
    ::close(fd_);
}

void alarm_fd::arm(std::chrono::steady_clock::time_point at) noexcept {
    // steady_clock is CLOCK_MONOTONIC here; a zero value would disarm, so a past time is 1 ns.
    const auto ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void alarm_fd::disarm() noexcept {
    const itimerspec when{};
    ::timerfd_settime(fd_, 0, &when, nullptr);
}

bool alarm_fd::take() noexcept {
    std::uint64_t expirations = 0;
    return ::read(fd_, &expirations, sizeof expirations) == sizeof expirations;
}

} // namespace ferrovane::platform
