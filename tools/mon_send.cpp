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
#include "tools/send_plan.hpp"
#include "tools/session.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;

constexpr std::string_view help_usage =
    R"(Usage: ferrovane-mon send PORT COMMAND [ARGS] [COMMAND [ARGS]]... [--monitor]
                          [--no-reply] [--adapter KIND] [--baud N] [--no-flow-control]
       ferrovane-mon send PORT --script FILE [--keep-going] [--monitor] [--no-reply]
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
                                std::to_string(con::info(f).message_max);
            h += "  " + call +
                 std::string(call.size() + 3 < column ? column - 2 - call.size() : 1, ' ');
            cli::wrap(h, text, column);
        }
        const std::string raw = "raw HEX";
        h += "  " + raw + std::string(column - 2 - raw.size(), ' ');
        cli::wrap(h,
                  "any message, as hex bytes (\"B0 05 30\"); the checksum is appended when left "
                  "out; waits for the reply LocoNet defines for such a request",
                  column);
        return h + "\n";
    }();
    return head;
}
constexpr std::string_view help_tail = R"(
A command that is answered prints the monitor text of its reply; cv-read prints the value
alone. A raw message, and every line of a script, first prints its verdict: "B0 05 30 7A:
confirmed" (its echo came; no reply is defined or --no-reply), "answered", "value read N",
"accepted blind" (a write on the main the station sends without any answer to check it
by), "refused", "failed on track", "failed on main" (no answer from the decoder was
detected), "no value" (a read the station took but answers with no value), "not
confirmed" (no echo) or "no reply". The commands stop at the first that fails, unless
--keep-going.

cv-read and cv-write in operations mode (--mode ops or ops-feedback) program the decoder
of the loco --loco on the main; reads there need a station that reports the decoder's
answer (a transponding or RailCom detector), and most refuse them (B4 6F 7F).

Ctrl-C or SIGTERM ends the run once the command in flight has completed.

Exit status: 0 when every command completed, 1 when the port cannot be opened, a command
is not confirmed (no echo: "Fail"; no reply: "Timeout Error"), the station refused it,
a programming task failed on the track (no decoder, no acknowledge) or on the main, a read
brought no value, the output cannot be written or the run was interrupted, 2 on a bad
argument.
)";

struct send_options {
    bool monitor = false;
    con::prog_mode mode = con::prog_mode::paged;
    int ops_loco = 0; // --loco
    bool no_reply = false;
    bool keep_going = false;
    std::string script; // FILE: the commands a line each
    vrk_link_settings link;
    std::vector<std::string_view> operands; // PORT, then the commands and their arguments
};

cli::outcome set_script(send_options& o, std::string_view file) {
    if (file.empty()) return cli::outcome("--script needs a FILE");
    o.script = std::string(file);
    return cli::ok();
}

constexpr cli::option<send_options> own_options[] = {
    {{"--monitor", "-m", "",
      "print every message on the bus while the commands run (their echoes included), as "
      "the console's monitor shows it, instead of the replies"},
     cli::set_flag<send_options, &send_options::monitor>},
    {{"--no-reply", "", "",
      "let each command complete on its echo instead of waiting for the reply LocoNet "
      "defines for it"},
     cli::set_flag<send_options, &send_options::no_reply>},
    {{"--script", "-f", "FILE",
      "send the commands of FILE in turn, one a line: a command with its arguments, a hex "
      "message (raw optional), 'wait MS' to pause; '#' starts a comment. Every line is "
      "checked before anything is sent; each prints its verdict",
      "@file", "a FILE"},
     set_script},
    {{"--keep-going", "-k", "",
      "go on past a command that fails (the exit status is still 1) instead of stopping "
      "at it"},
     cli::set_flag<send_options, &send_options::keep_going>},
    {{"--mode", "", "MODE",
      "how cv-read and cv-write reach the CV: on the programming track paged (the default, "
      "as the console), direct or direct-bit; on the main (operations mode, with --loco) ops "
      "(writes blind) or ops-feedback (writes wait for the decoder's answer)",
      "paged direct direct-bit ops ops-feedback", "a MODE"},
     set_prog_mode<send_options>},
    {{"--loco", "", "ADDRESS",
      "the loco on the main whose decoder cv-read and cv-write program in operations mode, "
      "1..9983",
      "", "an ADDRESS"},
     set_ops_loco<send_options>},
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

using planned = send_step;

// The commands and their arguments after PORT, each checked as the console checks it.
std::optional<std::string> plan_commands(std::span<const std::string_view> words,
                                         std::vector<planned>& plan) {
    for (std::size_t i = 0; i < words.size();) {
        planned p{};
        p.tells_verdict = false;
        if (auto error = read_send_step(words, i, p)) return error;
        plan.push_back(p);
    }
    return std::nullopt;
}

// The script's lines, every one checked; "FILE:LINE: error" otherwise.
std::optional<std::string> plan_script(const std::string& file, std::vector<planned>& plan) {
    std::ifstream in(file);
    if (!in) return "cannot read " + printable(file);
    std::string line;
    std::optional<planned> step;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        if (auto bad = read_send_line(line, step))
            return printable(file) + ":" + std::to_string(n) + ": " + *bad;
        if (step) plan.push_back(std::move(*step));
    }
    if (in.bad()) return "cannot read " + printable(file);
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

// The commands in turn on a connected session, each answer printed, until one fails (or past
// it, keep_going).
class send_run {
public:
    send_run(port_session& session, const send_options& opts)
        : session_(session), monitor_(opts.monitor), no_reply_(opts.no_reply),
          keep_going_(opts.keep_going), mode_(opts.mode), ops_loco_(opts.ops_loco) {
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
        int status = 0;
        for (const planned& p : plan) {
            const bool done = p.what == planned::kind::wait ? pause(p.wait_ms) : perform(p);
            if (!done) {
                status = 1;
                if (!keep_going_ || session_.driver().io_failure() || stopped_) return 1;
            }
            if (session_.stop_requested()) {
                session_.tell("interrupted");
                return 1;
            }
        }
        return status;
    }

private:
    // Waits ms, or until a stop signal; false when one came.
    bool pause(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd p{session_.signals().fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && session_.stop_requested()) {
                session_.tell("interrupted");
                stopped_ = true;
                return false;
            }
        }
    }

    bool perform(const planned& p) {
        con::values v = p.values;
        v.mode = mode_;
        v.ops_loco = ops_loco_;
        vrk_loconet_msg cmd = p.what == planned::kind::message ? p.msg : con::build(p.cmd, v);
        std::optional<vrk_loconet_msg> reply;
        try {
            if (p.what == planned::kind::message) {
                reply = con::send_raw(command_ctx_, cmd, !no_reply_);
            } else if (no_reply_) {
                encode_msg(cmd);
                reply = con::send_raw(command_ctx_, cmd, false);
            } else {
                reply = con::send(command_ctx_, cmd);
            }
        } catch (const vrk_exception& e) {
            return not_completed(p, e);
        }
        return report(p, cmd, reply, con::judge(cmd, reply));
    }

    // A command that failed to complete: the port's failure first, when there is one.
    bool not_completed(const planned& p, const vrk_exception& e) {
        if (monitor_) print_monitored(monitor_ctx_);
        if (p.tells_verdict) {
            std::cout << p.label << ": " << incomplete_verdict(e) << '\n';
            std::cout.flush();
        }
        if (const auto cause = session_.driver().io_failure()) session_.tell(cause->text());
        session_.tell(e.text());
        if (session_.stop_requested()) {
            session_.tell("interrupted");
            stopped_ = true;
        }
        return false;
    }

    // Prints what the command's answer says; false when it failed.
    bool report(const planned& p, const vrk_loconet_msg& cmd,
                const std::optional<vrk_loconet_msg>& reply, const con::answer& a) {
        if (monitor_) {
            await_echo(monitor_ctx_, cmd);
            print_monitored(monitor_ctx_);
        }
        if (p.tells_verdict) {
            std::cout << p.label << ": " << con::verdict_name(a.what);
            if (a.what == con::verdict::value_read) std::cout << ' ' << a.value;
            std::cout << '\n';
        }
        if (!monitor_ && reply && a.what != con::verdict::value_read)
            write_reply_text(std::cout, *reply);
        if (!p.tells_verdict && a.what == con::verdict::accepted_blind)
            std::cout << p.label << ": accepted blind: no answer follows, the write is not "
                      << "verified\n";
        if (!a.ok()) {
            std::cout.flush();
            session_.tell(p.label + " " + std::string(con::failure_text(cmd, a.what)));
            return false;
        }
        if (a.what == con::verdict::value_read && !p.tells_verdict) std::cout << a.value << '\n';
        if (!std::cout.flush()) {
            session_.tell("cannot write the output");
            stopped_ = true;
            return false;
        }
        return true;
    }

    port_session& session_;
    bool monitor_;
    bool no_reply_;
    bool keep_going_;
    con::prog_mode mode_;
    int ops_loco_;
    bool stopped_ = false; // a stop or an output that cannot be written ends even keep_going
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
    if (auto bad = check_prog_mode(opts)) return usage_error(*bad);
    std::vector<planned> plan;
    if (!opts.script.empty()) {
        if (words.size() > 1) return usage_error("--script takes no COMMAND beside it");
        if (auto error = plan_script(opts.script, plan)) return usage_error(*error);
    } else {
        if (words.size() < 2) return usage_error("no COMMAND given");
        if (auto error = plan_commands(words.subspan(1), plan)) return usage_error(*error);
    }

    // The I/O thread's failure fails the command it cuts short at once, and is told there,
    // cause first, in this program's own form.
    port_session session({"ferrovane-mon send", opts.link, {}, false});
    if (!session.ready() || !session.connect(std::string(words[0]))) return 1;
    return send_run(session, opts).run(plan);
}

} // namespace

const subcommand send_command{"send",
                              "PORT COMMAND [ARGS]...",
                              "send test commands and print their replies",
                              operands::commands,
                              mon_send,
                              [] { return table().list(); }};

} // namespace ferrovane::tools
