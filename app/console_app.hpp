// The console program: its command line, the toolkit, and the main dialog run modally.
#pragma once

#include "drv/vrk_link.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrovane::app {

class CTestApp {
public:
    // Runs the program; the result is its exit status.
    int run(int argc, char** argv);
};

// ferrovane [--port NAME] [--open FILE] [--help] [--version]
struct app_args {
    bool help = false;
    bool version = false;
    std::string_view port;
    std::string_view open;                 // a recording for a bus monitor window of its own
    std::string_view error;                // the argument that could not be understood
    std::string error_text;                // why, when a known option had a bad value
    std::optional<vrk_link_settings> link; // --adapter, --baud, --no-flow-control
};
app_args parse_args(std::span<char* const> args);

} // namespace ferrovane::app
