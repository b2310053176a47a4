// The subcommands of ferrovane-mon. Each is a file of its own (mon_<name>.cpp) that defines
// its row (a `subcommand`: name, summary, option table, run) and one line in the list of
// mon_commands.cpp; ferrovane-mon's --help, dispatch, completion and man page follow from the
// rows. A subcommand parses its arguments with its table, writes to the standard streams and
// returns the exit status.
#pragma once

#include "drv/console_commands.hpp"
#include "msg/text.hpp"
#include "tools/cli.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::tools {

// The arguments after the subcommand's name.
using mon_args = std::span<const std::string_view>;

// What the subcommand's operands are, for completion.
enum class operands {
    none,
    port,     // one PORT
    file,     // one FILE
    commands, // PORT, then send's commands and their arguments
};

struct subcommand {
    std::string_view name;      // "live"
    std::string_view arguments; // "PORT [-t] [-x]", for ferrovane-mon --help
    std::string_view summary;   // "print every message on the bus as it arrives"
    operands takes;
    int (*run)(mon_args);
    std::vector<cli::listed> (*options)(); // its table, as --help lists it
};

// Every subcommand, in the order --help lists them.
std::span<const subcommand* const> subcommands();

// Tells what is wrong with a subcommand's arguments and where its usage is, on standard
// error; returns 2, the exit status of a bad argument.
//   usage_error("send", "no PORT given") prints
//   "ferrovane-mon send: no PORT given; 'ferrovane-mon send --help' shows the usage"
int usage_error(std::string_view subcommand, std::string_view what);

// The operand of a subcommand that takes one PORT: the error text of a second one.
cli::outcome take_port(std::string_view arg, std::optional<std::string>& port);

// A subcommand's --help: `head` (usage and description), its options, `tail`.
struct help_text {
    std::string_view head;
    std::string_view tail;
};

// What a subcommand's parse ended with: the exit status once --help is printed (0) or a
// usage error told (2); nothing when it is to run.
std::optional<int> parse_end(std::string_view subcommand, const cli::scan_end& end,
                             std::span<const cli::listed> options, help_text help);

// Parses args with the table into opts, each operand handed to `operand`.
template <class Opts>
std::optional<int>
parse_args(std::string_view subcommand, const cli::table<Opts>& table, mon_args args, Opts& opts,
           const std::function<cli::outcome(std::string_view)>& operand, help_text help) {
    return parse_end(subcommand, table.parse(args, opts, operand), table.list(), help);
}

// --mode paged|direct|..., into the options' `mode`, for the subcommands that program CVs.
template <class Opts>
cli::outcome set_prog_mode(Opts& o, std::string_view v) {
    const auto m = console::find_prog_mode(v);
    if (!m)
        return "--mode takes " + console::prog_mode_names() + ", not '" + msg::printable(v) + "'";
    o.mode = *m;
    return cli::ok();
}

// --loco ADDRESS, the loco on the main for the modes there, into the options' `ops_loco`.
template <class Opts>
cli::outcome set_ops_loco(Opts& o, std::string_view v) {
    const console::field_info& f = console::info(console::field::ops_loco);
    const auto n = console::parse_int(v);
    if (!n || *n < f.min || *n > f.message_max)
        return "--loco takes a loco address " + std::to_string(f.min) + ".." +
               std::to_string(f.message_max) + ", not '" + msg::printable(v) + "'";
    o.ops_loco = *n;
    return cli::ok();
}

// The --mode and --loco given agree: a mode on the main needs the loco, and only such a mode
// takes one. The error text otherwise.
template <class Opts>
std::optional<std::string> check_prog_mode(const Opts& o) {
    const bool on_main = console::info(o.mode).on_main;
    if (on_main && o.ops_loco == 0)
        return "--mode " + std::string(console::info(o.mode).name) +
               " needs --loco ADDRESS, the loco on the main";
    if (!on_main && o.ops_loco != 0)
        return "--loco is for the modes on the main (--mode ops or ops-feedback)";
    return std::nullopt;
}

extern const subcommand decode_command;
extern const subcommand send_command;
extern const subcommand live_command;
extern const subcommand serve_command;
extern const subcommand ports_command;
extern const subcommand state_command;
extern const subcommand bridge_command;
extern const subcommand cv_dump_command;
extern const subcommand cv_load_command;
extern const subcommand cv_bit_command;
extern const subcommand sv_command;
extern const subcommand lncv_command;

} // namespace ferrovane::tools
