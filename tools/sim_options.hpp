// ferrovane-sim's options, declared once: its arguments are parsed, its --help printed and
// its man page's option list written from this table.
#pragma once

#include "sim/replay.hpp"
#include "sim/simulator.hpp"
#include "tools/cli.hpp"

#include <string>
#include <vector>

namespace ferrovane::tools {

struct sim_settings {
    sim::options bus;
    std::vector<sim::fault_rule> faults;
    std::string link_path;
    sim::prog_track track = sim::prog_track::decoder;
    sim::replay_options replay;
    bool replay_tuned = false; // --speed or --loop given
    int verbose = 0;
    bool list_faults = false;
    bool version = false;
};

const cli::table<sim_settings>& sim_table();

} // namespace ferrovane::tools
