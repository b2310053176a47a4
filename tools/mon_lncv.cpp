// ferrovane-mon lncv: Uhlenbrock LNCV modules found, read and written, each request judged by
// the module's own answer (msg/lncv's rule in the reply filter).
//
//   $ ferrovane-mon lncv /dev/ttyUSB0 discover 6312
//   module 6312/3
//   $ ferrovane-mon lncv /dev/ttyUSB0 read 6312 3 0 2 99
//   LNCV 0: 3
//   LNCV 2: 500
//   LNCV 99: refused by the module (no such LNCV)
//   $ ferrovane-mon lncv /dev/ttyUSB0 write 6312 3 2=77 15=1
//   LNCV 2 = 77: written
//   LNCV 15 = 1: refused by the module (read-only)
//   $ ferrovane-mon lncv /dev/ttyUSB0 start 6312 3
//   module 6312/3: session started
//   $ ferrovane-mon lncv /dev/ttyUSB0 read 6312 3 2 --keep-session
//   LNCV 2: 77
//   $ ferrovane-mon lncv /dev/ttyUSB0 end 6312 3
//   module 6312/3: session ended
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "msg/lncv.hpp"
#include "msg/text.hpp"
#include "tools/link_options.hpp"
#include "tools/module_ask.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/send_plan.hpp"
#include "tools/session.hpp"
#include "tools/state_report.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;
namespace lncv = ferrovane::msg::lncv;
using u16 = std::uint16_t;

enum class action { discover, read, write, start, end };

struct lncv_options {
    std::optional<std::string> port;
    std::vector<std::string> words; // the action and its arguments
    double wait_s = 1.0;            // discover: how long answers are gathered
    bool keep_session = false;      // read, write: no end of the session
    bool verify = false;            // write: each LNCV read back
    vrk_link_settings link;
};

constexpr double max_wait_s = 60;

constexpr cli::option<lncv_options> own[] = {
    {{"--wait", "-w", "S",
      "discover: how long the modules' answers are gathered, in seconds (0.1 to 60, "
      "default 1)",
      "", "S seconds"},
     [](lncv_options& o, std::string_view v) -> cli::outcome {
         const auto s = parse_seconds(v);
         if (!s || *s < 0.1 || *s > max_wait_s)
             return "--wait takes 0.1 to 60 seconds, not '" + msg::printable(v) + "'";
         o.wait_s = *s;
         return cli::ok();
     }},
    {{"--keep-session", "", "",
      "read, write: leave the module in its session at the end, for a following read or "
      "write, or another program; 'end' closes it"},
     cli::set_flag<lncv_options, &lncv_options::keep_session>},
    {{"--verify", "", "",
      "write: read each LNCV back after the module acknowledged the write, and compare"},
     cli::set_flag<lncv_options, &lncv_options::verify>},
};

const cli::table<lncv_options>& table() {
    static const auto t = cli::table<lncv_options>()
                              .add({"lncv", own})
                              .add(link_group, &lncv_options::link)
                              .add_help();
    return t;
}

// What the action asks, checked whole before the port is opened.
struct plan {
    action what = action::discover;
    u16 article = lncv::every;
    u16 address = 0;
    std::vector<std::pair<u16, u16>> lncvs; // read: numbers (second unused); write: n=value
};

std::optional<u16> number(std::string_view text, int max) {
    const auto v = con::parse_int(text);
    if (!v || *v < 0 || *v > max) return std::nullopt;
    return static_cast<u16>(*v);
}

constexpr int max_id = 65534; // all ones names every article or address

constexpr const char* actions = "discover, read, write, start or end";

std::optional<std::string> read_plan(const std::vector<std::string>& w, plan& p) {
    if (w.empty()) return std::string("no action given (") + actions + ")";
    const std::string& a = w[0];
    const auto id = [&](std::size_t i, const char* name, u16& into) -> std::optional<std::string> {
        if (i >= w.size()) return a + " needs " + name;
        const auto v = number(w[i], max_id);
        if (!v) return std::string(name) + " '" + msg::printable(w[i]) + "' is not 0 to 65534";
        into = *v;
        return std::nullopt;
    };
    if (a == "discover") {
        p.what = action::discover;
        if (w.size() < 2) return "discover needs ARTICLE (or all)";
        if (w.size() > 2) return "discover takes one ARTICLE";
        if (w[1] == "all") return std::nullopt;
        return id(1, "ARTICLE", p.article);
    }
    if (a == "start" || a == "end") {
        p.what = a == "start" ? action::start : action::end;
        if (auto bad = id(1, "ARTICLE", p.article)) return bad;
        if (auto bad = id(2, "ADDRESS", p.address)) return bad;
        if (w.size() > 3) return a + " takes ARTICLE ADDRESS only";
        return std::nullopt;
    }
    if (a != "read" && a != "write")
        return "unknown action '" + msg::printable(a) + "' (" + actions + ")";
    p.what = a == "read" ? action::read : action::write;
    if (auto bad = id(1, "ARTICLE", p.article)) return bad;
    if (auto bad = id(2, "ADDRESS", p.address)) return bad;
    if (w.size() < 4)
        return a + (p.what == action::read ? " needs LNCV..." : " needs LNCV=VALUE...");
    for (std::size_t i = 3; i < w.size(); ++i) {
        const std::string& arg = w[i];
        const std::size_t eq = arg.find('=');
        if (p.what == action::read) {
            const auto n = number(arg, 0xFFFF);
            if (!n) return "LNCV '" + msg::printable(arg) + "' is not 0 to 65535";
            p.lncvs.emplace_back(*n, 0);
            continue;
        }
        if (eq == std::string::npos) return "'" + msg::printable(arg) + "' is not LNCV=VALUE";
        const auto n = number(std::string_view(arg).substr(0, eq), 0xFFFF);
        const auto v = number(std::string_view(arg).substr(eq + 1), 0xFFFF);
        if (!n) return "LNCV in '" + msg::printable(arg) + "' is not 0 to 65535";
        if (!v) return "VALUE in '" + msg::printable(arg) + "' is not 0 to 65535";
        if (*n == 0 && *v == lncv::every)
            return "LNCV 0 is the module address: 0 to 65534, not 65535";
        p.lncvs.emplace_back(*n, *v);
    }
    return std::nullopt;
}

std::string module_name(u16 article, u16 address) {
    return std::to_string(article) + "/" + std::to_string(address);
}

// One request at a time through a context of its own, each judged as send judges it.
class lncv_run {
public:
    explicit lncv_run(port_session& s) : session_(s) { session_.hub().attach(ctx_); }
    ~lncv_run() { session_.hub().detach(ctx_); }
    lncv_run(const lncv_run&) = delete;
    lncv_run& operator=(const lncv_run&) = delete;

    struct answer {
        bool done = false;     // a reply that is the answer, not a refusal
        std::string text;      // the verdict as printed after the request's name
        bool silent = false;   // "no reply": the module is not there, or has stopped answering
        bool shared = false;   // modules that share the address answered, not all alike
        std::size_t heard = 0; // answers, those alike included
        std::optional<lncv::message> reply;
    };

    // Sends the request and waits for its answer (or, waits false, for its echo).
    answer ask(const lncv::frame& f, bool waits = true) {
        vrk_loconet_msg cmd;
        std::copy(f.begin(), f.end(), cmd.raw);
        cmd.len = static_cast<std::int32_t>(f.size());
        answer a;
        std::vector<vrk_loconet_msg> answers;
        try {
            answers = ask_module(ctx_, cmd, waits, settle_, &a.heard);
        } catch (const vrk_exception& e) {
            a.text = std::string(incomplete_verdict(e));
            a.silent = a.text == "no reply";
            // The port gone or a stop asked for ends the run; a missing answer does not.
            if (const auto cause = session_.driver().io_failure()) {
                session_.tell(cause->text());
                ended_ = true;
            }
            return a;
        }
        if (answers.empty()) {
            a.done = true;
            a.text = "confirmed";
            return a;
        }
        if (answers.size() > 1) {
            std::vector<std::string> said;
            for (const vrk_loconet_msg& m : answers)
                said.push_back(said_by(m));
            std::sort(said.begin(), said.end());
            a.text = "more than one module answered (";
            for (std::size_t i = 0; i < said.size(); ++i)
                a.text += (i ? "; " : "") + said[i];
            a.text += ")";
            a.shared = true;
            return a;
        }
        const vrk_loconet_msg& reply = answers.front();
        if (reply.failed) {
            a.text =
                "refused by the module (" + std::string(lncv::refusal_text(ack_code(reply))) + ")";
            return a;
        }
        a.done = true;
        a.reply = lncv::parse({reply.raw, static_cast<std::size_t>(reply.len)});
        return a;
    }

    // Sends the request, complete on its echo, and gathers for `wait` every answer its rule
    // accepts: the filter goes on queuing them for the request it sent last.
    std::vector<lncv::message> gather(const lncv::frame& f, std::chrono::milliseconds wait) {
        std::vector<lncv::message> found;
        vrk_loconet_msg cmd;
        std::copy(f.begin(), f.end(), cmd.raw);
        cmd.len = static_cast<std::int32_t>(f.size());
        ctx_.take_all();
        try {
            ctx_.send_raw(cmd, false);
        } catch (const vrk_exception& e) {
            session_.tell(std::string(incomplete_verdict(e)));
            if (const auto cause = session_.driver().io_failure()) session_.tell(cause->text());
            ended_ = true;
            return found;
        }
        pollfd stop{session_.signals().fd(), POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(wait.count())) > 0 && ended()) return found;
        for (const vrk_loconet_msg& m : ctx_.take_all())
            if (const auto r = lncv::parse({m.raw, static_cast<std::size_t>(m.len)}))
                found.push_back(*r);
        return found;
    }

    // How long each answer is watched past for another module's; a session that one module
    // alone answered needs none: a module outside a session answers nothing.
    void settle(std::chrono::milliseconds wait) { settle_ = wait; }

    bool ended() {
        if (!ended_ && session_.stop_requested()) {
            session_.tell("interrupted");
            ended_ = true;
        }
        return ended_;
    }

private:
    static std::uint8_t ack_code(const vrk_loconet_msg& m) {
        return m.raw[0] == OPC_LONG_ACK ? m.raw[2] : 0;
    }
    // What one module's answer says: a value, or its verdict on a write.
    static std::string said_by(const vrk_loconet_msg& m) {
        if (m.failed) return "refused (" + std::string(lncv::refusal_text(ack_code(m))) + ")";
        if (const auto r = lncv::parse({m.raw, static_cast<std::size_t>(m.len)}))
            return std::to_string(r->value);
        return "written";
    }

    port_session& session_;
    vrk_loconet_ctx ctx_{false};
    bool ended_ = false;
    std::chrono::milliseconds settle_ = another_answer;
};

bool print(const std::string& line) {
    std::cout << line << '\n';
    return static_cast<bool>(std::cout.flush());
}

int discover(port_session& s, lncv_run& run, const plan& p, double wait_s) {
    std::set<std::pair<u16, u16>> modules;
    const auto wait = std::chrono::milliseconds(static_cast<long>(wait_s * 1000));
    for (const lncv::message& r : run.gather(lncv::prog_on(p.article, lncv::every), wait))
        modules.emplace(r.article, r.value);
    // Every module that answered is in programming mode now: take them out of it, also when
    // the run was interrupted.
    if (!s.driver().io_failure()) run.ask(lncv::prog_off(p.article, lncv::every), false);
    if (run.ended()) return 1;
    for (const auto& [article, address] : modules)
        if (!print("module " + module_name(article, address))) {
            s.tell("cannot write the output");
            return 1;
        }
    if (modules.empty()) {
        s.tell(p.article == lncv::every
                   ? "no module answered"
                   : "no module of article " + std::to_string(p.article) + " answered");
        return 1;
    }
    return 0;
}

// A session of its own: started and left open, or ended, for the one module.
int session_step(port_session& s, lncv_run& run, const plan& p) {
    const bool start = p.what == action::start;
    const lncv_run::answer a = start ? run.ask(lncv::prog_on(p.article, p.address))
                                     : run.ask(lncv::prog_off(p.article, p.address), false);
    if (run.ended()) return 1;
    const std::string verdict = !a.done ? a.text : start ? "session started" : "session ended";
    if (!print("module " + module_name(p.article, p.address) + ": " + verdict)) {
        s.tell("cannot write the output");
        return 1;
    }
    return a.done ? 0 : 1;
}

// The start is sent with --keep-session too: a module answers every start for it, in a
// session or not, so it costs one answer and proves the module listens before any LNCV.
int program(port_session& s, lncv_run& run, const plan& p, const lncv_options& o) {
    const std::string name = module_name(p.article, p.address);
    const lncv_run::answer on = run.ask(lncv::prog_on(p.article, p.address));
    if (run.ended()) return 1;
    if (!on.done) {
        s.tell("module " + name + ": " + on.text + " to the start of programming");
        // Whoever answered is in programming now.
        if (on.shared && !s.driver().io_failure())
            run.ask(lncv::prog_off(p.article, p.address), false);
        return 1;
    }
    if (on.heard == 1) run.settle(std::chrono::milliseconds{0});
    bool all_good = true, output_ok = true;
    u16 address = p.address; // a write of LNCV 0 moves the module
    const auto head = [&](std::size_t i) {
        const auto [n, value] = p.lncvs[i];
        return "LNCV " + std::to_string(n) +
               (p.what == action::write ? " = " + std::to_string(value) : std::string()) + ": ";
    };
    bool shared = false; // modules alike in article and address answered unalike
    for (std::size_t i = 0; i < p.lncvs.size() && output_ok; ++i) {
        const auto [n, value] = p.lncvs[i];
        std::string line = head(i);
        bool silent = false;
        if (p.what == action::read) {
            const lncv_run::answer a = run.ask(lncv::read(p.article, address, n));
            line += a.done && a.reply ? std::to_string(a.reply->value) : a.text;
            all_good = all_good && a.done && a.reply;
            silent = a.silent;
            shared = shared || a.shared;
        } else {
            const lncv_run::answer a = run.ask(lncv::write(p.article, n, value));
            silent = a.silent;
            shared = a.shared;
            bool ok = a.done;
            if (a.done && n == 0) address = value;
            if (!a.done) {
                line += a.text;
            } else if (o.verify && !run.ended()) {
                // The acknowledgement says the module took the write, not what it kept.
                const lncv_run::answer back = run.ask(lncv::read(p.article, address, n));
                silent = back.silent;
                shared = back.shared;
                ok = back.done && back.reply && back.reply->value == value;
                if (back.shared)
                    line += "written, but more than one module answered the read back" +
                            back.text.substr(back.text.find(" ("));
                else if (!back.done || !back.reply)
                    line += "written, but the read back got " + back.text;
                else if (!ok)
                    line += "written, but it reads back " + std::to_string(back.reply->value);
                else
                    line += "verified";
            } else {
                line += "written";
            }
            all_good = all_good && ok;
        }
        if (run.ended()) break;
        output_ok = print(line);
        // A module that gave no reply will not answer the next request either: the rest
        // are not tried rather than each waiting out its own time-out. Nor is a write that
        // would go to more than one module.
        const bool more_writes = shared && p.what == action::write;
        if ((silent || more_writes) && output_ok && i + 1 < p.lncvs.size()) {
            const std::size_t left = p.lncvs.size() - i - 1;
            const std::string why =
                silent ? "module " + name + " did not answer" : "more than one module is " + name;
            for (std::size_t k = i + 1; k < p.lncvs.size() && output_ok; ++k)
                output_ok = print(head(k) + "not tried (" + why + ")");
            s.tell(why + ": " + std::to_string(left) + (left == 1 ? " more LNCV" : " more LNCVs") +
                   " not tried");
            break;
        }
    }
    if (shared)
        s.tell("more than one module is " + name +
               ": give each its own address (LNCV 0) while the others are off the bus");
    // Ends the session even after a failure or a stop, unless the port is gone or the user
    // keeps it for what follows.
    if (!o.keep_session && !s.driver().io_failure())
        run.ask(lncv::prog_off(p.article, address), false);
    if (!output_ok) {
        s.tell("cannot write the output");
        return 1;
    }
    return all_good && !run.ended() ? 0 : 1;
}

int run_lncv(mon_args args) {
    lncv_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        opts.words.emplace_back(a);
        return cli::ok();
    };
    const std::string_view head =
        "Usage: ferrovane-mon lncv PORT discover ARTICLE|all [--wait S]\n"
        "       ferrovane-mon lncv PORT read ARTICLE ADDRESS LNCV... [--keep-session]\n"
        "       ferrovane-mon lncv PORT write ARTICLE ADDRESS LNCV=VALUE... [--verify] "
        "[--keep-session]\n"
        "       ferrovane-mon lncv PORT start ARTICLE ADDRESS\n"
        "       ferrovane-mon lncv PORT end ARTICLE ADDRESS\n"
        "Programs Uhlenbrock LNCV modules, named by article number and module address (the\n"
        "address is LNCV 0). discover opens programming for every module of ARTICLE (all:\n"
        "of every article), prints 'module ARTICLE/ADDRESS' for each that answers within\n"
        "--wait, and closes it again. read and write open a session for the one module, print\n"
        "a line per LNCV ('LNCV 2: 500', 'LNCV 2 = 77: written', or why not: 'refused by the\n"
        "module (read-only)', 'no reply') and close the session, unless --keep-session\n"
        "leaves it open. write --verify reads each LNCV back once the module acknowledged it:\n"
        "'verified', or 'written, but it reads back N'. start opens a session and leaves the\n"
        "module in it ('module ARTICLE/ADDRESS: session started', or 'no reply'); end closes\n"
        "it ('session ended', or 'not confirmed' when its message was not seen on the bus).\n"
        "A module answers within 5 s or not at all: one that does not answer the start costs\n"
        "those 5 s, one that stops answering is asked nothing more (the LNCVs left say 'not\n"
        "tried'). Modules sharing article and address all answer; where they differ, the\n"
        "line says 'more than one module answered' with what each said. A write of LNCV 0\n"
        "gives the module its new address. On SIM, one module answers: article 6312 at\n"
        "address 1, LNCVs 0 to 15, of which 15 is read-only (holding 100).\n";
    const std::string_view tail =
        "\nExit status: 0 when every request was answered as asked (discover: a module\n"
        "answered), 1 when one was refused or unanswered, the port cannot be opened or fails,\n"
        "or the run was interrupted, 2 on a bad argument (nothing is sent then).\n";
    if (auto status = parse_args("lncv", table(), args, opts, operand, {head, tail}))
        return *status;
    if (!opts.port) return usage_error("lncv", "no PORT given");
    plan p;
    if (auto bad = read_plan(opts.words, p)) return usage_error("lncv", *bad);
    if (opts.keep_session && p.what != action::read && p.what != action::write)
        return usage_error("lncv", "--keep-session is for read and write");
    if (opts.verify && p.what != action::write) return usage_error("lncv", "--verify is for write");

    // SIM carries one module of the default kind, for trying the commands out; nothing else
    // on SIM is changed by it.
    sim::options on_sim;
    on_sim.lncv_modules.emplace_back();
    port_session session({"ferrovane-mon lncv", opts.link, on_sim});
    if (!session.ready() || !session.connect(*opts.port)) return 1;
    lncv_run run(session);
    switch (p.what) {
    case action::discover:
        return discover(session, run, p, opts.wait_s);
    case action::start:
    case action::end:
        return session_step(session, run, p);
    case action::read:
    case action::write:
        break;
    }
    return program(session, run, p, opts);
}

} // namespace

const subcommand lncv_command{"lncv",
                              "PORT ACTION [ARGS]",
                              "find, read and write Uhlenbrock LNCV modules",
                              operands::port,
                              run_lncv,
                              [] { return table().list(); }};

} // namespace ferrovane::tools
