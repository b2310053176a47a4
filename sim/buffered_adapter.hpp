// The PC side of a buffered interface (LocoBuffer kind, PR3/PR4 kind) on the simulated bus:
// it takes the client's whole messages, puts them on the wire when the line is free, and
// hands each back in one piece only after it crossed the wire, behind whatever other nodes
// sent first. The PR3 kind also takes the mode message itself: interface mode answers it
// and goes on as before; programmer mode gives no echo and sends nothing.
#pragma once

#include "sim/bus_log.hpp"
#include "sim/simulator.hpp"
#include "sim/wire.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferrovane::sim {

class buffered_adapter {
public:
    buffered_adapter(const options& opts, wire& w, bus_log& log);

    // Whether the client has a buffered interface at all (else the plain byte echo).
    bool active() const noexcept { return kind_ != adapter_kind::plain; }

    // A message (or stray bytes) the client wrote at `now`, after the echo faults: onto the
    // wire with its echo to follow, answered by the interface itself, or dropped.
    void take(wire_message m, bool framed, sim_time now);

private:
    enum class route {
        wire,    // onto the wire; its echo follows when it has crossed
        answer,  // the interface's own: answered with its echo, nothing on the wire
        swallow, // taken and dropped: no echo
    };
    route route_of(std::span<const std::uint8_t> bytes, bool whole, sim_time now);
    void echo(const wire_message& m, sim_time end);
    void hand_over(const std::vector<std::uint8_t>& bytes, const std::string& note, sim_time when);
    void note(sim_time at, std::string text);

    wire& wire_;
    bus_log& log_;
    adapter_kind kind_;
    sim_time delay_;     // its own, from taking a message to putting it on the wire
    sim_time host_byte_; // one byte to the PC at the host rate
    bool programmer_mode_ = false;
    int in_flight_ = 0;
    std::vector<std::uint8_t> last_; // the message whose echo is due
};

} // namespace ferrovane::sim
