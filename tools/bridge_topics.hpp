// The bridge's retained state topics: what the bus state says of each sensor, switch, loco
// slot and the track power, published again only when its payload changes.
//
//   sensor/321 = 1            occupied (0 free); numbered from 1 as layout programs count
//   switch/12  = closed       or thrown: the last report, or the last request if it is newer
//   power      = on           off, idle, emergency_stop
//   slot/4     = {"slot":4,"status":"in_use","address":3,"speed":0,"steps":128,
//                 "direction":"forward","functions":1}
#pragma once

#include "msg/bus_state.hpp"
#include "msg/full_decode.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrovane::tools {

struct topic_value {
    std::string topic; // below the prefix: "sensor/321"
    std::string payload;
};

class state_topics {
public:
    state_topics();

    // After `state` applied the message `d` describes: the topics whose payload it changed.
    void changes(const msg::bus_state& state, const msg::full_description& d,
                 std::vector<topic_value>& out);
    // Every topic known, for a broker that may have lost them (a new connection).
    void all(const msg::bus_state& state, std::vector<topic_value>& out) const;

private:
    void sensor(const msg::bus_state& state, int n, std::vector<topic_value>& out);
    void switch_at(const msg::bus_state& state, int n, std::vector<topic_value>& out);

    std::string power_;
    // What a slot's payload says, compared before the payload is written.
    struct slot_key {
        bool known = false, in_use = false, forward = true;
        msg::slot_status status = msg::slot_status::free;
        int address = 0, speed = 0, steps = 0;
        std::uint32_t functions = 0;
        bool image = false, speed_known = false, steps_known = false, direction_known = false;
        bool operator==(const slot_key&) const = default;
    };
    std::array<slot_key, 120> slots_{};  // loco slots 1..119
    std::vector<std::int8_t> sensors_;   // -1 unknown, 0, 1
    std::vector<std::uint8_t> switches_; // 0 unknown, 1 closed, 2 thrown
    int last_switch_ = 0; // the switch last named: a later acknowledge may tell of it
};

} // namespace ferrovane::tools
