#include "tools/lb_server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <poll.h>

namespace ferrovane::tools {

namespace pf = ferrovane::platform;
using steady = std::chrono::steady_clock;

namespace {

// Bus messages the parse thread may queue before the server takes them; a server that
// falls this far behind has stalled.
constexpr std::size_t feed_limit = 16384;

int poll_timeout(std::optional<steady::time_point> until, steady::time_point now) {
    if (!until) return -1;
    return static_cast<int>(
        std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()));
}

std::string seconds(std::chrono::milliseconds t) {
    const auto ms = t.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

} // namespace

struct lb_server::client {
    client(std::uint64_t i, pf::tcp_stream s, std::size_t max_line, steady::time_point now)
        : id(i), sock(std::move(s)), peer(sock.peer()), lines(max_line), last_line(now) {}

    std::uint64_t id;
    pf::tcp_stream sock;
    std::string peer;
    lbserver::line_splitter lines;
    std::string out;
    std::size_t out_head = 0;
    bool read_closed = false; // it shut its write side: answer what it sent, then close
    bool gone = false;
    steady::time_point last_line;                // connected, or its last complete line
    std::optional<steady::time_point> line_from; // when the line it is sending began

    std::size_t waiting() const { return out.size() - out_head; }
};

lb_server::lb_server(vrk_loconet_drv& driver, pf::tcp_listener listener, serve_limits limits,
                     std::string version, std::ostream* log)
    : driver_(driver), listener_(std::move(listener)), limits_(limits),
      version_line_(lbserver::format_version(version)), log_(log), feed_(feed_limit),
      subscribed_(driver_.subscribe(feed_, vrk_delivery::prompt)),
      sends_(driver, vrk_send_queue::settings{limits.send_limit, std::chrono::milliseconds(100)}) {}

lb_server::~lb_server() = default;

serve_stats lb_server::stats() const noexcept {
    serve_stats s = stats_;
    s.sends = sends_.sent();
    return s;
}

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
}

void lb_server::serve(int stop_fd, pf::event& port_failed) {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({port_failed.fd(), POLLIN, 0});
        fds.push_back({feed_.ready().fd(), POLLIN, 0});
        fds.push_back({sends_.fd(), POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        fds.push_back({upstream_ ? upstream_->ready().fd() : -1, POLLIN, 0});
        constexpr std::size_t fixed = 6;
        for (const auto& c : clients_) {
            short want = 0;
            // A client with its fill of SENDs waiting is not read: TCP holds the rest back.
            // One that shut its side has nothing more to read, and would always be readable.
            if (!c->read_closed && sends_.pending(c->id) < limits_.max_requests) want |= POLLIN;
            if (c->waiting() > 0) want |= POLLOUT;
            fds.push_back({c->sock.fd(), want, 0});
        }
        if (::poll(fds.data(), fds.size(), poll_timeout(next_time(), steady::now())) < 0 &&
            errno != EINTR)
            return;
        if (fds[0].revents != 0 || port_failed.is_set()) return;

        auto now = steady::now();
        if (fds[2].revents != 0) serve_bus();
        if (fds[5].revents != 0) serve_upstream();
        answers_.clear();
        sends_.step(now, answers_);
        for (const vrk_send_answer& a : answers_)
            answer(a);
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            client& c = *clients_[i];
            const short got = fds[fixed + i].revents;
            if (c.gone || c.read_closed) continue;
            if (got & (POLLIN | POLLHUP | POLLERR)) read_client(c, now);
        }
        if (fds[4].revents != 0) accept_clients(now);
        now = steady::now();
        check_times(now);
        answers_.clear();
        sends_.step(now, answers_); // the SENDs just read go on the bus at once
        for (const vrk_send_answer& a : answers_)
            answer(a);
        for (const auto& c : clients_) {
            if (!c->gone && c->waiting() > 0) flush(*c);
            if (!c->gone && c->read_closed && c->waiting() == 0 && sends_.pending(c->id) == 0)
                drop(*c, "closed its side, every SEND answered");
        }
        std::erase_if(clients_, [](const auto& c) { return c->gone; });
    }
}

std::optional<lb_server::time_point> lb_server::next_time() const {
    std::optional<time_point> at = sends_.deadline();
    const auto sooner = [&](time_point t) { at = at ? std::min(*at, t) : t; };
    for (const auto& c : clients_)
        if (c->line_from) sooner(*c->line_from + limits_.line_limit);
    return at;
}

void lb_server::check_times(time_point now) {
    for (const auto& c : clients_)
        if (!c->gone && c->line_from && now >= *c->line_from + limits_.line_limit) {
            ++stats_.line_timeouts;
            close_with(
                *c,
                lbserver::format_error_line("no end of line within " + seconds(limits_.line_limit)),
                "closed: a line left unfinished for " + seconds(limits_.line_limit));
        }
}

// Closes the client that has been idle longest, if one has been idle past the limit.
bool lb_server::make_room(time_point now) {
    client* idlest = nullptr;
    for (const auto& c : clients_)
        if (!c->gone && !c->line_from && now - c->last_line >= limits_.idle_limit &&
            sends_.pending(c->id) == 0 && (!idlest || c->last_line < idlest->last_line))
            idlest = c.get();
    if (!idlest) return false;
    ++stats_.idle_closed;
    close_with(*idlest,
               lbserver::format_error("closed to make room: no line for " +
                                      seconds(limits_.idle_limit) + " and the server is full"),
               "closed to make room: idle for " + seconds(limits_.idle_limit));
    std::erase_if(clients_, [](const auto& c) { return c->gone; });
    return true;
}

void lb_server::accept_clients(time_point now) {
    while (std::optional<pf::tcp_stream> s = listener_.accept()) {
        if (clients_.size() >= limits_.max_clients && !make_room(now)) {
            ++stats_.refused;
            const std::string why = "server full: " + std::to_string(limits_.max_clients) +
                                    " clients connected (--max-clients)";
            // Told why, as far as a fresh connection's buffer takes one line; then closed.
            try {
                const std::string line = lbserver::format_error(why);
                s->write_some(
                    std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
            } catch (const std::system_error&) {
            }
            if (log_)
                *log_ << "refused " << s->peer() << ": already " << limits_.max_clients
                      << " clients (--max-clients)" << std::endl;
            continue;
        }
        auto c = std::make_unique<client>(next_id_++, std::move(*s), limits_.max_line, now);
        ++stats_.clients;
        if (log_) *log_ << "client " << c->peer << " connected" << std::endl;
        queue_output(*c, version_line_);
        clients_.push_back(std::move(c));
    }
}

void lb_server::read_client(client& c, time_point now) {
    std::array<std::uint8_t, 4096> buf;
    try {
        const pf::read_result r = c.sock.read_some(buf);
        const auto take = [&](std::string_view l) {
            c.last_line = now;
            take_line(c, l);
            return !c.gone;
        };
        const std::size_t overlong = c.lines.feed(
            std::string_view(reinterpret_cast<const char*>(buf.data()), r.bytes), take);
        if (overlong > 0 && !c.gone) {
            close_with(c,
                       lbserver::format_error_line("longer than " +
                                                   std::to_string(limits_.max_line) + " bytes"),
                       "closed: a line longer than " + std::to_string(limits_.max_line) + " bytes");
            return;
        }
        if (r.closed && !c.gone) {
            // Its last line may lack its end, as a file's may.
            if (const std::string last = c.lines.take_rest(); !last.empty()) take(last);
            c.read_closed = true;
            c.line_from.reset();
            return;
        }
        if (c.lines.held() == 0)
            c.line_from.reset();
        else if (!c.line_from)
            c.line_from = now;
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
    std::array<std::uint8_t, lbserver::max_message> wire{};
    std::string why;
    const auto n = lbserver::parse_hex(l.param, wire, why);
    std::optional<std::string> bad;
    if (!n)
        bad = why;
    else
        bad = lbserver::check_message(std::span(wire.data(), *n));
    if (bad) {
        ++stats_.send_errors;
        queue_output(c, lbserver::format_sent_error(*bad));
        return;
    }
    sends_.push(c.id, std::span(wire.data(), *n));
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
    sends_.forget(c.id);
    if (log_) *log_ << "client " << c.peer << ' ' << why << std::endl;
}

// The line goes after what waits for the client, as far as its buffer takes it at once.
void lb_server::close_with(client& c, const std::string& line, const std::string& why) {
    if (c.gone) return;
    if (c.waiting() + line.size() <= limits_.output_limit) c.out.append(line);
    flush(c);
    drop(c, why);
}

void lb_server::serve_bus() {
    const std::deque<vrk_bus_feed::entry> items = feed_.take_all();
    stats_.feed_dropped += feed_.take_lost();
    for (const vrk_bus_feed::entry& m : items) {
        if (m.stray) continue;
        // Only a whole message is served as one; a client never takes a corrupt one for it.
        const bool whole = check_chksum(m.bytes.data(), m.len);
        const std::string line = lbserver::format_bytes(
            whole ? lbserver::token::receive : lbserver::token::error_checksum, m.wire());
        ++(whole ? stats_.messages : stats_.bad_checksums);
        for (const auto& c : clients_)
            queue_output(*c, line);
        if (whole) sends_.saw(m.wire(), m.own);
    }
}

void lb_server::serve_upstream() {
    for (const vrk_link_event& e : upstream_->take_all()) {
        std::string line;
        if (e.what == vrk_link_event::kind::bad_checksum)
            line = lbserver::format_bytes(lbserver::token::error_checksum, e.bytes);
        else if (e.what == vrk_link_event::kind::line_break)
            line = lbserver::format_break(e.value);
        else
            continue;
        for (const auto& c : clients_)
            queue_output(*c, line);
    }
}

void lb_server::answer(const vrk_send_answer& a) {
    if (!a.ok) ++stats_.send_errors;
    if (client* c = find(a.tag))
        queue_output(*c, a.ok ? lbserver::format_sent_ok() : lbserver::format_sent_error(a.reason));
}

} // namespace ferrovane::tools
