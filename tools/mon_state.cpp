// ferrovane-mon state: the bus at a glance. Watches the bus (and with --scan reads every slot
// first), then prints what the messages said: track power, fast clock, slots in use,
// switches, sensors, transponding and devices.
//
//   $ ferrovane-mon state /dev/ttyUSB0 --scan
//   Track power: on (track byte 07) since 2024-05-01T12:02:07.315Z, by OPC_SL_RD_DATA
//   Slots in use: 2 of 119 ...
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "platform/tick.hpp"
#include "sim/port_provider.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/session.hpp"
#include "tools/state_report.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

namespace pf = ferrovane::platform;
namespace con = ferrovane::console;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon state PORT [--scan] [--for SECONDS] [--json] [--all-slots]
                           [--adapter KIND] [--baud N] [--no-flow-control]
Connects to PORT, follows what the messages on the bus say about the layout, and prints it:
track power, the fast clock, the programmer, the loco slots in use (address, status, speed,
direction, functions, throttle, consist), switches, sensors, transponding and the devices
heard. PORT is as for 'ferrovane-mon live'.

)";
constexpr std::string_view help_tail = R"(
Exit status: 0 on success (an interrupt while watching included), 1 when the port cannot
be opened or fails, or a slot read is not answered (the tables are printed all the same),
2 on a bad argument.
)";

constexpr double scan_share = 0.2;

struct state_options {
    std::optional<std::string> port;
    bool scan = false;
    std::optional<double> seconds;
    bool json = false;
    state_report_options report;
    vrk_link_settings link;
};

constexpr cli::option<state_options> own_options[] = {
    {{"--scan", "", "",
      "first read every slot with READ SLOT (the system slot, loco slots 1-119, the fast "
      "clock and the configuration slot), spaced so that the scan takes no more than a fifth "
      "of the bus (a read every 55 ms, about 7 s in all); a command station that clears its "
      "slots meanwhile starts the scan again."},
     cli::set_flag<state_options, &state_options::scan>},
    {{"--for", "", "SECONDS",
      "watch for SECONDS (after the scan), then print. Without --for and --scan it watches "
      "until Ctrl-C or SIGTERM.",
      "", "SECONDS"},
     [](state_options& o, std::string_view v) -> cli::outcome {
         o.seconds = parse_seconds(v);
         if (!o.seconds) return "--for takes a number of seconds, not '" + printable(v) + "'";
         return cli::ok();
     }},
    {{"--json", "", "", "print one JSON object, with the field names of the message JSON."},
     cli::set_flag<state_options, &state_options::json>},
    {{"--all-slots", "", "", "list every slot seen, free ones too."},
     [](state_options& o, std::string_view) -> cli::outcome {
         o.report.all_slots = true;
         return cli::ok();
     }},
};

const cli::table<state_options>& table() {
    static const auto t = cli::table<state_options>()
                              .add({"state", own_options})
                              .add(link_group, &state_options::link)
                              .add_help();
    return t;
}

msg::state_time arrival_ms(std::uint32_t stamp) {
    const auto t =
        std::chrono::system_clock::now() - std::chrono::milliseconds(pf::tick_count() - stamp);
    return state_time_of(t);
}

class state_run {
public:
    explicit state_run(state_options& o) : opts_(o) {}

    int run() {
        sim::options sim_options;
        sim_options.background_rate = 2; // other nodes' traffic, so a user sees some state
        sim_options.other_throttles = 10;
        int status = 0;
        {
            port_session session({"ferrovane-mon state", opts_.link, sim_options});
            if (!session.ready()) return 1;
            session_ = &session;
            const vrk_subscription subscribed = session.driver().subscribe(feed_);
            if (!session.connect(*opts_.port)) return 1;
            vrk_loconet_ctx command(false);
            session.hub().attach(command);
            status = gather(command);
            drain();
            session.hub().detach(command);
        }
        const msg::state_time now = state_time_of(std::chrono::system_clock::now());
        if (opts_.json)
            std::cout << state_json(state_, now, opts_.report) << '\n';
        else
            write_state_text(std::cout, state_, now, opts_.report);
        return status;
    }

private:
    // The scan, then the watch, as the options ask.
    int gather(vrk_loconet_ctx& command) {
        const int status = opts_.scan ? scan(command) : 0;
        if (status != 0 || interrupted_ || (opts_.scan && !opts_.seconds)) return status;
        const auto until =
            opts_.seconds
                ? std::optional(clock_type::now() +
                                std::chrono::milliseconds(static_cast<long>(*opts_.seconds * 1000)))
                : std::nullopt;
        return watch(until);
    }

    void drain() {
        for (const vrk_bus_feed::entry& e : feed_.take_all())
            if (!e.stray) state_.apply(e.wire(), arrival_ms(e.stamp), e.own);
    }

    // Applies what arrives until `until` (or for ever); 1 when the port failed.
    int watch(std::optional<clock_type::time_point> until) {
        pf::event* wake[] = {&session_->port_failed(), &feed_.ready()};
        for (;;) {
            std::chrono::nanoseconds wait = pf::forever;
            if (until) {
                const auto left = *until - clock_type::now();
                if (left <= 0ms) return 0;
                wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            }
            const auto woke = pf::wait_any(wake, wait, session_->signals().fd(), POLLIN);
            if (session_->stop_requested()) {
                interrupted_ = true;
                return 0;
            }
            if (woke == std::size_t{0}) return 1;
            drain();
        }
    }

    // Reads every slot, spaced; starts again when the station clears its slots meanwhile.
    int scan(vrk_loconet_ctx& command) {
        const auto slots = msg::scan_slots();
        const auto spacing = std::chrono::milliseconds(msg::scan_spacing_ms(scan_share));
        const bool progress = ::isatty(STDERR_FILENO) != 0;
        bool restarted = false;
        auto next = clock_type::now();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (const int s = watch(next); s != 0 || interrupted_) return s;
            const std::uint32_t resets = state_.resets();
            next = clock_type::now() + spacing;
            con::values v;
            v.slot = slots[i];
            vrk_loconet_msg cmd = con::build(con::command::read_slot, v);
            try {
                con::send(command, cmd);
            } catch (const vrk_exception& e) {
                if (progress) std::cerr << '\n';
                session_->tell(e.text());
                return 1;
            }
            drain();
            if (state_.resets() != resets && !restarted) {
                restarted = true; // once: a station that keeps clearing would never end it
                i = static_cast<std::size_t>(-1);
                continue;
            }
            if (progress)
                std::cerr << "\rreading slots: " << i + 1 << " of " << slots.size() << std::flush;
        }
        if (progress) std::cerr << '\n';
        return 0;
    }

    state_options& opts_;
    vrk_bus_feed feed_;
    msg::bus_state state_;
    port_session* session_ = nullptr; // while run() has one
    bool interrupted_ = false;
};

int mon_state(mon_args args) {
    state_options opts;
    const auto operand = [&](std::string_view a) { return take_port(a, opts.port); };
    if (auto status = parse_args("state", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    if (!opts.port) return usage_error("state", "no PORT given");
    return state_run(opts).run();
}

} // namespace

const subcommand state_command{"state",
                               "PORT [--scan] [--json]",
                               "print the state of the bus: slots, switches, sensors, clock",
                               operands::port,
                               mon_state,
                               [] { return table().list(); }};

} // namespace ferrovane::tools
