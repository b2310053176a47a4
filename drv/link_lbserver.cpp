// LocoNet over TCP: a server that owns the bus (a layout program, a Wi-Fi interface,
// ferrovane-mon serve) and speaks the LbServer text protocol. Its RECEIVE lines are the bus's
// bytes, given to the driver as a serial port's would be; a command is one SEND, confirmed by
// the server's SENT OK, failed by SENT ERROR. Servers that never send SENT lines exist: for
// them the command's own RECEIVE (its echo) confirms it, once a short wait has shown that no
// SENT line comes with it. One SEND is outstanding at a time. Each RECEIVE line is one
// message: a line that is not one whole valid message is refused, and the next starts clean.
// A connection that drops is made again with backoff, unless the settings say not to; a
// command is never written twice.
#include "drv/lbserver_protocol.hpp"
#include "drv/link_kinds.hpp"
#include "platform/event.hpp"
#include "platform/socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;

namespace {

constexpr auto connect_timeout = 3s;
// A try to connect again waits no longer, so that closing the port while the server is away
// stays prompt.
constexpr auto reconnect_timeout = 500ms;
constexpr auto first_backoff = 500ms;
constexpr auto last_backoff = 10s;
// A server confirms once the bus has taken the message: a few milliseconds, more behind a
// busy bus or a slow network.
constexpr auto confirm_limit = 2000ms;
// After the echo, how long a SENT line may still be on its way before the server is taken
// for one that sends none.
constexpr auto sent_grace = 200ms;
// SENT lines still due for commands that were settled without them; past this many the
// server has lost count and we stop keeping it.
constexpr int owed_limit = 8;

class lbserver_link final : public vrk_link {
public:
    lbserver_link(pf::tcp_stream stream, pf::host_port where, std::chrono::milliseconds limit,
                  const vrk_link_settings& settings)
        : sock_(std::move(stream)), where_(std::move(where)), limit_(limit),
          reconnect_(settings.reconnect), listener_(settings.on_event) {}

    std::string_view kind() const noexcept override { return "lbserver"; }
    int fd() const noexcept override { return sock_ ? sock_->fd() : retry_.fd(); }

    std::size_t read(std::span<std::uint8_t> into) override {
        std::size_t n = take_pending(into);
        if (!sock_ && !closed_) {
            retry_.take();
            if (vrk_clock::now() >= retry_at_) try_again();
        }
        while (n < into.size() && sock_) {
            pf::read_result r;
            try {
                r = sock_->read_some(buf_);
            } catch (const std::system_error& e) {
                lost(e.code().message());
                break;
            }
            if (r.bytes > 0)
                splitter_.feed(
                    std::string_view(reinterpret_cast<const char*>(buf_.data()), r.bytes),
                    [this](std::string_view l) {
                        take_line(l);
                        return true;
                    });
            n += take_pending(into.subspan(n));
            if (r.closed) {
                lost("the server closed the connection");
                break;
            }
            if (r.bytes == 0) break;
        }
        // What came before the close is delivered first.
        if (n == 0 && closed_)
            throw std::system_error(ENOTCONN, std::generic_category(), closed_why_);
        return n;
    }

    void received(std::span<const std::uint8_t>, vrk_clock::time_point, bool) override {}

    void begin(std::span<const std::uint8_t> msg, vrk_clock::time_point now) override {
        cmd_.assign(msg.begin(), msg.end());
        out_ = lbserver::format_bytes(lbserver::token::send, msg);
        written_ = 0;
        verdict_.reset();
        echo_at_.reset();
        phase_ = phase::write;
        until_ = now + limit_;
        // Someone waits now: the backoff grown while nobody did must not outlast the command.
        if (!sock_ && !closed_) {
            backoff_ = first_backoff;
            retry_at_ = now;
        }
    }

    vrk_tx_state step(vrk_clock::time_point now, pf::event&) override {
        switch (phase_) {
        case phase::idle:
            return vrk_tx_state::pending;
        case phase::write:
            if (!sock_) {
                // Written in part before the drop: never written again.
                if (written_ > 0 || closed_ || now >= until_) return finish(vrk_tx_state::failed);
                if (now >= retry_at_) try_again();
                if (!sock_) return vrk_tx_state::pending;
            }
            try {
                written_ += sock_->write_some(
                    std::span(reinterpret_cast<const std::uint8_t*>(out_.data()) + written_,
                              out_.size() - written_));
            } catch (const std::system_error& e) {
                lost(e.code().message());
                return finish(vrk_tx_state::failed);
            }
            if (written_ < out_.size()) {
                if (now >= until_) return finish(vrk_tx_state::failed);
                return vrk_tx_state::pending;
            }
            phase_ = phase::answer;
            until_ = now + limit_;
            [[fallthrough]];
        case phase::answer:
            if (verdict_) return finish(*verdict_);
            if (echo_at_ && (sends_sent_ == knowledge::no || (sends_sent_ == knowledge::unknown &&
                                                              now >= *echo_at_ + sent_grace))) {
                sends_sent_ = knowledge::no;
                owe();
                return finish(vrk_tx_state::confirmed);
            }
            if (now < until_) return vrk_tx_state::pending;
            // The server said nothing in time; its SENT line may still come.
            owe();
            return finish(echo_at_ ? vrk_tx_state::confirmed : vrk_tx_state::failed);
        }
        return vrk_tx_state::pending;
    }

    std::optional<vrk_clock::time_point> next_step() const noexcept override {
        switch (phase_) {
        case phase::idle:
            return std::nullopt;
        case phase::write:
            if (!sock_) return std::min(until_, retry_at_);
            return vrk_clock::now() + 1ms; // the socket's buffer was full
        case phase::answer:
            if (verdict_) return vrk_clock::time_point{};
            if (echo_at_ && sends_sent_ != knowledge::yes)
                return std::min(until_, *echo_at_ + sent_grace);
            return until_;
        }
        return std::nullopt;
    }

    bool decided() const noexcept override { return phase_ == phase::answer && verdict_; }

    void abandon() noexcept override {
        if (phase_ == phase::answer && !verdict_) owe();
        phase_ = phase::idle;
    }

private:
    enum class phase { idle, write, answer };
    enum class knowledge { unknown, yes, no };

    void tell(vrk_link_event::kind what, std::string text, std::vector<std::uint8_t> bytes = {},
              std::uint64_t value = 0) {
        if (listener_) listener_(vrk_link_event{what, std::move(text), std::move(bytes), value});
    }

    std::string address() const { return pf::format_host_port(where_.host, where_.port); }

    // The connection is gone: a command answered by nothing now fails, and what the server
    // owed belongs to a connection that is no more.
    void lost(const std::string& why) {
        sock_.reset();
        splitter_ = lbserver::line_splitter();
        if (phase_ == phase::answer && !verdict_) verdict_ = vrk_tx_state::failed;
        sends_sent_ = knowledge::unknown;
        owed_ = 0;
        if (!reconnect_) {
            closed_ = true;
            closed_why_ = why;
            tell(vrk_link_event::kind::lost, "connection to " + address() + " lost: " + why);
            return;
        }
        backoff_ = first_backoff;
        schedule();
        tell(vrk_link_event::kind::lost,
             "connection to " + address() + " lost: " + why + "; connecting again");
    }

    void schedule() {
        retry_at_ = vrk_clock::now() + backoff_;
        retry_.arm(retry_at_);
    }

    void try_again() {
        try {
            sock_.emplace(pf::tcp_stream::connect(where_.host, where_.port, reconnect_timeout));
        } catch (const pf::net_error&) {
            // While a command waits for the server, it is asked at the first pace.
            if (phase_ != phase::write)
                backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, last_backoff);
            schedule();
            return;
        }
        retry_.disarm();
        tell(vrk_link_event::kind::back, "connected again to " + address());
    }

    std::size_t take_pending(std::span<std::uint8_t> into) {
        const std::size_t n = std::min(into.size(), pending_.size() - head_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(head_), n, into.begin());
        head_ += n;
        if (head_ == pending_.size()) pending_.clear(), head_ = 0;
        return n;
    }

    // One message, whole and valid, or nothing: a line that is not is refused.
    std::optional<std::size_t> message_of(std::string_view text, std::string_view param,
                                          std::span<std::uint8_t> bytes) {
        std::string why;
        const auto n = lbserver::parse_hex(param, bytes, why);
        if (n) {
            if (auto bad = lbserver::check_message(bytes.first(*n))) why = *bad;
        }
        if (!why.empty()) {
            const auto got = n ? bytes.first(*n) : bytes.first(0);
            tell(vrk_link_event::kind::refused, lbserver::printable(text) + ": " + why,
                 std::vector<std::uint8_t>(got.begin(), got.end()));
            return std::nullopt;
        }
        return n;
    }

    void take_line(std::string_view text) {
        const lbserver::line l = lbserver::parse_line(text);
        std::array<std::uint8_t, lbserver::max_message> bytes{};
        switch (l.kind) {
        case lbserver::token::receive: {
            const auto n = message_of(text, l.param, bytes);
            if (!n) return;
            pending_.insert(pending_.end(), bytes.begin(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(*n));
            if (phase_ == phase::answer && !echo_at_ &&
                std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*n),
                           cmd_.begin(), cmd_.end()))
                echo_at_ = vrk_clock::now();
            return;
        }
        case lbserver::token::sent_ok:
        case lbserver::token::sent_error:
            sends_sent_ = knowledge::yes;
            if (owed_ > 0) {
                --owed_; // the answer to a command settled before it came
                return;
            }
            if (phase_ == phase::answer && !verdict_)
                verdict_ = l.kind == lbserver::token::sent_ok ? vrk_tx_state::confirmed
                                                              : vrk_tx_state::failed;
            return;
        case lbserver::token::version:
            // A server whose VERSION line has no end runs the next line into it.
            for (const std::string_view next : {"RECEIVE ", "SENT "})
                if (const auto at = l.param.find(next); at != std::string_view::npos)
                    return take_line(l.param.substr(at));
            return;
        case lbserver::token::error_checksum: {
            std::string why;
            const auto n = lbserver::parse_hex(l.param, bytes, why);
            const auto got = std::span(bytes).first(n.value_or(0));
            tell(vrk_link_event::kind::bad_checksum, "checksum error on the bus",
                 std::vector<std::uint8_t>(got.begin(), got.end()));
            return;
        }
        case lbserver::token::line_break:
        case lbserver::token::timestamp: {
            std::uint64_t value = 0;
            const auto [end, ec] =
                std::from_chars(l.param.data(), l.param.data() + l.param.size(), value);
            const bool is_break = l.kind == lbserver::token::line_break;
            if (ec != std::errc{} || end != l.param.data() + l.param.size()) {
                tell(vrk_link_event::kind::refused, lbserver::printable(text) +
                                                        ": not a number after " +
                                                        (is_break ? "BREAK" : "TIMESTAMP"));
                return;
            }
            tell(is_break ? vrk_link_event::kind::line_break : vrk_link_event::kind::timestamp,
                 is_break ? "break on the bus" : "server time", {}, value);
            return;
        }
        case lbserver::token::error_line:
        case lbserver::token::error_message:
        case lbserver::token::error_other:
            tell(vrk_link_event::kind::server_error, lbserver::printable(text));
            return;
        default:
            return; // SEND, and lines of later versions
        }
    }

    void owe() {
        if (sends_sent_ != knowledge::no) owed_ = std::min(owed_ + 1, owed_limit);
    }

    vrk_tx_state finish(vrk_tx_state s) {
        phase_ = phase::idle;
        return s;
    }

    std::optional<pf::tcp_stream> sock_; // nothing while it connects again
    pf::host_port where_;
    std::chrono::milliseconds limit_;
    bool reconnect_;
    vrk_link_listener listener_;
    pf::alarm_fd retry_; // readable when the next try to connect is due
    vrk_clock::time_point retry_at_{};
    std::chrono::milliseconds backoff_ = first_backoff;
    bool closed_ = false; // lost for good
    std::string closed_why_;
    std::array<std::uint8_t, 4096> buf_{};
    lbserver::line_splitter splitter_;
    std::vector<std::uint8_t> pending_; // RECEIVE bytes read() has not delivered yet
    std::size_t head_ = 0;

    std::vector<std::uint8_t> cmd_;
    std::string out_;
    std::size_t written_ = 0;
    phase phase_ = phase::idle;
    vrk_clock::time_point until_{};
    std::optional<vrk_tx_state> verdict_;
    std::optional<vrk_clock::time_point> echo_at_;
    knowledge sends_sent_ = knowledge::unknown;
    int owed_ = 0;
};

} // namespace

std::unique_ptr<vrk_link> vrk_open_lbserver(const std::string& address,
                                            const vrk_link_settings& settings) {
    std::string_view text = address;
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const std::optional<pf::host_port> where = pf::parse_host_port(text, lbserver::default_port);
    if (!where) throw vrk_link_error("lbserver://HOST[:PORT] expected", 0);
    const std::string step = "connect(" + pf::format_host_port(where->host, where->port) + ")";
    try {
        auto stream = pf::tcp_stream::connect(where->host, where->port, connect_timeout);
        const auto limit = settings.echo_limit.count() > 0 ? settings.echo_limit : confirm_limit;
        return std::make_unique<lbserver_link>(std::move(stream), *where, limit, settings);
    } catch (const pf::net_error& e) {
        // A name without an address has no errno: its reason goes below as a line of its own.
        if (e.code().value() == 0) throw vrk_link_error(step, 0, e.detail());
        throw vrk_link_error(step, e.code().value());
    }
}
