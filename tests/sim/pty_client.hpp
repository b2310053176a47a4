// A serial client for the tests: opens the simulator's slave side as a program would and
// speaks bytes written as hex text ("BB 03 00 47"), step by step as a bus script.
#pragma once

#include "sim/bus.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace ferrovane::sim::test {

using bytes = std::vector<std::uint8_t>;

inline bytes hex(std::string_view text) {
    return msgtest::from_hex(text);
}

inline std::string text(const bytes& b) {
    return to_hex(b);
}

class pty_client {
public:
    // purge: what came before the port was opened is not ours, as for the driver.
    explicit pty_client(const std::string& path, bool purge = true)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
        if (purge) ::tcflush(fd_, TCIFLUSH);
    }
    pty_client(const pty_client&) = delete;
    pty_client& operator=(const pty_client&) = delete;
    ~pty_client() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    void write(const bytes& b) const {
        if (::write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
            throw std::runtime_error("short write");
    }
    void write(std::string_view hex_text) const { write(hex(hex_text)); }

    // Exactly n bytes, or what came before the deadline; waits on the descriptor, never sleeps.
    bytes read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const {
        bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) break;
            std::uint8_t buf[256];
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.insert(got.end(), buf, buf + r);
            else if (r == 0 || errno != EAGAIN)
                break;
        }
        return got;
    }

    // True once the other side has gone (the port vanished), within the timeout.
    bool hung_up(std::chrono::milliseconds timeout = std::chrono::seconds{5}) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR)) return true;
        std::uint8_t b;
        return ::read(fd_, &b, 1) <= 0; // EOF or EIO
    }

    // Writes the request and reads as many bytes as its echo and the expected answer take.
    std::string exchange(std::string_view request, std::string_view answer = {}) const {
        write(request);
        return text(read(hex(request).size() + hex(answer).size()));
    }

private:
    int fd_;
};

// One step of a bus script: what the client writes, and what it reads after the echo.
struct step {
    std::string request;
    std::string answer;
};

// Runs the steps in order; each must read back its echo and then exactly its answer. A
// step with no answer is proved silent by the next, whose bytes must follow directly.
inline void run_script(const pty_client& c, std::initializer_list<step> script) {
    for (const step& s : script) {
        const std::string want = s.answer.empty() ? s.request : s.request + " " + s.answer;
        EXPECT_EQ(c.exchange(s.request, s.answer), want) << "request " << s.request;
    }
}

// A bus for scripts that do not measure time: no wire time, so they run fast.
inline options unpaced() {
    options o;
    o.paced = false;
    return o;
}

} // namespace ferrovane::sim::test
