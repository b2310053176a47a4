// ferrovane-sim in a process of its own, as a user runs it beside a client, and
// ferrovane-mon send run against it.
#pragma once

#include "tests/tools/program_runner.hpp"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrovane::test {

inline const std::filesystem::path bin_dir = std::filesystem::path(FERROVANE_BINARY_DIR) / "bin";

// Unpaced, with no processing delay; stopped with SIGTERM at the end as a user stops it.
class sim_process : public running_program {
public:
    explicit sim_process(std::vector<std::string> options)
        : running_program(bin_dir / "ferrovane-sim", fast(std::move(options))) {
        // The program prints the port to open once it serves it.
        if (wait_lines(1)) port_ = lines()[0];
    }
    ~sim_process() { stop(SIGTERM); }
    const std::string& port() const { return port_; }

private:
    static std::vector<std::string> fast(std::vector<std::string> options) {
        options.insert(options.begin(), {"--unpaced", "--delay", "0"});
        return options;
    }
    std::string port_;
};

inline program_result send(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"send"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(bin_dir / "ferrovane-mon", all);
}

} // namespace ferrovane::test
