// The options that choose a port's adapter kind and line (--adapter, --baud,
// --no-flow-control), declared in one place for every program that takes a port, and what
// they mean for the simulated bus behind SIM.
#pragma once

#include "drv/vrk_link.hpp"
#include "sim/simulator.hpp"
#include "tools/cli.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ferrovane::tools {

extern const cli::group<vrk_link_settings> link_group;

// For a program that parses its own arguments: takes args[i] (and the value after it, or
// after '=') when it is one of these options: returns true and advances i past a value it
// took. On a bad value returns false with `error` set; for an argument that is none of
// these, false with `error` empty.
bool parse_link_option(std::span<const std::string_view> args, std::size_t& i, vrk_link_settings& s,
                       std::string& error);

// The checks behind the options, for values from elsewhere (the settings file).
bool parse_adapter_kind(std::string_view text, std::string& kind, std::string& error);
bool parse_baud(std::string_view text, std::uint32_t& baud, std::string& error);

// SIM answers as the chosen kind does: a plain adapter for auto and ms100.
void apply_link_settings(const vrk_link_settings& s, sim::options& o);
sim::adapter_kind sim_adapter_of(std::string_view kind);

} // namespace ferrovane::tools
