// Where in the bus each fault acts; shared by the parser and the bus.
#pragma once

#include "sim/simulator.hpp"

namespace ferrovane::sim {

enum class fault_stage : std::uint8_t {
    echo,    // a message the client wrote, before it goes on the wire
    request, // a message the station heard, before it reacts
    traffic, // a station or node message, before it goes on the wire
};

fault_stage stage_of(fault kind);

} // namespace ferrovane::sim
