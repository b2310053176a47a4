// The LbServer protocol's server side over one driver (version 2): every message on the bus
// goes to every client as RECEIVE, one that failed its checksum as ERROR CHECKSUM, each
// client's SEND goes on the bus through the confirmed send queue and is answered SENT OK or
// SENT ERROR, one SEND on the bus at a time, the clients' requests taken in turn. A client
// that shuts its write side has every SEND it sent before answered, then is closed.
// Single-threaded: run() polls the listener, the clients and the driver's feeds. Nothing a
// client sends, or leaves unsent, can make it hold more than the limits below.
#pragma once

#include "drv/lbserver_protocol.hpp"
#include "drv/send_queue.hpp"
#include "drv/vrk_loconet_drv.hpp"
#include "platform/event.hpp"
#include "platform/socket.hpp"
#include "tools/link_events.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ferrovane::tools {

struct serve_limits {
    std::size_t max_clients = 32;
    std::size_t max_line = lbserver::max_line; // longer: that client is closed
    // Bytes waiting for a client that does not read; past this it is dropped. About half a
    // minute of a saturated bus.
    std::size_t output_limit = 256 * 1024;
    // SENDs a client may have waiting; while it has this many, its input is not read.
    std::size_t max_requests = 16;
    // A SEND whose verdict has not come by then is answered SENT ERROR.
    std::chrono::milliseconds send_limit{10'000};
    // A client that has sent no complete line for this long gives up its place to a new
    // client when every place is taken. Clients that only listen keep theirs otherwise.
    std::chrono::milliseconds idle_limit{60'000};
    // A line begun and not ended within this time closes its client.
    std::chrono::milliseconds line_limit{10'000};
};

// What the server has done since it started.
struct serve_stats {
    std::uint64_t clients = 0;       // connections accepted
    std::uint64_t refused = 0;       // connections over the limit, closed at once
    std::uint64_t idle_closed = 0;   // idle clients closed to make room
    std::uint64_t line_timeouts = 0; // clients closed for a line left half-sent
    std::uint64_t dropped = 0;       // clients dropped for not reading
    std::uint64_t messages = 0;      // bus messages served
    std::uint64_t sends = 0;         // SENDs put on the bus
    std::uint64_t send_errors = 0;   // SENT ERROR answers, refused SENDs included
    std::uint64_t bad_checksums = 0; // bus messages served as ERROR CHECKSUM
    std::uint64_t feed_dropped = 0;  // bus messages lost before the server could take them
};

class lb_server {
public:
    // Subscribes to the driver's bus feed, which it may do at any time; the driver may go on
    // running after the server.
    lb_server(vrk_loconet_drv& driver, platform::tcp_listener listener, serve_limits limits,
              std::string version, std::ostream* log = nullptr);
    ~lb_server();
    lb_server(const lb_server&) = delete;
    lb_server& operator=(const lb_server&) = delete;

    const std::string& address() const noexcept { return listener_.address(); }
    std::uint16_t port() const noexcept { return listener_.port(); }
    // Serves until `stop_fd` becomes readable or `port_failed` is set; closes every client.
    void run(int stop_fd, platform::event& port_failed);
    serve_stats stats() const noexcept;
    // The reports of the link to the bus, when it is another server: its checksum errors
    // and breaks go on to the clients as ERROR CHECKSUM and BREAK. Before run().
    void relay_from(std::shared_ptr<link_events> upstream) { upstream_ = std::move(upstream); }

private:
    struct client;

    using time_point = std::chrono::steady_clock::time_point;

    void serve(int stop_fd, platform::event& port_failed);
    void accept_clients(time_point now);
    bool make_room(time_point now);
    void read_client(client& c, time_point now);
    void take_line(client& c, std::string_view text);
    void queue_output(client& c, std::string_view text);
    void flush(client& c);
    void drop(client& c, const std::string& why);
    void close_with(client& c, const std::string& line, const std::string& why);
    void check_times(time_point now);
    std::optional<time_point> next_time() const;
    void serve_bus();
    void serve_upstream();
    void answer(const vrk_send_answer& a);
    client* find(std::uint64_t id);

    vrk_loconet_drv& driver_;
    platform::tcp_listener listener_;
    serve_limits limits_;
    std::string version_line_;
    std::ostream* log_;
    vrk_bus_feed feed_; // bus messages from the parse thread
    vrk_subscription subscribed_;
    serve_stats stats_;

    std::vector<std::unique_ptr<client>> clients_;
    std::uint64_t next_id_ = 1;
    vrk_send_queue sends_;
    std::shared_ptr<link_events> upstream_;
    std::vector<vrk_send_answer> answers_;
};

} // namespace ferrovane::tools
