// A node of the simulated bus beside the command station (an SV or LNCV module): it hears
// every valid message on the wire, as the station does, and puts its answers through
// station_io::put as party::node. The bus hears a device's answers too, so devices must
// ignore replies, their own among them.
#pragma once

#include "sim/simulator.hpp"

#include <cstdint>
#include <span>

namespace ferrovane::sim {

class bus_device {
public:
    virtual ~bus_device() = default;
    // A message with a correct checksum, whatever its opcode (the driver's decoding knows
    // no OPC_PEER_XFER); its last byte ended at `heard`, and answers go out no earlier than
    // `reply_at`.
    virtual void hear(std::span<const std::uint8_t> bytes, sim_time heard, sim_time reply_at) = 0;
};

} // namespace ferrovane::sim
