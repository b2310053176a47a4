// The console program: its command line, the toolkit, and the main dialog run modally.
#pragma once

#include <span>
#include <string_view>

namespace ferrovane::app {

class CTestApp {
public:
    // Runs the program; the result is its exit status.
    int run(int argc, char** argv);
};

// ferrovane [--port NAME] [--help] [--version]
struct app_args {
    bool help = false;
    bool version = false;
    std::string_view port;
    std::string_view error; // the argument that could not be understood
};
app_args parse_args(std::span<char* const> args);

} // namespace ferrovane::app
