// TCP for the network transports: streams connected with a time-out, listeners on an
// address and port, and non-blocking reads and writes that report a closed peer.
//
//   auto s = tcp_stream::connect("localhost", 1234, 3s);   // resolves, connects, TCP_NODELAY
//   s.write_some(bytes) -> n written (may be short);  s.read_some(buf) -> {n, closed}
//   tcp_listener l("127.0.0.1", 0);  l.port() -> the port the system chose
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ferrovane::platform {

// One descriptor, closed with its owner.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd();
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;

private:
    int fd_ = -1;
};

// What failed while reaching or offering an address.
enum class net_step {
    resolve, // the name has no address; detail() holds the resolver's reason, code() 0
    connect, // every address refused or did not answer in time (ETIMEDOUT)
    listen,  // socket, bind or listen
};

class net_error : public std::system_error {
public:
    net_error(net_step step, int code, std::string detail);
    net_step step() const noexcept { return step_; }
    // The reason in words: the resolver's text, or the system's for code().
    const std::string& detail() const noexcept { return detail_; }

private:
    net_step step_;
    std::string detail_;
};

// "HOST[:PORT]", "[V6ADDR][:PORT]" or a bare IPv6 address; the port 0..65535. Nothing for a
// text that is none of these (an empty host, a port that is not a number or out of range).
struct host_port {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<host_port> parse_host_port(std::string_view text, std::uint16_t default_port);
// "127.0.0.1:1234", "[::1]:1234".
std::string format_host_port(const std::string& host, std::uint16_t port);

struct read_result {
    std::size_t bytes = 0; // 0: nothing waiting
    bool closed = false;   // the peer closed its side; nothing more will come
};

class tcp_stream {
public:
    // Resolves host and connects to the first address that answers within `timeout` overall,
    // non-blocking from then on, close-on-exec, TCP_NODELAY, with keep-alive probes so that a
    // peer that vanished without closing is noticed within seconds. Throws net_error.
    static tcp_stream connect(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout);
    // Takes an accepted descriptor and sets it up as connect does.
    explicit tcp_stream(unique_fd fd);

    int fd() const noexcept { return fd_.get(); }
    // Without blocking. Throws std::system_error when the connection failed (reset).
    read_result read_some(std::span<std::uint8_t> into);
    // Without blocking; the bytes the system took, possibly fewer than given (0 when its
    // buffer is full). Throws std::system_error when the connection failed or was closed.
    std::size_t write_some(std::span<const std::uint8_t> bytes);
    // Tells the far end that nothing more will be written; reading goes on.
    void shutdown_write() noexcept;
    // The numeric address of the far end, as format_host_port writes it.
    std::string peer() const;

private:
    unique_fd fd_;
};

class tcp_listener {
public:
    // Listens on a numeric or resolvable address and port (0: the system chooses);
    // non-blocking, close-on-exec, the address reusable at once after a restart.
    // Throws net_error (step listen).
    tcp_listener(const std::string& host, std::uint16_t port, int backlog = 64);

    int fd() const noexcept { return fd_.get(); }
    // The address and port it listens on, the chosen port included.
    const std::string& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    // A connection waiting to be taken, or nothing. Fails only for errors of the listener
    // itself (std::system_error); a connection that died in the backlog is passed over.
    std::optional<tcp_stream> accept();

private:
    unique_fd fd_;
    std::string address_;
    std::uint16_t port_ = 0;
};

} // namespace ferrovane::platform
