// One end of a TCP connection that a test drives line by line: a scripted server or client
// of the LbServer protocol. Every wait is bounded.
#pragma once

#include "platform/socket.hpp"

#include <chrono>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace ferrovane::test {

class line_peer {
public:
    explicit line_peer(platform::tcp_stream s) : sock_(std::move(s)) {}

    static line_peer connect(std::uint16_t port) {
        return line_peer(platform::tcp_stream::connect("127.0.0.1", port, std::chrono::seconds(2)));
    }

    // Writes all of text; false when the connection failed first.
    bool send(std::string_view text) {
        std::size_t done = 0;
        try {
            while (done < text.size()) {
                done += sock_.write_some(std::span(
                    reinterpret_cast<const std::uint8_t*>(text.data()) + done, text.size() - done));
                if (done < text.size()) wait(POLLOUT, 5);
            }
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The next line received, without its CR LF; empty when none came in time or the
    // connection ended.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = inbox_.find("\r\n"); end != std::string::npos) {
                std::string l = inbox_.substr(0, end);
                inbox_.erase(0, end + 2);
                return l;
            }
            if (closed_ || std::chrono::steady_clock::now() >= deadline) return {};
            pump(20);
        }
    }

    // Reads until the far end closes; false when it is still open at the deadline.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < deadline)
            pump(20);
        return closed_;
    }

    int fd() const { return sock_.fd(); }
    // Half-closes, as `nc -N` does after its input: the far end reads the end of the stream.
    void close_write() { sock_.shutdown_write(); }

private:
    void wait(short events, int ms) {
        pollfd p{sock_.fd(), events, 0};
        ::poll(&p, 1, ms);
    }

    void pump(int ms) {
        wait(POLLIN, ms);
        std::uint8_t buf[4096];
        try {
            const platform::read_result r = sock_.read_some(buf);
            inbox_.append(reinterpret_cast<const char*>(buf), r.bytes);
            if (r.closed) closed_ = true;
        } catch (const std::system_error&) {
            closed_ = true; // reset
        }
    }

    platform::tcp_stream sock_;
    std::string inbox_;
    bool closed_ = false;
};

} // namespace ferrovane::test
