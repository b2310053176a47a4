// The subcommands of ferrovane-mon. Each is one row in the table of mon_main.cpp and one
// function in a file of its own (mon_<name>.cpp), which parses its own arguments, writes
// to the standard streams and returns the exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrovane::tools {

// The arguments after the subcommand's name.
using mon_args = std::span<const std::string_view>;

// Tells what is wrong with a subcommand's arguments and where its usage is, on standard
// error; returns 2, the exit status of a bad argument.
//   usage_error("send", "no PORT given") prints
//   "ferrovane-mon send: no PORT given; 'ferrovane-mon send --help' shows the usage"
int usage_error(std::string_view subcommand, std::string_view what);

// The last cases of an argument loop that takes one PORT: an unknown option, a second port,
// or the port itself. The error text, or nothing when `arg` was taken as the port.
std::optional<std::string> take_port(std::string_view arg, std::optional<std::string>& port);

int mon_decode(mon_args args);
int mon_send(mon_args args);
int mon_live(mon_args args);
int mon_serve(mon_args args);

} // namespace ferrovane::tools
