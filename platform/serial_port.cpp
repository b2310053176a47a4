// termios2 lives in the kernel's headers, which cannot share a source file with <termios.h>.
#include "platform/serial_port.hpp"

#include "platform/event.hpp"

#include <algorithm>
#include <asm/termbits.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ferrovane::platform {

namespace {

using clock = std::chrono::steady_clock;

// A rate further off than this is not LocoNet's (16.66 kbaud +-1.5%, 16457 being inside).
constexpr std::uint32_t rate_tolerance_permille = 15;

bool rate_close_enough(std::uint32_t got, std::uint32_t wanted) {
    const std::uint64_t diff = got > wanted ? got - wanted : wanted - got;
    return diff * 1000 <= std::uint64_t{wanted} * rate_tolerance_permille;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> serial_device_path(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    if (name.size() < 4 || name.size() > 7 || !iequals(name.substr(0, 3), "COM"))
        return std::nullopt;
    const std::string_view digits = name.substr(3);
    if (digits.front() == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    const long n = std::strtol(std::string(digits).c_str(), nullptr, 10);
    return "/dev/ttyS" + std::to_string(n - 1);
}

serial_open_error::serial_open_error(serial_step step, int code)
    : std::system_error(code, std::generic_category()), step_(step) {}

namespace {

struct standard_rate {
    std::uint32_t baud;
    tcflag_t code;
};

constexpr standard_rate standard_rates[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

std::optional<tcflag_t> standard_code(std::uint32_t baud) {
    for (const standard_rate& r : standard_rates)
        if (r.baud == baud) return r.code;
    return std::nullopt;
}

} // namespace

bool serial_standard_rate(std::uint32_t baud) noexcept {
    return standard_code(baud).has_value();
}

serial_port::serial_port(const std::string& path, std::uint32_t baud, const rate_filter& filter)
    : serial_port(path, serial_line{baud}, filter) {}

serial_port::serial_port(const std::string& path, const serial_line& line,
                         const rate_filter& filter)
    : baud_(line.baud), rts_cts_(line.rts_cts), saved_line_(std::make_unique<termios2>()) {
    const std::uint32_t baud = line.baud;
    // Each failure records errno first, then undoes what was acquired.
    auto fail = [this](serial_step step, int code) {
        release();
        return serial_open_error(step, code);
    };

    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw fail(serial_step::open, errno);
    // flock belongs to the open file, so it also stops a second open in this process; and
    // unlike TIOCEXCL it binds root too.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno == EWOULDBLOCK ? EBUSY : errno;
        throw fail(serial_step::open, code);
    }
    restore_exclusive_ = ::ioctl(fd_, TIOCEXCL) == 0;

    if (::ioctl(fd_, TCGETS2, saved_line_.get()) != 0) throw fail(serial_step::get_line, errno);
    restore_line_ = true;

    termios2 t = *saved_line_;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_iflag |= IGNPAR;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // A standard rate by its code, which every driver knows; any other as a custom one.
    const tcflag_t code = standard_code(baud).value_or(BOTHER);
    t.c_cflag |= code | (code << IBSHIFT);
    if (line.rts_cts) t.c_cflag |= CRTSCTS;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd_, TCSETS2, &t) != 0) {
        // Every other setting is one any terminal takes; EINVAL is the rate being refused.
        if (errno == EINVAL) throw fail(serial_step::rate, 0);
        throw fail(serial_step::set_line, errno);
    }
    termios2 back{};
    if (::ioctl(fd_, TCGETS2, &back) != 0) throw fail(serial_step::set_line, errno);
    const std::uint32_t rate = filter ? filter(back.c_ospeed) : back.c_ospeed;
    if (!rate_close_enough(rate, baud)) throw fail(serial_step::rate, 0);
    if (line.rts_cts && (back.c_cflag & CRTSCTS) == 0) throw fail(serial_step::set_line, EINVAL);

    if (line.raise_rts_dtr) {
        const int up = TIOCM_RTS | TIOCM_DTR;
        // A pty has no modem lines (ENOTTY), some adapters none to set (EINVAL).
        if (::ioctl(fd_, TIOCMBIS, &up) != 0 && errno != ENOTTY && errno != EINVAL)
            throw fail(serial_step::set_line, errno);
    }

    if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) throw fail(serial_step::purge, errno);

    // An FTDI adapter otherwise holds received bytes for 16 ms, far past the echo window.
    constexpr int low_latency_flag = static_cast<int>(ASYNC_LOW_LATENCY);
    serial_struct ss{};
    if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0 && (ss.flags & low_latency_flag) == 0) {
        saved_serial_flags_ = ss.flags;
        ss.flags |= low_latency_flag;
        restore_latency_ = ::ioctl(fd_, TIOCSSERIAL, &ss) == 0;
    }

    // Windows sizes the driver's queues here (2048 in, 256 out); Linux keeps its own buffers
    // and offers no such call, so there is nothing to do.
}

serial_port::~serial_port() {
    release();
}

void serial_port::release() noexcept {
    if (fd_ < 0) return;
    ::ioctl(fd_, TCFLSH, TCIOFLUSH);
    if (restore_latency_) {
        serial_struct ss{};
        if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0) {
            ss.flags = saved_serial_flags_;
            ::ioctl(fd_, TIOCSSERIAL, &ss);
        }
    }
    if (restore_line_) ::ioctl(fd_, TCSETS2, saved_line_.get());
    if (restore_exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_); // releases the flock
    fd_ = -1;
    restore_line_ = restore_exclusive_ = restore_latency_ = false;
}

std::optional<bool> serial_port::cts() const noexcept {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return std::nullopt;
    return (lines & TIOCM_CTS) != 0;
}

serial_status serial_port::status() {
    serial_status st;
    // A hung-up terminal (an unplugged adapter, a pty whose master closed) reports it here.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) throw std::system_error(errno, std::generic_category());
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        throw std::system_error(EIO, std::generic_category());
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0)
        throw std::system_error(errno, std::generic_category());
    st.in_queue = static_cast<std::size_t>(std::max(waiting, 0));

    serial_icounter_struct ic{};
    if (no_counts_) return st;
    if (::ioctl(fd_, TIOCGICOUNT, &ic) != 0) {
        no_counts_ = errno == ENOTTY || errno == EINVAL;
    } else {
        const std::uint32_t now[4] = {
            static_cast<std::uint32_t>(ic.frame), static_cast<std::uint32_t>(ic.overrun),
            static_cast<std::uint32_t>(ic.parity), static_cast<std::uint32_t>(ic.brk)};
        if (have_counts_) {
            st.frame_errors = now[0] - last_counts_[0];
            st.overruns = now[1] - last_counts_[1];
            st.parity_errors = now[2] - last_counts_[2];
            st.breaks = now[3] - last_counts_[3];
        }
        std::copy(std::begin(now), std::end(now), last_counts_);
        have_counts_ = true;
    }
    return st;
}

std::size_t serial_port::read(std::span<std::uint8_t> into) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

std::size_t serial_port::receive(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) throw std::system_error(errno, std::generic_category());
        // A raw terminal reads 0 both when nothing is waiting and once it has hung up.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) throw std::system_error(errno, std::generic_category());
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            throw std::system_error(EIO, std::generic_category());
        return 0;
    }
}

bool serial_port::write(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds limit,
                        event& stop) {
    const auto start = clock::now();
    const auto give_up = start + limit;
    event* stop_only[] = {&stop};
    auto left = [&](clock::time_point until) {
        return std::max(clock::duration::zero(), until - clock::now());
    };

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (clock::now() >= give_up) break;
            if (wait_any(stop_only, left(give_up), fd_, POLLOUT) == std::size_t{0}) return false;
        } else {
            break;
        }
    }

    // No tcdrain: it cannot be bounded. The bytes' own wire time first, then the queue.
    const auto wire = std::chrono::nanoseconds(static_cast<std::int64_t>(written) * 10 *
                                               1'000'000'000 / std::max<std::uint32_t>(baud_, 1));
    if (stop.wait(left(std::min(start + wire, give_up)))) return false;
    constexpr auto queue_poll = std::chrono::microseconds(250);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        if (clock::now() >= give_up) return true;
        if (stop.wait(std::min<clock::duration>(queue_poll, left(give_up)))) return false;
    }
}

} // namespace ferrovane::platform
