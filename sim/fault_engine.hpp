// The faults the bus applies, as edits of what crosses the wire: echo faults on the
// client's messages, traffic faults on the station's and other nodes', request faults on
// what the station does with what it heard. Each rule draws from its own seeded stream, so
// its choices depend only on the messages it sees, not on how the client's bytes happened
// to arrive.
#pragma once

#include "msg/loconet_msg.hpp"
#include "sim/bus_log.hpp"
#include "sim/station.hpp"
#include "sim/wire.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace ferrovane::sim {

class fault_engine {
public:
    fault_engine(std::uint64_t seed, wire& w, bus_log& log);

    void add(const fault_rule& rule);
    void clear() { rules_.clear(); }

    // What becomes of a message the client wrote.
    struct echo_verdict {
        bool goes = true;                        // false: it never reaches the wire
        bool vanish = false;                     // the port vanishes instead
        std::chrono::milliseconds back_after{0}; // and a new one appears then (0: never)
    };
    echo_verdict echo(wire_message& m, sim_time now);

    // Edits a station or node message before it queues (the wire's filter).
    void traffic(wire_message& m);

    // What the station does with a request it heard.
    struct request_verdict {
        bool ignored = false;
        request_faults station;
        sim_time extra{0};       // the answer this much late
        bool busy_first = false; // with OPC_BUSY first
    };
    request_verdict request(const vrk_loconet_msg& m, sim_time end);

private:
    struct rule_state {
        fault_rule rule;
        std::mt19937_64 rng;
        int seen = 0;
        int applied = 0;

        std::uint64_t pick(std::uint64_t n) { return rng() % n; }
        bool fires();
    };

    void event(sim_time at, std::string text);

    const std::uint64_t seed_;
    wire& wire_;
    bus_log& log_;
    std::vector<rule_state> rules_;
};

} // namespace ferrovane::sim
