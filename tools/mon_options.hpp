// The options that choose how ferrovane-mon live and decode show messages, parsed in one
// place so that both take them alike.
#pragma once

#include "msg/text.hpp"
#include "tools/monitor_view.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ferrovane::tools {

struct view_settings {
    view_options view;
    message_filter filter;
};

// Their part of a command's --help.
extern const std::string_view view_options_help;

// Takes args[i] (and, for --only and --not, the value after it) when it is one of these
// options: returns true and advances i past a value it took. On a bad value returns false
// with `error` set; for an argument that is none of these, false with `error` empty.
bool parse_view_option(std::span<const std::string_view> args, std::size_t& i, view_settings& s,
                       std::string& error);

// The argument as it can safely appear in a message: control and non-ASCII bytes escaped,
// and a runaway argument cut short.
using msg::printable;

} // namespace ferrovane::tools
