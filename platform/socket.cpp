#include "platform/socket.hpp"

#include "platform/system_error.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrovane::platform {

namespace {

using steady = std::chrono::steady_clock;

// Keep-alive: the first probe after 2 s of silence, then one a second, three unanswered end
// it; unacknowledged data gives up after 3 s. A peer that vanished is noticed in seconds,
// not hours.
constexpr int keep_idle_s = 2;
constexpr int keep_interval_s = 1;
constexpr int keep_count = 3;
constexpr unsigned user_timeout_ms = 3000;

void set_option(int fd, int level, int name, int value) {
    // A refused option costs only its benefit; the connection works without it.
    ::setsockopt(fd, level, name, &value, sizeof value);
}

void tune(int fd) {
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keep_idle_s);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, keep_interval_s);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keep_count);
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms));
}

std::system_error errno_error(int code, const char* what) {
    return std::system_error(code, std::generic_category(), what);
}

struct addrinfo_deleter {
    void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

addrinfo_list resolve(const std::string& host, std::uint16_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : AI_ADDRCONFIG);
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) {
            const int code = errno;
            throw net_error(net_step::resolve, code,
                            system_message(static_cast<std::uint32_t>(code)));
        }
        throw net_error(net_step::resolve, 0, ::gai_strerror(rc));
    }
    return addrinfo_list(found);
}

std::string numeric(const sockaddr* sa, socklen_t len, std::uint16_t* port_out = nullptr) {
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::uint16_t port = 0;
    std::from_chars(serv, serv + std::char_traits<char>::length(serv), port);
    if (port_out) *port_out = port;
    return format_host_port(host, port);
}

// One non-blocking connect, waited for until the deadline; 0 or the errno it failed with.
int try_connect(const addrinfo& a, steady::time_point deadline, unique_fd& out) {
    unique_fd fd(
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (!fd) return errno;
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd p{fd.get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ETIMEDOUT;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
            if (err != 0) return err;
            break;
        }
    }
    out = std::move(fd);
    return 0;
}

} // namespace

unique_fd::~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int unique_fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

net_error::net_error(net_step step, int code, std::string detail)
    : std::system_error(code, std::generic_category(), detail), step_(step),
      detail_(std::move(detail)) {}

std::optional<host_port> parse_host_port(std::string_view text, std::uint16_t default_port) {
    host_port hp;
    hp.port = default_port;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
            if (port_text.empty()) return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon != std::string_view::npos && text.find(':') == colon) {
            hp.host = std::string(text.substr(0, colon));
            port_text = text.substr(colon + 1);
            if (port_text.empty()) return std::nullopt;
        } else {
            hp.host = std::string(text); // no colon, or a bare IPv6 address
        }
    }
    if (hp.host.empty()) return std::nullopt;
    for (const char c : hp.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '[' || c == ']')
            return std::nullopt;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535)
            return std::nullopt;
        hp.port = static_cast<std::uint16_t>(value);
    }
    return hp;
}

std::string format_host_port(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

tcp_stream tcp_stream::connect(const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
    const addrinfo_list found = resolve(host, port, false);
    const auto deadline = steady::now() + timeout;
    int last = ETIMEDOUT;
    for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
        unique_fd fd;
        last = try_connect(*a, deadline, fd);
        if (last == 0) return tcp_stream(std::move(fd));
        if (last == ETIMEDOUT) break;
    }
    throw net_error(net_step::connect, last, system_message(static_cast<std::uint32_t>(last)));
}

tcp_stream::tcp_stream(unique_fd fd) : fd_(std::move(fd)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
    tune(fd_.get());
}

read_result tcp_stream::read_some(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
        if (n > 0) return {static_cast<std::size_t>(n), false};
        if (n == 0) return {0, !into.empty()};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        throw errno_error(errno, "recv");
    }
}

std::size_t tcp_stream::write_some(std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw errno_error(errno, "send");
    }
}

void tcp_stream::shutdown_write() noexcept {
    ::shutdown(fd_.get(), SHUT_WR);
}

std::string tcp_stream::peer() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    return numeric(reinterpret_cast<const sockaddr*>(&sa), len);
}

tcp_listener::tcp_listener(const std::string& host, std::uint16_t port, int backlog) {
    addrinfo_list found = [&] {
        try {
            return resolve(host, port, true);
        } catch (const net_error& e) {
            throw net_error(net_step::listen, e.code().value(), e.detail());
        }
    }();
    int last = EADDRNOTAVAIL;
    for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
        unique_fd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last = errno;
            continue;
        }
        set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
            last = errno;
            continue;
        }
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        address_ = numeric(reinterpret_cast<const sockaddr*>(&sa), len, &port_);
        fd_ = std::move(fd);
        return;
    }
    throw net_error(net_step::listen, last, system_message(static_cast<std::uint32_t>(last)));
}

std::optional<tcp_stream> tcp_listener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return tcp_stream(unique_fd(fd));
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue; // died in the backlog
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return std::nullopt;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory for now: the connection waits in the backlog.
            return std::nullopt;
        default:
            throw errno_error(errno, "accept");
        }
    }
}

} // namespace ferrovane::platform
