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
#include "tools/module_jobs.hpp"
#include "tools/module_session.hpp"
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
    std::vector<sv_value> values;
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
    // Verdicts go to standard output, a failed one also to standard error after the device
    // its SV is of; what went wrong with the run as a whole, to standard error alone.
    std::string of_device;
    if (const auto* r = std::get_if<read_job>(&j))
        of_device = "device " + std::to_string(r->device) + ", ";
    if (const auto* w = std::get_if<write_job>(&j))
        of_device = "device " + std::to_string(w->device) + ", ";
    module_session client(session, [&session, &of_device](const std::string& text, line kind) {
        if (kind == line::trouble || kind == line::tally) {
            session.tell(text);
            return;
        }
        std::cout << text << '\n' << std::flush;
        if (kind == line::failed) session.tell(of_device + text);
    });
    job_link& link = client.link();
    sv_state run;
    const sv_wording words{
        " (address shared: give each its own with set-address)",
        [](std::uint16_t d) { return "ferrovane-mon sv PORT reconfigure " + std::to_string(d); }};
    const job_outcome done = std::visit(
        [&](const auto& what) -> job_outcome {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, discover_job>)
                return sv_discover(link, run, opts.wait, words);
            else if constexpr (std::is_same_v<T, identify_job>)
                return sv_identify(link, run, what.device);
            else if constexpr (std::is_same_v<T, read_job>)
                return sv_read(link, run, what.device, what.svs);
            else if constexpr (std::is_same_v<T, write_job>)
                return sv_write(link, run, what.device, what.values, opts.verify);
            else if constexpr (std::is_same_v<T, set_address_job>)
                return sv_set_address(link, run, what.device, what.who, what.new_address, words);
            else
                return sv_reconfigure(link, run, what.device);
        },
        j);
    if (run.shared_at)
        session.tell("more than one device is at " + std::to_string(*run.shared_at) +
                     ": give each its own with set-address MFR:DEV:PRODUCT:SERIAL NEW (discover "
                     "lists their numbers)");
    if (!std::cout) {
        session.tell("cannot write the output");
        return 1;
    }
    return done == job_outcome::good ? 0 : 1;
}

} // namespace

const subcommand sv_command{"sv",
                            "PORT ACTION [ARGS]",
                            "find SV format 2 devices, read and write their SVs",
                            operands::port,
                            sv_run,
                            [] { return table().list(); }};

} // namespace ferrovane::tools
