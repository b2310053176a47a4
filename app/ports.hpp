// The choices of the port box: the ports a user may name, as ferrovane-mon ports lists them.
#pragma once

#include "tools/port_choices.hpp"

namespace ferrovane::app {

using tools::port_choices;
using tools::port_of_choice;

} // namespace ferrovane::app
