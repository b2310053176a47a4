// ferrovane-mon sv: SV programming (format 2) of LocoNet devices: find them, read and write
// their SVs, give one a new address. Every request is checked before the port is opened,
// sent as `send raw` sends a message, and judged by the reply rule the driver's filter holds
// for SV messages.
//
//   $ ferrovane-mon sv /dev/ttyUSB0 discover
//   device 5: manufacturer 13 developer 1 product 7 serial 1001
//   1 device answered
//   $ ferrovane-mon sv /dev/ttyUSB0 read 5 7 8 65
//   SV 7: 0
//   SV 8: 12
//   SV 65: refused (no such SV)
//   $ ferrovane-mon sv /dev/ttyUSB0 write 5 7=3 2=9
//   SV 7 = 3: written
//   SV 2 = 9: not written, the device holds 1
//   $ ferrovane-mon sv /dev/ttyUSB0 write 5 8=0x04/0x0C
//   SV 8 = 4/12: written, the SV holds 244
//   $ ferrovane-mon sv /dev/ttyUSB0 set-address 5 12
//   device 5 -> 12: done (manufacturer 13 developer 1 product 7 serial 1001)
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "msg/sv2.hpp"
#include "msg/text.hpp"
#include "tools/link_options.hpp"
#include "tools/module_ask.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/send_plan.hpp"
#include "tools/session.hpp"
#include "tools/state_report.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <poll.h>
#include <string>
#include <variant>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;
namespace sv2 = msg::sv2;
using namespace std::chrono_literals;

struct sv_options {
    std::optional<std::string> port;
    std::vector<std::string> words; // the action and its arguments
    std::chrono::milliseconds wait{2000};
    bool verify = false;
    vrk_link_settings link;
};

constexpr long max_wait_ms = 600'000;

constexpr cli::option<sv_options> own_options[] = {
    {{"--wait", "", "S",
      "discover: how long to gather answers, in seconds (default 2; devices answer within a "
      "few tens of milliseconds, on a busy bus later)",
      "", "S"},
     [](sv_options& o, std::string_view v) -> cli::outcome {
         const auto s = parse_seconds(v);
         if (!s || *s < 0.001 || *s * 1000 > max_wait_ms)
             return "--wait takes seconds from 0.001 to 600, not '" + msg::printable(v) + "'";
         o.wait = std::chrono::milliseconds{static_cast<long>(*s * 1000 + 0.5)};
         return cli::ok();
     }},
    {{"--verify", "", "", "write: read each SV back after the write's own reply and compare"},
     cli::set_flag<sv_options, &sv_options::verify>},
};

const cli::table<sv_options>& table() {
    static const auto t = cli::table<sv_options>()
                              .add({"sv", own_options})
                              .add(link_group, &sv_options::link)
                              .add_help();
    return t;
}

constexpr std::string_view help_head =
    R"--(Usage: ferrovane-mon sv PORT discover [--wait S]
       ferrovane-mon sv PORT identify ADDRESS
       ferrovane-mon sv PORT read ADDRESS SV...
       ferrovane-mon sv PORT write ADDRESS SV=VALUE[/MASK]... [--verify]
       ferrovane-mon sv PORT set-address ADDRESS|MFR:DEV:PRODUCT:SERIAL NEW
       ferrovane-mon sv PORT reconfigure ADDRESS
Programs LocoNet devices by SV (system variable) messages, format 2. discover lists every
device that answers within the wait, with its address and its numbers (manufacturer,
developer, product, serial); identify asks one device for them. read and write take the
device's ADDRESS (0..65535) and SVs (0..65535, VALUE and MASK 0..255; numbers in decimal
or 0x hex); VALUE/MASK changes only the bits set in MASK. set-address gives a device a new
address (NEW 1..65535; 0 is the broadcast address): the one at ADDRESS is identified first,
or it is named by its four numbers, which the format needs (two new devices often share an
address). reconfigure makes a device restart with what it has been given.
)--";

constexpr std::string_view help_tail = R"--(
A write is checked by the device's reply, which carries the value the SV holds afterwards:
"not written, the device holds N" for a read-only SV. Every request waits up to 5 s for
its reply: "no reply" (no device at that address), "refused (no such SV)" (beyond the
device's table), "not confirmed" (no echo from the adapter). A device that gave no reply
is asked nothing more: the SVs after it say "not tried (device N did not answer)".
Devices sharing an address all answer; where they differ, the line says "more than one
device answered" with what each said (after a write, the SVs left are not tried). Four SVs
in a row (7 8 9 10; writes without a mask) go in one request of the format's four-SV
commands once the device has answered this run; a device that leaves one unanswered or
refuses it is asked one SV at a time from then on, the lines the same.

On SIM, one device answers: address 1, manufacturer 13 developer 1 product 1 serial 1,
SVs 1 to 64 (1, 2, 5 and 6 read-only).

Exit status: 0 when every request got the answer asked for (discover: a device answered),
1 when one did not, or the port cannot be opened or fails, 2 on a bad argument (nothing is
sent then).
)--";

// ---- What to do, checked before anything is sent ------------------------------------------

struct discover_job {};
struct identify_job {
    std::uint16_t device;
};
struct read_job {
    std::uint16_t device;
    std::vector<std::uint16_t> svs;
};
struct write_job {
    std::uint16_t device;
    struct value {
        std::uint16_t sv;
        std::uint8_t value;
        std::optional<std::uint8_t> mask; // a masked write: only these bits change
    };
    std::vector<value> values;
};
struct set_address_job {
    std::optional<std::uint16_t> device; // identified first; else by its numbers
    sv2::identity who;
    std::uint16_t new_address;
};
struct reconfigure_job {
    std::uint16_t device;
};
using job =
    std::variant<discover_job, identify_job, read_job, write_job, set_address_job, reconfigure_job>;

// Decimal or 0x hex within [0, hi].
std::optional<unsigned> number(std::string_view s, unsigned hi) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > hi) return std::nullopt;
    return v;
}

std::string bad(std::string_view what, std::string_view text, std::string_view range) {
    return "bad " + std::string(what) + " '" + msg::printable(text) + "' (" + std::string(range) +
           ")";
}

std::variant<std::uint16_t, std::string> address_of(std::string_view text, std::string_view what) {
    const auto v = number(text, 0xFFFF);
    if (!v) return bad(what, text, "0..65535");
    return static_cast<std::uint16_t>(*v);
}

// MFR:DEV:PRODUCT:SERIAL
std::optional<sv2::identity> identity_of(std::string_view text) {
    std::array<unsigned, 4> parts{};
    const unsigned limits[] = {255, 255, 0xFFFF, 0xFFFF};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto colon = text.find(':');
        if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
        const auto v = number(text.substr(0, colon), limits[i]);
        if (!v) return std::nullopt;
        parts[i] = *v;
        text = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    }
    return sv2::identity{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                         static_cast<std::uint16_t>(parts[2]),
                         static_cast<std::uint16_t>(parts[3])};
}

std::variant<job, std::string> read_job_words(const std::vector<std::string>& w) {
    if (w.empty())
        return std::string("no action given (discover, identify, read, write, "
                           "set-address or reconfigure)");
    const std::string_view action = w[0];
    const auto count = [&](std::size_t least, std::size_t most, const char* args) -> std::string {
        if (w.size() - 1 < least || w.size() - 1 > most)
            return std::string(action) + " takes " + args;
        return {};
    };
    const auto device = [&]() { return address_of(w[1], "ADDRESS"); };
    if (action == "discover") {
        if (auto e = count(0, 0, "no arguments"); !e.empty()) return e;
        return job{discover_job{}};
    }
    if (action == "identify" || action == "reconfigure") {
        if (auto e = count(1, 1, "ADDRESS"); !e.empty()) return e;
        const auto d = device();
        if (const auto* e = std::get_if<std::string>(&d)) return *e;
        const auto a = std::get<std::uint16_t>(d);
        return action == "identify" ? job{identify_job{a}} : job{reconfigure_job{a}};
    }
    if (action == "read") {
        if (auto e = count(2, 1000, "ADDRESS SV..."); !e.empty()) return e;
        const auto d = device();
        if (const auto* e = std::get_if<std::string>(&d)) return *e;
        read_job r{std::get<std::uint16_t>(d), {}};
        for (std::size_t i = 2; i < w.size(); ++i) {
            const auto sv = number(w[i], 0xFFFF);
            if (!sv) return bad("SV", w[i], "0..65535");
            r.svs.push_back(static_cast<std::uint16_t>(*sv));
        }
        return job{r};
    }
    if (action == "write") {
        if (auto e = count(2, 1000, "ADDRESS SV=VALUE..."); !e.empty()) return e;
        const auto d = device();
        if (const auto* e = std::get_if<std::string>(&d)) return *e;
        write_job j{std::get<std::uint16_t>(d), {}};
        for (std::size_t i = 2; i < w.size(); ++i) {
            const std::string_view pair = w[i];
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) return bad("SV=VALUE", pair, "as 7=3");
            const std::string_view rhs = pair.substr(eq + 1);
            const auto slash = rhs.find('/');
            const auto sv = number(pair.substr(0, eq), 0xFFFF);
            const auto value = number(rhs.substr(0, slash), 0xFF);
            if (!sv) return bad("SV", pair.substr(0, eq), "0..65535");
            if (!value) return bad("VALUE", rhs.substr(0, slash), "0..255");
            std::optional<std::uint8_t> mask;
            if (slash != std::string_view::npos) {
                const auto m = number(rhs.substr(slash + 1), 0xFF);
                if (!m) return bad("MASK", rhs.substr(slash + 1), "0..255");
                mask = static_cast<std::uint8_t>(*m);
            }
            j.values.push_back(
                {static_cast<std::uint16_t>(*sv), static_cast<std::uint8_t>(*value), mask});
        }
        return job{j};
    }
    if (action == "set-address") {
        if (auto e = count(2, 2, "ADDRESS|MFR:DEV:PRODUCT:SERIAL NEW"); !e.empty()) return e;
        set_address_job j{};
        if (w[1].find(':') != std::string::npos) {
            const auto who = identity_of(w[1]);
            if (!who)
                return bad("device", w[1],
                           "MFR:DEV:PRODUCT:SERIAL, manufacturer and developer 0..255, product "
                           "and serial 0..65535");
            j.who = *who;
        } else {
            const auto d = device();
            if (const auto* e = std::get_if<std::string>(&d)) return *e;
            j.device = std::get<std::uint16_t>(d);
        }
        const auto n = number(w[2], 0xFFFF);
        if (!n || *n == sv2::broadcast_address)
            return bad("NEW", w[2], "1..65535; 0 is the broadcast address discover uses");
        j.new_address = static_cast<std::uint16_t>(*n);
        return job{j};
    }
    return "unknown action '" + msg::printable(action) +
           "' (discover, identify, read, write, set-address or reconfigure)";
}

// ---- Talking to the devices ------------------------------------------------------------------

std::string numbers(const sv2::identity& id) {
    return "manufacturer " + std::to_string(id.manufacturer) + " developer " +
           std::to_string(id.developer) + " product " + std::to_string(id.product) + " serial " +
           std::to_string(id.serial);
}

// One request's outcome: the device's reply, or why there is none.
struct outcome {
    std::optional<sv2::message> reply;
    std::string failure; // "no reply", "not confirmed", "refused (no such SV)"
    bool silent = false; // "no reply": the device is not there, or has stopped answering
    std::string shared;  // devices at one address answered unalike: what each said
};

// What a device's reply says, as a line tells it.
std::string value_said(const sv2::message& m) {
    return std::to_string(m.data[0]);
}
std::string numbers_said(const sv2::message& m) {
    return numbers(m.who());
}

class sv_client {
public:
    explicit sv_client(port_session& s) : session_(s) { session_.hub().attach(ctx_); }
    ~sv_client() { session_.hub().detach(ctx_); }
    sv_client(const sv_client&) = delete;
    sv_client& operator=(const sv_client&) = delete;

    // Sends the request and waits for the reply the filter's SV rule takes for it, and a
    // little longer for another device at that address; `said` tells what a reply says.
    outcome ask(const sv2::message& request, std::string (*said)(const sv2::message&)) {
        vrk_loconet_msg cmd = message_of(request);
        std::vector<vrk_loconet_msg> answers;
        try {
            answers = ask_module(ctx_, cmd, true);
        } catch (const vrk_exception& e) {
            const std::string_view why = incomplete_verdict(e);
            return {std::nullopt, std::string(why), why == "no reply", {}};
        }
        std::vector<std::string> told;
        outcome o;
        for (const vrk_loconet_msg& a : answers) {
            if (a.failed) {
                const std::uint8_t code = a.raw[2];
                const char* why = sv2::long_ack_text(code);
                o.failure =
                    "refused (" + (why ? std::string(why) : "code " + std::to_string(code)) + ")";
                told.push_back(o.failure);
            } else if (auto m = sv2::decode(std::span<const std::uint8_t>(
                           a.raw, static_cast<std::size_t>(std::max(a.len, 0))))) {
                o.reply = m;
                told.push_back(said(*m));
            }
        }
        if (told.empty()) return {std::nullopt, "no reply", true, {}};
        answered_ = true;
        if (told.size() == 1) return o;
        std::sort(told.begin(), told.end());
        o.shared = told[0];
        for (std::size_t i = 1; i < told.size(); ++i)
            o.shared += "; " + told[i];
        o.reply.reset();
        o.failure = "more than one device answered (" + o.shared + ")";
        shared_at_ = request.dst;
        return o;
    }

    // Sends the request on its echo and gathers every reply until the wait is over (or a stop
    // is asked for); false when it was not confirmed.
    bool gather(const sv2::message& request, std::chrono::milliseconds wait,
                std::vector<sv2::message>& replies) {
        vrk_loconet_msg cmd = message_of(request);
        ctx_.take_all();
        try {
            ctx_.send_raw(cmd, false);
        } catch (const vrk_exception& e) {
            session_.tell(e.text());
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || session_.driver().io_failure()) break;
            pollfd p{session_.signals().fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 && session_.stop_requested())
                break;
        }
        for (const vrk_loconet_msg& r : ctx_.take_all())
            if (auto m = sv2::decode(std::span<const std::uint8_t>(
                    r.raw, static_cast<std::size_t>(std::max(r.len, 0)))))
                if (sv2::answer_to(request, std::span<const std::uint8_t>(
                                                r.raw, static_cast<std::size_t>(r.len))) ==
                    msg::module_answer::final)
                    replies.push_back(*m);
        return true;
    }

    // Whether to ask four SVs in one request: only a device that has answered this run (an
    // absent one costs one time-out, not two) and has not let one go unanswered or refused.
    bool try_four() const { return four_ && answered_; }
    void no_four() { four_ = false; }

    // The address at which devices answered one request unalike, if any did.
    std::optional<std::uint16_t> shared_at() const { return shared_at_; }

    // True once the port failed or a stop was asked for: nothing more is sent.
    bool ended() {
        if (!ended_ && (session_.driver().io_failure() || session_.stop_requested())) {
            ended_ = true;
            if (const auto cause = session_.driver().io_failure())
                session_.tell(cause->text());
            else
                session_.tell("interrupted");
        }
        return ended_;
    }

private:
    static vrk_loconet_msg message_of(const sv2::message& m) {
        vrk_loconet_msg cmd{};
        const auto wire = sv2::encode(m);
        std::copy(wire.begin(), wire.end(), cmd.raw);
        cmd.len = static_cast<std::int32_t>(wire.size());
        return cmd;
    }

    port_session& session_;
    vrk_loconet_ctx ctx_{false};
    bool ended_ = false;
    std::optional<std::uint16_t> shared_at_;
    bool answered_ = false; // the device has answered a request
    bool four_ = true;      // and may answer four-SV requests
};

// Prints one verdict line; a failure also goes to standard error, after `who` (the device
// an SV line is about). False when it failed.
bool say(port_session& s, const std::string& line, bool ok, const std::string& who = {}) {
    std::cout << line << '\n' << std::flush;
    if (!ok) s.tell(who + line);
    return ok;
}

std::string of_device(std::uint16_t device) {
    return "device " + std::to_string(device) + ", ";
}

bool run_discover(port_session& s, sv_client& c, std::chrono::milliseconds wait) {
    std::vector<sv2::message> replies;
    if (!c.gather(sv2::discover(), wait, replies)) return false;
    // A device that answers twice (a repeated request) is listed once.
    std::vector<sv2::message> devices;
    for (const auto& r : replies)
        if (std::none_of(devices.begin(), devices.end(), [&](const sv2::message& d) {
                return d.dst == r.dst && d.who() == r.who();
            }))
            devices.push_back(r);
    for (const auto& d : devices) {
        const auto shared = std::count_if(devices.begin(), devices.end(),
                                          [&](const sv2::message& o) { return o.dst == d.dst; });
        std::cout << "device " << d.dst << ": " << numbers(d.who())
                  << (shared > 1 ? " (address shared: give each its own with set-address)" : "")
                  << '\n';
    }
    if (devices.empty()) {
        const double seconds = static_cast<double>(wait.count()) / 1000.0;
        char text[64];
        std::snprintf(text, sizeof text, "no device answered within %g s", seconds);
        return say(s, text, false);
    }
    std::cout << devices.size() << (devices.size() == 1 ? " device" : " devices") << " answered\n"
              << std::flush;
    return true;
}

bool run_identify(port_session& s, sv_client& c, std::uint16_t device) {
    const outcome o = c.ask(sv2::identify(device), numbers_said);
    if (!o.reply) return say(s, "device " + std::to_string(device) + ": " + o.failure, false);
    return say(s, "device " + std::to_string(device) + ": " + numbers(o.reply->who()), true);
}

// A device that gave no reply will not answer the next request either: rather than let each
// of the rest wait out its own time-out, the run ends there and says which were not tried.
// So it does after a write that more than one device took.
void not_tried(port_session& s, std::uint16_t device, const std::vector<std::string>& heads,
               bool silent = true) {
    if (heads.empty()) return;
    const std::string at = std::to_string(device);
    const std::string why =
        silent ? "device " + at + " did not answer" : "more than one device is at " + at;
    for (const std::string& head : heads)
        std::cout << head << "not tried (" << why << ")\n";
    std::cout << std::flush;
    s.tell(why + ": " + std::to_string(heads.size()) +
           (heads.size() == 1 ? " more SV" : " more SVs") + " not tried");
}

std::string read_head(std::uint16_t sv) {
    return "SV " + std::to_string(sv) + ": ";
}

// Four SVs in a row from i on, in the order given: one four-SV request carries them.
template <class T, class Sv>
bool four_in_a_row(const std::vector<T>& list, std::size_t i, Sv sv_of) {
    if (i + 4 > list.size() || sv_of(list[i]) > 0xFFFF - 3) return false;
    for (int k = 1; k < 4; ++k)
        if (sv_of(list[i + static_cast<std::size_t>(k)]) != sv_of(list[i]) + k) return false;
    return true;
}

std::string four_said(const sv2::message& m) {
    return std::to_string(m.data[0]) + " " + std::to_string(m.data[1]) + " " +
           std::to_string(m.data[2]) + " " + std::to_string(m.data[3]);
}

// SVs after one that ended the run: the device gave no reply, or more than one answered.
template <class T, class Head>
void rest_not_tried(port_session& s, std::uint16_t device, const std::vector<T>& list,
                    std::size_t from, Head head, bool silent) {
    std::vector<std::string> rest;
    for (std::size_t k = from; k < list.size(); ++k)
        rest.push_back(head(list[k]));
    not_tried(s, device, rest, silent);
}

bool run_read(port_session& s, sv_client& c, const read_job& j) {
    bool all = true;
    const auto head = [](std::uint16_t sv) { return read_head(sv); };
    for (std::size_t i = 0; i < j.svs.size();) {
        if (c.ended()) return false;
        if (c.try_four() && four_in_a_row(j.svs, i, [](std::uint16_t sv) { return int{sv}; })) {
            const outcome o = c.ask(sv2::read_four(j.device, j.svs[i]), four_said);
            if (o.reply) {
                for (std::size_t k = 0; k < 4; ++k)
                    all =
                        say(s, read_head(j.svs[i + k]) + std::to_string(o.reply->data[k]), true) &&
                        all;
                i += 4;
                continue;
            }
            // Asked one by one, each SV says why it was not answered.
            c.no_four();
        }
        const outcome o = c.ask(sv2::read_one(j.device, j.svs[i]), value_said);
        all = say(s, read_head(j.svs[i]) + (o.reply ? std::to_string(o.reply->data[0]) : o.failure),
                  o.reply.has_value(), of_device(j.device)) &&
              all;
        ++i;
        if (o.silent && !c.ended()) {
            rest_not_tried(s, j.device, j.svs, i, head, true);
            return false;
        }
    }
    return all;
}

std::string write_head(const write_job::value& w) {
    std::string head = "SV " + std::to_string(w.sv) + " = " + std::to_string(w.value);
    if (w.mask) head += "/" + std::to_string(*w.mask);
    return head + ": ";
}

// The verdict on one SV's write from what the write's reply says the SV holds and, with
// --verify, from the read back (the SV's value at `at` of its reply). ok when it took.
std::string write_verdict(const write_job::value& w, std::uint8_t held, const outcome* back,
                          std::size_t at, bool& ok) {
    // What the write must leave: every bit, or the masked ones.
    const std::uint8_t bits = w.mask.value_or(0xFF);
    const auto took = [&](std::uint8_t v) { return (v & bits) == (w.value & bits); };
    ok = false;
    if (!took(held)) return "not written, the device holds " + std::to_string(held);
    if (back && !back->shared.empty())
        return "written, but more than one device answered the read back (" + back->shared + ")";
    if (back && !back->reply) return "written, but the read back got " + back->failure;
    if (back && !took(back->reply->data[at]))
        return "written, but it reads back " + std::to_string(back->reply->data[at]);
    ok = true;
    std::string verdict = back ? "verified" : "written";
    if (w.mask) verdict += ", the SV holds " + std::to_string(held);
    return verdict;
}

bool run_write(port_session& s, sv_client& c, const write_job& j, bool verify) {
    bool all = true;
    const auto sv_of = [](const write_job::value& w) { return w.mask ? 0x10000 : int{w.sv}; };
    for (std::size_t i = 0; i < j.values.size();) {
        if (c.ended()) return false;
        const std::size_t n = c.try_four() && four_in_a_row(j.values, i, sv_of) ? 4 : 1;
        const write_job::value& w = j.values[i];
        outcome o;
        if (n == 4) {
            o = c.ask(sv2::write_four(j.device, w.sv,
                                      {w.value, j.values[i + 1].value, j.values[i + 2].value,
                                       j.values[i + 3].value}),
                      four_said);
            // Written one by one, each SV says why it was not taken.
            if (!o.reply) {
                c.no_four();
                continue;
            }
        } else {
            o = c.ask(w.mask ? sv2::write_masked(j.device, w.sv, w.value, *w.mask)
                             : sv2::write_one(j.device, w.sv, w.value),
                      value_said);
        }
        bool silent = o.silent;
        bool shared = !o.shared.empty();
        std::optional<outcome> back;
        if (o.reply && verify) {
            bool took = false;
            for (std::size_t k = 0; k < n && !took; ++k)
                write_verdict(j.values[i + k], o.reply->data[k], nullptr, k, took);
            if (took)
                back = n == 4 ? c.ask(sv2::read_four(j.device, w.sv), four_said)
                              : c.ask(sv2::read_one(j.device, w.sv), value_said);
            if (back) {
                silent = back->silent;
                shared = !back->shared.empty();
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            bool ok = false;
            const std::string verdict = o.reply ? write_verdict(j.values[i + k], o.reply->data[k],
                                                                back ? &*back : nullptr, k, ok)
                                                : o.failure;
            all = say(s, write_head(j.values[i + k]) + verdict, ok, of_device(j.device)) && all;
        }
        i += n;
        if ((silent || shared) && !c.ended()) {
            rest_not_tried(s, j.device, j.values, i, write_head, silent);
            return false;
        }
    }
    return all;
}

bool run_set_address(port_session& s, sv_client& c, set_address_job j) {
    std::string name;
    if (j.device) {
        const outcome o = c.ask(sv2::identify(*j.device), numbers_said);
        if (!o.reply)
            return say(s, "device " + std::to_string(*j.device) + ": " + o.failure, false);
        j.who = o.reply->who();
        name = "device " + std::to_string(*j.device);
    } else {
        name = "device " + numbers(j.who);
    }
    if (c.ended()) return false;
    const outcome o = c.ask(sv2::change_address(j.who, j.new_address), numbers_said);
    const std::string head = name + " -> " + std::to_string(j.new_address) + ": ";
    if (!o.reply) return say(s, head + o.failure, false);
    if (o.reply->who() == sv2::identity{})
        return say(s,
                   head +
                       "done; it takes the address once reconfigured (ferrovane-mon sv PORT "
                       "reconfigure " +
                       std::to_string(j.device.value_or(o.reply->dst)) + ")",
                   true);
    return say(s, head + "done (" + numbers(o.reply->who()) + ")", true);
}

bool run_reconfigure(port_session& s, sv_client& c, std::uint16_t device) {
    const outcome o = c.ask(sv2::reconfigure(device), numbers_said);
    const std::string head = "device " + std::to_string(device) + ": ";
    if (!o.reply) return say(s, head + o.failure, false);
    return say(s, head + "reconfigured (" + numbers(o.reply->who()) + ")", true);
}

int sv_run(mon_args args) {
    sv_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        opts.words.emplace_back(a);
        return cli::ok();
    };
    if (auto status = parse_args("sv", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    if (!opts.port) return usage_error("sv", "no PORT given");
    auto planned = read_job_words(opts.words);
    if (const auto* e = std::get_if<std::string>(&planned)) return usage_error("sv", *e);
    const job& j = std::get<job>(planned);

    // SIM carries one device of the default kind, for trying the commands out; nothing else
    // on SIM is changed by it.
    sim::options on_sim;
    on_sim.sv2_devices.emplace_back();
    port_session session({"ferrovane-mon sv", opts.link, on_sim});
    if (!session.ready() || !session.connect(*opts.port)) return 1;
    sv_client client(session);
    const bool ok = std::visit(
        [&](const auto& what) -> bool {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, discover_job>)
                return run_discover(session, client, opts.wait);
            else if constexpr (std::is_same_v<T, identify_job>)
                return run_identify(session, client, what.device);
            else if constexpr (std::is_same_v<T, read_job>)
                return run_read(session, client, what);
            else if constexpr (std::is_same_v<T, write_job>)
                return run_write(session, client, what, opts.verify);
            else if constexpr (std::is_same_v<T, set_address_job>)
                return run_set_address(session, client, what);
            else
                return run_reconfigure(session, client, what.device);
        },
        j);
    if (const auto at = client.shared_at())
        session.tell("more than one device is at " + std::to_string(*at) +
                     ": give each its own with set-address MFR:DEV:PRODUCT:SERIAL NEW (discover "
                     "lists their numbers)");
    if (!std::cout) {
        session.tell("cannot write the output");
        return 1;
    }
    return ok && !client.ended() ? 0 : 1;
}

} // namespace

const subcommand sv_command{"sv",
                            "PORT ACTION [ARGS]",
                            "find SV format 2 devices, read and write their SVs",
                            operands::port,
                            sv_run,
                            [] { return table().list(); }};

} // namespace ferrovane::tools
