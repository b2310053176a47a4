// The bus state as ferrovane-mon prints it: tables as text, or one JSON object with the
// message JSON's field names. Times in the model are milliseconds since the Unix epoch (what
// live and recordings stamp); a model fed without times (a raw capture) has 0 and prints none.
//
//   Track power: on (track byte 07) since 12:02:07.315Z, by OPC_GPON
//   Slots in use: 1 of 119
//     slot address status  speed steps direction functions throttle consist changed       by
//        4       3 in_use     32   128 reverse   F0 F5     369               12:02:08.001Z
//        OPC_LOCO_SPD
//
//   {"power":{"state":"on",...},"slots":[{"slot":4,"address":3,"status":"in_use",...}],...}
#pragma once

#include "msg/bus_state.hpp"
#include "tools/monitor_view.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ferrovane::tools {

struct state_report_options {
    bool all_slots = false; // free slots too, not only those in use
};

void write_state_text(std::ostream& out, const msg::bus_state& s, msg::state_time now,
                      const state_report_options& o = {});
std::string state_json(const msg::bus_state& s, msg::state_time now,
                       const state_report_options& o = {});

// The model's time of a wall-clock time, and back.
msg::state_time state_time_of(wall_time t);
wall_time wall_time_of(msg::state_time t);

// A moment of a recording: a wall-clock time, or a time after its first message.
struct state_moment {
    std::optional<wall_time> at;
    std::optional<std::chrono::milliseconds> after_first;
    bool given() const { return at || after_first; }
};

// A number of seconds, decimals allowed, 0 to 10^7; nothing for other text.
std::optional<double> parse_seconds(std::string_view text);

// "2024-05-01T12:02:07.315Z" or "+SECONDS" (decimals allowed); nothing for other text.
std::optional<state_moment> parse_state_moment(std::string_view text);

// Feeds every message a capture holds to a model, up to a moment when one is given: the first
// message after it ends the feeding, so the model holds the state at that moment.
class state_sink : public monitor_sink {
public:
    explicit state_sink(msg::bus_state& s, state_moment until = {}) : state_(s), until_(until) {}

    void message(std::span<const std::uint8_t> bytes, const event_info& info) override;
    void refused(refusal, std::span<const std::uint8_t>, const event_info&) override {}

    // The time of the first message fed, if it had one, and whether the moment was passed.
    std::optional<wall_time> first() const { return first_; }
    bool passed() const { return passed_; }

private:
    msg::bus_state& state_;
    state_moment until_;
    std::optional<wall_time> first_;
    bool passed_ = false;
};

} // namespace ferrovane::tools
