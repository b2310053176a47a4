// ferrovane-mon send: the console's test commands from the command line, built, sent and
// answered by the same code as the dialog's buttons.
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/port_provider.hpp"
#include "tools/capture_decoder.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/session.hpp"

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

constexpr std::string_view help_usage =
    R"(Usage: ferrovane-mon send PORT COMMAND [ARGS] [COMMAND [ARGS]]... [--monitor]
                          [--adapter KIND] [--baud N] [--no-flow-control]
Connects to PORT, sends each COMMAND in turn as the console's buttons do, prints the reply
each one takes, and closes the port. PORT is COM1..COM4 (/dev/ttyS0..3), a device path,
SIM, a simulated bus started in this process for the run, or lbserver://HOST[:PORT], a
bus shared over TCP (port 1234 by default).

Commands:
)";

// The usage, then the commands as their table gives them, each with the ranges of its
// numbers.
const std::string& help_head() {
    static const std::string head = [] {
        constexpr std::size_t column = 37;
        std::string h(help_usage);
        for (const con::command_info& c : con::commands()) {
            const std::string call = std::string(c.cli_name) + " " + con::usage(c);
            std::string text(c.summary);
            for (const con::argument& a : c.arguments)
                for (const con::field f : c.fields)
                    if (con::info(f).member == a.member)
                        text += "; " + std::string(a.name) + " " +
                                std::to_string(con::info(f).min) + ".." +
                                std::to_string(con::info(f).max);
            h += "  " + call +
                 std::string(call.size() + 3 < column ? column - 2 - call.size() : 1, ' ');
            cli::wrap(h, text, column);
        }
        return h + "\n";
    }();
    return head;
}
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

struct planned {
    con::command cmd;
    con::values values;
};

// The commands and their arguments after PORT, each checked as the console checks it.
std::optional<std::string> plan_commands(std::span<const std::string_view> words,
                                         std::vector<planned>& plan) {
    for (std::size_t i = 0; i < words.size();) {
        const std::string name(words[i++]);
        const con::command_info* info = con::find_command(name);
        if (!info) return "unknown command '" + printable(name) + "'";
        planned p{info->id, {}};
        if (auto error = con::parse_arguments(*info, words, i, p.values)) return error;
        if (auto bad = con::check(p.cmd, p.values)) return name + ": " + bad->message;
        plan.push_back(p);
    }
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

// The commands in turn on a connected session, each answer printed, until one fails.
class send_run {
public:
    send_run(port_session& session, bool monitor) : session_(session), monitor_(monitor) {
        if (monitor_) session_.hub().attach(monitor_ctx_);
        session_.hub().attach(command_ctx_);
    }
    ~send_run() {
        session_.hub().detach(monitor_ctx_);
        session_.hub().detach(command_ctx_);
    }
    send_run(const send_run&) = delete;
    send_run& operator=(const send_run&) = delete;

    // The exit status.
    int run(const std::vector<planned>& plan) {
        for (const planned& p : plan) {
            vrk_loconet_msg cmd = con::build(p.cmd, p.values);
            std::optional<vrk_loconet_msg> reply;
            try {
                reply = con::send(command_ctx_, cmd);
            } catch (const vrk_exception& e) {
                return not_completed(e);
            }
            if (!report(p, cmd, reply)) return 1;
            if (session_.stop_requested()) {
                session_.tell("interrupted");
                return 1;
            }
        }
        return 0;
    }

private:
    // A command that failed to complete: the port's failure first, when there is one.
    int not_completed(const vrk_exception& e) {
        if (monitor_) print_monitored(monitor_ctx_);
        if (const auto cause = session_.driver().io_failure()) session_.tell(cause->text());
        session_.tell(e.text());
        if (session_.stop_requested()) session_.tell("interrupted");
        return 1;
    }

    // Prints what the command's answer says; false when it ends the run.
    bool report(const planned& p, const vrk_loconet_msg& cmd,
                const std::optional<vrk_loconet_msg>& reply) {
        const con::answer a = con::judge(p.cmd, reply);
        if (monitor_) {
            await_echo(monitor_ctx_, cmd);
            print_monitored(monitor_ctx_);
        } else if (reply && a.what != con::verdict::value_read) {
            write_monitor_text(std::cout, *reply);
        }
        if (!a.ok()) {
            session_.tell(std::string(con::info(p.cmd).cli_name) + " " +
                          std::string(con::failure_text(a.what)));
            return false;
        }
        if (a.what == con::verdict::value_read) std::cout << a.value << '\n';
        if (!std::cout.flush()) {
            session_.tell("cannot write the output");
            return false;
        }
        return true;
    }

    port_session& session_;
    bool monitor_;
    vrk_loconet_ctx monitor_ctx_{true};
    vrk_loconet_ctx command_ctx_{false};
};

int mon_send(mon_args args) {
    send_options opts;
    const auto operand = [&](std::string_view a) {
        opts.operands.push_back(a);
        return cli::ok();
    };
    if (auto status = parse_args("send", table(), args, opts, operand, {help_head(), help_tail}))
        return *status;
    const std::span<const std::string_view> words = opts.operands;
    if (words.empty()) return usage_error("no PORT given");
    if (words.size() < 2) return usage_error("no COMMAND given");
    std::vector<planned> plan;
    if (auto error = plan_commands(words.subspan(1), plan)) return usage_error(*error);

    // The I/O thread's failure fails the command it cuts short at once, and is told there,
    // cause first, in this program's own form.
    port_session session({"ferrovane-mon send", opts.link, {}, false});
    if (!session.ready() || !session.connect(std::string(words[0]))) return 1;
    return send_run(session, opts.monitor).run(plan);
}

} // namespace

const subcommand send_command{"send",
                              "PORT COMMAND [ARGS]...",
                              "send test commands and print their replies",
                              operands::commands,
                              mon_send,
                              [] { return table().list(); }};

} // namespace ferrovane::tools
