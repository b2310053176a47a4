// ferrovane-mon send: the console's test commands from the command line, built, sent and
// answered by the same code as the dialog's buttons.
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/port_provider.hpp"
#include "tools/capture_decoder.hpp"
#include "tools/link_events.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/signal_watch.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon send PORT COMMAND [ARGS] [COMMAND [ARGS]]... [--monitor]
                          [--adapter KIND] [--baud N] [--no-flow-control]
Connects to PORT, sends each COMMAND in turn as the console's buttons do, prints the reply
each one takes, and closes the port. PORT is COM1..COM4 (/dev/ttyS0..3), a device path,
SIM, a simulated bus started in this process for the run, or lbserver://HOST[:PORT], a
bus shared over TCP (port 1234 by default).

Commands:
  power-off                          OPC_GPOFF, completes on its echo
  power-on                           OPC_GPON, completes on its echo
  read-slot SLOT                     OPC_RQ_SL_DATA; SLOT 0..127
  cv-read CV                         paged-mode read on the programming track; CV 1..1024;
                                     prints the value read
  cv-write CV VALUE                  paged-mode write; VALUE 0..255
  loco-adr ADDRESS                   OPC_LOCO_ADR; ADDRESS 0..127
  sw-req SWITCH closed|thrown on|off OPC_SW_REQ, completes on its echo; SWITCH 1..2048
  sw-ack SWITCH closed|thrown on|off OPC_SW_ACK, answered by an acknowledgement
  sw-state SWITCH                    OPC_SW_STATE
  speed SLOT SPEED                   OPC_LOCO_SPD, completes on its echo; SPEED 0..123

)";
constexpr std::string_view help_tail = R"(
A command that is answered prints the monitor text of its reply; cv-read prints the value
alone. The commands stop at the first that fails.

Ctrl-C or SIGTERM ends the run once the command in flight has completed.

Exit status: 0 when every command completed, 1 when the port cannot be opened, a command
is not confirmed (no echo: "Fail"; no reply: "Timeout Error"), the station refused it,
a programming task failed on the track (no decoder, no acknowledge), the output cannot be
written or the run was interrupted, 2 on a bad argument.
)";

struct send_options {
    bool monitor = false;
    vrk_link_settings link;
    std::vector<std::string_view> operands; // PORT, then the commands and their arguments
};

constexpr cli::option<send_options> own_options[] = {
    {{"--monitor", "-m", "",
      "print every message on the bus while the commands run (their echoes included), as "
      "the console's monitor shows it, instead of the replies"},
     cli::set_flag<send_options, &send_options::monitor>},
};

const cli::table<send_options>& table() {
    static const auto t = cli::table<send_options>()
                              .add({"send", own_options})
                              .add(link_group, &send_options::link)
                              .add_help();
    return t;
}

int usage_error(std::string_view what) {
    return tools::usage_error("send", what);
}

// Installs a presenter for its lifetime.
class presenter_scope {
public:
    explicit presenter_scope(vrk_presenter p) : previous_(set_presenter(std::move(p))) {}
    ~presenter_scope() { set_presenter(std::move(previous_)); }
    presenter_scope(const presenter_scope&) = delete;
    presenter_scope& operator=(const presenter_scope&) = delete;

private:
    vrk_presenter previous_;
};

struct planned {
    con::command cmd;
    con::values values;
};

// Reads one command and its arguments from args at i; an error text when they are wrong.
std::optional<std::string> parse_command(mon_args args, std::size_t& i, planned& out) {
    const std::string name(args[i++]);
    const con::command_info* info = con::find_command(name);
    if (!info) return "unknown command '" + name + "'";
    out.cmd = info->id;
    auto number = [&](const char* what, int& into) -> std::optional<std::string> {
        if (i >= args.size()) return name + " needs " + what;
        const auto v = con::parse_int(args[i]);
        if (!v)
            return name + ": " + what + " '" + std::string(args[i]) +
                   (con::out_of_int_range(args[i]) ? "' is out of range" : "' is not an integer");
        into = *v;
        ++i;
        return std::nullopt;
    };
    auto word = [&](std::string_view a, std::string_view b, int& into, int a_value,
                    int b_value) -> std::optional<std::string> {
        if (i >= args.size() || (args[i] != a && args[i] != b))
            return name + " needs " + std::string(a) + " or " + std::string(b);
        into = args[i++] == a ? a_value : b_value;
        return std::nullopt;
    };
    con::values& v = out.values;
    std::optional<std::string> error;
    switch (info->id) {
    case con::command::power_off:
    case con::command::power_on:
        break;
    case con::command::read_slot:
        error = number("SLOT", v.slot);
        break;
    case con::command::cv_read:
        error = number("CV", v.cv);
        v.cv_value = 0;
        break;
    case con::command::cv_write:
        if (!(error = number("CV", v.cv))) error = number("VALUE", v.cv_value);
        break;
    case con::command::loco_adr:
        error = number("ADDRESS", v.loco_adr);
        break;
    case con::command::sw_req:
    case con::command::sw_ack:
        if (!(error = number("SWITCH", v.sw_adr)) &&
            !(error = word("closed", "thrown", v.sw_dir, 0, 1)))
            error = word("on", "off", v.sw_on, 1, 0);
        break;
    case con::command::sw_state:
        error = number("SWITCH", v.sw_adr);
        break;
    case con::command::speed:
        if (!(error = number("SLOT", v.slot))) error = number("SPEED", v.speed);
        break;
    }
    if (error) return error;
    if (auto bad = con::check(out.cmd, v)) return name + ": " + bad->message;
    return std::nullopt;
}

// Prints the monitor context's records, oldest first.
void print_monitored(vrk_loconet_ctx& monitor) {
    for (const vrk_loconet_msg& m : monitor.take_all())
        write_monitor_text(std::cout, m);
}

// A command that completes on its echo can return before the parse thread has passed the
// echo on; wait a moment for it so that the monitor shows it in its place.
void await_echo(vrk_loconet_ctx& monitor, const vrk_loconet_msg& cmd) {
    monitor.wait_until(
        [&](const std::deque<vrk_loconet_msg>& q) {
            return std::any_of(q.begin(), q.end(), [&](const vrk_loconet_msg& m) {
                return m.len == cmd.len && std::equal(m.raw, m.raw + m.len, cmd.raw);
            });
        },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

int mon_send(mon_args args) {
    send_options opts;
    const auto operand = [&](std::string_view a) {
        opts.operands.push_back(a);
        return cli::ok();
    };
    if (auto status = parse_args("send", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    const std::span<const std::string_view> words = opts.operands;
    if (words.empty()) return usage_error("no PORT given");
    const std::string port(words[0]);
    if (words.size() < 2) return usage_error("no COMMAND given");
    std::vector<planned> plan;
    for (std::size_t i = 1; i < words.size();) {
        planned p{};
        if (auto error = parse_command(words, i, p)) return usage_error(*error);
        plan.push_back(p);
    }
    const bool monitor = opts.monitor;
    vrk_link_settings link = opts.link;

    // Before any driver thread starts, so that Ctrl-C and SIGTERM reach only this loop and
    // end the run between commands with the port closed and restored.
    const signal_watch signals;
    // The I/O thread's failure fails the command it cuts short at once, and is told there,
    // cause first, in this program's own form.
    const presenter_scope quiet([](const vrk_exception&) {});
    // "SIM" is a simulated bus of this run only, served on a pseudo-terminal.
    sim::options sim_options;
    apply_link_settings(link, sim_options);
    sim::port_provider sim(sim_options);
    vrk_loconet_ctx monitor_ctx(true);
    vrk_loconet_ctx command_ctx(false);
    vrk_loconet_hub hub(sim.resolver());
    // A network link's drops and returns, on standard error; reports of the bus go unshown.
    link.on_event = link_events::listener(std::make_shared<link_events>("ferrovane-mon send"));
    hub.driver().set_link_settings(link);
    try {
        hub.connect(port);
    } catch (const vrk_exception& e) {
        std::cerr << "ferrovane-mon send: " << e.text() << '\n';
        return 1;
    }
    if (monitor) hub.attach(monitor_ctx);
    hub.attach(command_ctx);

    int status = 0;
    for (const planned& p : plan) {
        vrk_loconet_msg cmd = con::build(p.cmd, p.values);
        std::optional<vrk_loconet_msg> reply;
        try {
            reply = con::send(command_ctx, cmd);
        } catch (const vrk_exception& e) {
            if (monitor) print_monitored(monitor_ctx);
            const auto cause = hub.driver().io_failure();
            if (cause) std::cerr << "ferrovane-mon send: " << cause->text() << '\n';
            std::cerr << "ferrovane-mon send: " << e.text() << '\n';
            if (signals.pending()) {
                // Taken now, so that it does not end the process once unblocked.
                signals.take();
                std::cerr << "ferrovane-mon send: interrupted\n";
            }
            status = 1;
            break;
        }
        if (monitor) {
            await_echo(monitor_ctx, cmd);
            print_monitored(monitor_ctx);
        } else if (reply && !(p.cmd == con::command::cv_read && !reply->failed &&
                              !con::failed_on_track(*reply))) {
            write_monitor_text(std::cout, *reply);
        }
        if (reply && reply->failed) {
            std::cerr << "ferrovane-mon send: " << con::info(p.cmd).cli_name
                      << " refused by the command station\n";
            status = 1;
            break;
        }
        if (reply && con::failed_on_track(*reply)) {
            std::cerr << "ferrovane-mon send: " << con::info(p.cmd).cli_name
                      << " failed on the programming track\n";
            status = 1;
            break;
        }
        if (p.cmd == con::command::cv_read && reply) std::cout << reply->u.prog.cv_data << '\n';
        if (!std::cout.flush()) {
            std::cerr << "ferrovane-mon send: cannot write the output\n";
            status = 1;
            break;
        }
        if (signals.pending()) {
            signals.take();
            std::cerr << "ferrovane-mon send: interrupted\n";
            status = 1;
            break;
        }
    }
    hub.detach(monitor_ctx);
    hub.detach(command_ctx);
    hub.close();
    return status;
}

} // namespace

const subcommand send_command{"send",
                              "PORT COMMAND [ARGS]...",
                              "send test commands and print their replies",
                              operands::commands,
                              mon_send,
                              [] { return table().list(); }};

} // namespace ferrovane::tools
