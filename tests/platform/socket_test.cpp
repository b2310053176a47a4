// The TCP layer on loopback: addresses as users type them, a listener on a port the system
// chooses, bytes both ways without blocking, a closed peer, and the connect failures.
#include "platform/socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;

namespace {

TEST(Socket, HostAndPortAsUsersWriteThem) {
    struct row {
        std::string_view text;
        std::string host; // empty: refused
        std::uint16_t port;
    };
    const row rows[] = {
        {"localhost", "localhost", 1234},
        {"layout.local:5626", "layout.local", 5626},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"[::1]:99", "::1", 99},
        {"[::1]", "::1", 1234},
        {"::1", "::1", 1234},
        {"host:65535", "host", 65535},
        {"host:65536", "", 0},
        {"host:", "", 0},
        {"host:x1", "", 0},
        {":1234", "", 0},
        {"", "", 0},
        {"[::1", "", 0},
        {"[::1]x", "", 0},
        {"a b:1", "", 0},
        {"a/b", "", 0},
    };
    for (const row& r : rows) {
        const auto hp = pf::parse_host_port(r.text, 1234);
        if (r.host.empty()) {
            EXPECT_FALSE(hp) << r.text;
            continue;
        }
        ASSERT_TRUE(hp) << r.text;
        EXPECT_EQ(hp->host, r.host);
        EXPECT_EQ(hp->port, r.port);
    }
    EXPECT_EQ(pf::format_host_port("127.0.0.1", 1234), "127.0.0.1:1234");
    EXPECT_EQ(pf::format_host_port("::1", 1234), "[::1]:1234");
}

// Waits for the descriptor to become readable.
void readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

TEST(Socket, BytesBothWaysAndAClosedPeer) {
    pf::tcp_listener listener("127.0.0.1", 0);
    ASSERT_NE(listener.port(), 0);
    EXPECT_EQ(listener.address(), "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_FALSE(listener.accept()); // nobody yet: no wait

    pf::tcp_stream client = pf::tcp_stream::connect("localhost", listener.port(), 2s);
    readable(listener.fd());
    std::optional<pf::tcp_stream> server = listener.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peer().rfind("127.0.0.1:", 0), 0u);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ::getsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);

    std::uint8_t buf[16];
    EXPECT_EQ(server->read_some(buf).bytes, 0u); // nothing waiting: no wait either
    const std::uint8_t hello[] = {'h', 'i', '\n'};
    EXPECT_EQ(client.write_some(hello), 3u);
    readable(server->fd());
    const pf::read_result r = server->read_some(buf);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_FALSE(r.closed);

    client = pf::tcp_stream(pf::unique_fd(::socket(AF_INET, SOCK_STREAM, 0))); // the old one closes
    readable(server->fd());
    EXPECT_TRUE(server->read_some(buf).closed);
}

TEST(Socket, AWriterIsNeverBlockedByAPeerThatDoesNotRead) {
    pf::tcp_listener listener("127.0.0.1", 0);
    pf::tcp_stream client = pf::tcp_stream::connect("127.0.0.1", listener.port(), 2s);
    readable(listener.fd());
    std::optional<pf::tcp_stream> server = listener.accept();
    ASSERT_TRUE(server);
    std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    std::size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::size_t n = server->write_some(chunk);
        if (n == 0) break;
        total += n;
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(server->write_some(chunk), 0u); // full: refused, not waited for
}

TEST(Socket, ConnectAndListenFailuresSayWhy) {
    std::uint16_t port;
    {
        pf::tcp_listener probe("127.0.0.1", 0);
        port = probe.port();
    }
    try {
        pf::tcp_stream::connect("127.0.0.1", port, 2s);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const pf::net_error& e) {
        EXPECT_EQ(e.step(), pf::net_step::connect);
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
        EXPECT_EQ(e.detail(), "Connection refused");
    }
    pf::tcp_listener taken("127.0.0.1", 0);
    try {
        pf::tcp_listener again("127.0.0.1", taken.port());
        ADD_FAILURE() << "two listeners on one port";
    } catch (const pf::net_error& e) {
        EXPECT_EQ(e.step(), pf::net_step::listen);
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    try {
        pf::tcp_listener nowhere("192.0.2.1", 0); // not an address of this machine
        ADD_FAILURE() << "listened on a foreign address";
    } catch (const pf::net_error& e) {
        EXPECT_EQ(e.code().value(), EADDRNOTAVAIL);
    }
}

} // namespace
