// The options that choose how ferrovane-mon live and decode show messages, declared in one
// place so that both take them alike.
#pragma once

#include "msg/text.hpp"
#include "tools/cli.hpp"
#include "tools/monitor_view.hpp"

namespace ferrovane::tools {

struct view_settings {
    view_options view;
    message_filter filter;
};

// -t, -x, --full, --dropped, --json, --only and --not.
extern const cli::group<view_settings> view_group;

// The argument as it can safely appear in a message: control and non-ASCII bytes escaped,
// and a runaway argument cut short.
using msg::printable;

} // namespace ferrovane::tools
