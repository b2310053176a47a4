// The console program: its command line, the toolkit, and the main dialog run modally.
#pragma once

#include "drv/vrk_link.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

class QDialog;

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

// Shows the dialog and returns when it has ended. The program waits on it alone, as on a
// modal dialog, but the windows it opens (bus monitor, state, programmer) are windows of
// their own and take the user's clicks and keys beside it, which a modal run would refuse
// them.
void run_dialog(QDialog& dlg);

} // namespace ferrovane::app
