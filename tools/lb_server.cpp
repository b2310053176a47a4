#include "tools/lb_server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <poll.h>

namespace ferrovane::tools {

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// After the bus confirmed a SEND, how long SENT OK waits for the message's own RECEIVE, so
// that the sender sees its echo first, as the common servers send them.
constexpr auto echo_wait = 100ms;
// Bus messages the parse thread may queue before the server takes them; a server that
// falls this far behind has stalled.
constexpr std::size_t feed_limit = 16384;

} // namespace

struct lb_server::request {
    std::array<std::uint8_t, lbserver::max_message> wire{};
    std::size_t len = 0;
};

struct lb_server::client {
    client(std::uint64_t i, pf::tcp_stream s, std::size_t max_line)
        : id(i), sock(std::move(s)), peer(sock.peer()), lines(max_line) {}

    std::uint64_t id;
    pf::tcp_stream sock;
    std::string peer;
    lbserver::line_splitter lines;
    std::string out;
    std::size_t out_head = 0;
    std::deque<request> requests;
    bool queued = false; // in turns_
    bool gone = false;

    std::size_t waiting() const { return out.size() - out_head; }
};

struct lb_server::in_flight {
    std::uint64_t client;
    request req;
    std::optional<vrk_tx_ticket> ticket;
    std::optional<bool> verdict;
    bool echo_seen = false;
    steady::time_point give_up;
    steady::time_point echo_until{};
};

lb_server::lb_server(vrk_loconet_drv& driver, pf::tcp_listener listener, serve_limits limits,
                     std::string version, std::ostream* log)
    : driver_(driver), listener_(std::move(listener)), limits_(limits),
      version_line_(lbserver::format_version(version)), log_(log), feed_(feed_limit),
      subscribed_(driver_.subscribe(feed_)) {}

lb_server::~lb_server() = default;

lb_server::client* lb_server::find(std::uint64_t id) {
    for (const auto& c : clients_)
        if (c->id == id && !c->gone) return c.get();
    return nullptr;
}

void lb_server::run(int stop_fd, pf::event& port_failed) {
    serve(stop_fd, port_failed);
    if (log_ && !clients_.empty())
        *log_ << "closing " << clients_.size() << " clients" << std::endl;
    clients_.clear();
    turns_.clear();
}

void lb_server::serve(int stop_fd, pf::event& port_failed) {
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = steady::now();
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({port_failed.fd(), POLLIN, 0});
        fds.push_back({feed_.ready().fd(), POLLIN, 0});
        fds.push_back({tx_done_.fd(), POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        constexpr std::size_t fixed = 5;
        for (const auto& c : clients_) {
            short want = 0;
            // A client with its fill of SENDs waiting is not read: TCP holds the rest back.
            if (c->requests.size() < limits_.max_requests) want |= POLLIN;
            if (c->waiting() > 0) want |= POLLOUT;
            fds.push_back({c->sock.fd(), want, 0});
        }
        int timeout = -1;
        if (in_flight_) {
            const auto until = in_flight_->verdict ? in_flight_->echo_until : in_flight_->give_up;
            timeout = static_cast<int>(std::max<long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0 || port_failed.is_set()) return;

        if (fds[2].revents != 0) serve_bus();
        settle(steady::now());
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            client& c = *clients_[i];
            const short got = fds[fixed + i].revents;
            if (c.gone) continue;
            if (got & (POLLIN | POLLHUP | POLLERR)) read_client(c);
        }
        if (fds[4].revents != 0) accept_clients();
        start_next(steady::now());
        for (const auto& c : clients_)
            if (!c->gone && c->waiting() > 0) flush(*c);
        std::erase_if(clients_, [](const auto& c) { return c->gone; });
    }
}

void lb_server::accept_clients() {
    while (std::optional<pf::tcp_stream> s = listener_.accept()) {
        if (clients_.size() >= limits_.max_clients) {
            ++stats_.refused;
            if (log_)
                *log_ << "refused " << s->peer() << ": already " << limits_.max_clients
                      << " clients (--max-clients)" << std::endl;
            continue; // closed as it goes
        }
        auto c = std::make_unique<client>(next_id_++, std::move(*s), limits_.max_line);
        ++stats_.clients;
        if (log_) *log_ << "client " << c->peer << " connected" << std::endl;
        queue_output(*c, version_line_);
        clients_.push_back(std::move(c));
    }
}

void lb_server::read_client(client& c) {
    std::array<std::uint8_t, 4096> buf;
    try {
        const pf::read_result r = c.sock.read_some(buf);
        if (r.closed) {
            drop(c, "disconnected");
            return;
        }
        const std::size_t overlong =
            c.lines.feed(std::string_view(reinterpret_cast<const char*>(buf.data()), r.bytes),
                         [&](std::string_view l) {
                             take_line(c, l);
                             return !c.gone;
                         });
        if (overlong > 0 && !c.gone)
            drop(c, "closed: a line longer than " + std::to_string(limits_.max_line) + " bytes");
    } catch (const std::system_error& e) {
        drop(c, std::string("lost: ") + e.code().message());
    }
}

void lb_server::take_line(client& c, std::string_view text) {
    const lbserver::line l = lbserver::parse_line(text);
    if (l.kind != lbserver::token::send) {
        queue_output(c, lbserver::format_error_line(text));
        return;
    }
    request r;
    std::string why;
    const auto n = lbserver::parse_hex(l.param, r.wire, why);
    std::optional<std::string> bad;
    if (!n)
        bad = why;
    else
        bad = lbserver::check_message(std::span(r.wire.data(), *n));
    if (bad) {
        ++stats_.send_errors;
        queue_output(c, lbserver::format_sent_error(*bad));
        return;
    }
    r.len = *n;
    c.requests.push_back(r);
    if (!c.queued) {
        c.queued = true;
        turns_.push_back(c.id);
    }
}

void lb_server::queue_output(client& c, std::string_view text) {
    if (c.gone) return;
    if (c.waiting() + text.size() > limits_.output_limit) {
        ++stats_.dropped;
        drop(c, "dropped: not reading (" + std::to_string(c.waiting()) + " bytes waiting)");
        return;
    }
    if (c.out_head > 0 && c.out_head * 2 >= c.out.size()) {
        c.out.erase(0, c.out_head);
        c.out_head = 0;
    }
    c.out.append(text);
}

void lb_server::flush(client& c) {
    try {
        const std::size_t n = c.sock.write_some(std::span(
            reinterpret_cast<const std::uint8_t*>(c.out.data()) + c.out_head, c.waiting()));
        c.out_head += n;
        if (c.out_head == c.out.size()) {
            c.out.clear();
            c.out_head = 0;
        }
    } catch (const std::system_error& e) {
        drop(c, std::string("lost: ") + e.code().message());
    }
}

void lb_server::drop(client& c, const std::string& why) {
    if (c.gone) return;
    c.gone = true;
    c.requests.clear();
    if (log_) *log_ << "client " << c.peer << ' ' << why << std::endl;
}

void lb_server::serve_bus() {
    const std::deque<vrk_bus_feed::entry> items = feed_.take_all();
    stats_.feed_dropped += feed_.take_lost();
    for (const vrk_bus_feed::entry& m : items) {
        // Only what may be on a bus is served; a client never sees a corrupt message.
        if (m.stray || !check_chksum(m.bytes.data(), m.len)) continue;
        ++stats_.messages;
        const std::string line = lbserver::format_bytes(lbserver::token::receive, m.wire());
        for (const auto& c : clients_)
            queue_output(*c, line);
        if (in_flight_ && m.own && !in_flight_->echo_seen &&
            std::equal(m.wire().begin(), m.wire().end(), in_flight_->req.wire.begin(),
                       in_flight_->req.wire.begin() + static_cast<long>(in_flight_->req.len)))
            in_flight_->echo_seen = true;
    }
}

void lb_server::start_next(steady::time_point now) {
    while (!in_flight_ && !turns_.empty()) {
        const std::uint64_t id = turns_.front();
        turns_.pop_front();
        client* c = find(id);
        if (!c || c->requests.empty()) continue;
        auto f = std::make_unique<in_flight>();
        f->client = id;
        f->req = c->requests.front();
        c->requests.pop_front();
        // Its next SEND waits behind every other client's that is waiting now.
        if (c->requests.empty())
            c->queued = false;
        else
            turns_.push_back(id);
        vrk_loconet_msg msg;
        std::memcpy(msg.raw, f->req.wire.data(), f->req.len);
        msg.len = static_cast<std::int32_t>(f->req.len);
        msg.opc = msg.raw[0];
        msg.want_reply = false;
        msg.done_event = &tx_done_;
        tx_done_.reset();
        f->give_up = now + limits_.send_limit;
        f->ticket.emplace(driver_.post_tx(msg));
        in_flight_ = std::move(f);
        ++stats_.sends;
    }
}

void lb_server::settle(steady::time_point now) {
    if (!in_flight_) return;
    in_flight& f = *in_flight_;
    if (!f.verdict && (tx_done_.is_set() || now >= f.give_up)) {
        f.verdict = f.ticket->wait_verdict(now);
        if (!f.verdict) {
            answer(false, "timed out: the bus did not take it within " +
                              std::to_string(limits_.send_limit.count()) + " ms");
            return;
        }
        if (!*f.verdict) {
            answer(false, "not confirmed by the bus (no echo)");
            return;
        }
        f.echo_until = now + echo_wait;
    }
    if (f.verdict && (f.echo_seen || now >= f.echo_until)) answer(true, {});
}

void lb_server::answer(bool ok, std::string_view reason) {
    if (client* c = find(in_flight_->client))
        queue_output(*c, ok ? lbserver::format_sent_ok() : lbserver::format_sent_error(reason));
    if (!ok) ++stats_.send_errors;
    in_flight_.reset();
}

} // namespace ferrovane::tools
