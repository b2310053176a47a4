// The PC side of a buffered interface (LocoBuffer kind, PR3/PR4 kind) on the simulated bus:
// it takes the client's whole messages, the bus puts them on the wire when the line is free,
// and the client gets each back in one piece only after it crossed the wire, behind whatever
// other nodes sent first. The PR3 kind also takes the mode message itself: interface mode
// answers it and goes on as before; programmer mode gives no echo and sends nothing.
#pragma once

#include "sim/simulator.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ferrovane::sim {

class buffered_adapter {
public:
    explicit buffered_adapter(const options& opts);

    // Whether the client has a buffered interface at all (else the plain byte echo).
    bool active() const noexcept { return kind_ != adapter_kind::plain; }

    enum class route {
        wire,    // onto the wire; its echo follows when it has crossed
        answer,  // the interface's own: answered with its echo, nothing on the wire
        swallow, // taken and dropped: no echo
    };
    // A message (or stray bytes) the client wrote at `now`; says where it goes and tells
    // `note` what the interface made of it, one line each.
    route take(std::span<const std::uint8_t> bytes, bool valid,
               const std::function<void(std::string)>& note);
    // The interface's own time from taking a message to putting it on the wire.
    sim_time own_delay() const noexcept { return delay_; }
    // When the client has the whole echo of a `len`-byte message that left the wire at
    // `end`: its transfer at the host rate.
    sim_time echo_at(std::size_t len, sim_time end) const;
    // The echo reached the client: the next message is no longer early.
    void echoed() noexcept;

private:
    adapter_kind kind_;
    sim_time delay_;
    sim_time host_byte_;
    bool programmer_mode_ = false;
    int in_flight_ = 0;
    std::vector<std::uint8_t> last_; // the message whose echo is due
};

} // namespace ferrovane::sim
