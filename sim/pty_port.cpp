#include "sim/pty_port.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace ferrovane::sim {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
}

pty_port::pty_port() {
    master_ = unique_fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) fail("posix_openpt");
    if (::grantpt(master_.get()) != 0) fail("grantpt");
    if (::unlockpt(master_.get()) != 0) fail("unlockpt");
    char name[PATH_MAX];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
    path_ = name;
    const int flags = ::fcntl(master_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");

    holder_ = unique_fd(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!holder_) fail("open slave");
    // Raw from the start: a client that forgets cfmakeraw must not have its bytes echoed by
    // the line discipline or turned into signals.
    termios t{};
    if (::tcgetattr(holder_.get(), &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(holder_.get(), TCSANOW, &t) != 0) fail("tcsetattr");

    // Watching starts after the holder's own open, so every notice is the client's.
    watch_ = unique_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch_) fail("inotify_init1");
    if (::inotify_add_watch(watch_.get(), name, IN_OPEN | IN_CLOSE) < 0) fail("inotify_add_watch");
}

std::vector<pty_port::change> pty_port::take_notices() {
    std::vector<change> changes;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch_.get(), buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n;) {
            inotify_event ev{};
            std::memcpy(&ev, buf + i, sizeof ev);
            i += static_cast<ssize_t>(sizeof ev + ev.len);
            if (ev.mask & IN_OPEN) {
                if (opens_++ == 0) changes.push_back(change::opened);
            } else if (ev.mask & (IN_CLOSE | IN_Q_OVERFLOW)) {
                // Cleared at every close: a client that keeps another descriptor loses its
                // lock on others, but one that closes and opens again at once is never
                // refused by its own earlier lock.
                ::ioctl(holder_.get(), TIOCNXCL);
                if ((ev.mask & IN_CLOSE) && opens_ > 0 && --opens_ == 0)
                    changes.push_back(change::closed);
            }
        }
    }
    return changes;
}

std::size_t pty_port::read(std::uint8_t* buf, std::size_t n) {
    const ssize_t r = ::read(master_.get(), buf, n);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

std::size_t pty_port::write(const std::uint8_t* buf, std::size_t n) {
    const ssize_t r = ::write(master_.get(), buf, n);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

} // namespace ferrovane::sim
