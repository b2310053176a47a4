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
#include "msg/lncv.hpp"
#include "msg/text.hpp"
#include "tools/link_options.hpp"
#include "tools/module_jobs.hpp"
#include "tools/module_session.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/send_plan.hpp"
#include "tools/session.hpp"
#include "tools/state_report.hpp"

#include <chrono>
#include <iostream>
#include <optional>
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
    // Verdicts go to standard output; what went wrong with the run as a whole, to standard
    // error.
    module_session job(session, [&session](const std::string& text, line kind) {
        if (kind == line::trouble || kind == line::tally)
            session.tell(text);
        else
            std::cout << text << '\n' << std::flush;
    });
    job_outcome done = job_outcome::failed;
    switch (p.what) {
    case action::discover:
        done = lncv_discover(job.link(), p.article,
                             std::chrono::milliseconds(static_cast<long>(opts.wait_s * 1000)));
        break;
    case action::start:
    case action::end:
        done = lncv_session(job.link(), p.article, p.address, p.what == action::start);
        break;
    case action::read:
    case action::write:
        done = lncv_program(job.link(), {p.article, p.address, p.what == action::write, opts.verify,
                                         opts.keep_session, p.lncvs});
        break;
    }
    if (!std::cout) {
        session.tell("cannot write the output");
        return 1;
    }
    return done == job_outcome::good ? 0 : 1;
}

} // namespace

const subcommand lncv_command{"lncv",
                              "PORT ACTION [ARGS]",
                              "find, read and write Uhlenbrock LNCV modules",
                              operands::port,
                              run_lncv,
                              [] { return table().list(); }};

} // namespace ferrovane::tools
