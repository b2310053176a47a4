#include "tools/bridge_topics.hpp"

#include <string_view>

namespace ferrovane::tools {
namespace {

constexpr int last_loco_slot = 119;

constexpr std::size_t ix(int n) {
    return static_cast<std::size_t>(n);
}

std::string power_payload(const msg::bus_state& s) {
    const msg::track_power p = s.power().power;
    return p == msg::track_power::unknown ? std::string() : std::string(msg::track_power_word(p));
}

std::string slot_payload(const msg::bus_state& s, int n) {
    const msg::slot_state& sl = s.slot(n);
    if (!sl.known) return {};
    std::string out = "{\"slot\":" + std::to_string(n) + ",\"status\":\"";
    out += sl.in_use() ? std::string_view("in_use") : msg::slot_status_word(sl.status);
    // What no message has said yet is null, as in ferrovane-mon state --json.
    const auto number = [](bool known, int v) { return known ? std::to_string(v) : "null"; };
    out += "\",\"address\":" + number(sl.image, sl.address);
    out += ",\"speed\":" + number(sl.speed_known, sl.speed);
    out += ",\"steps\":" + number(sl.steps_known, sl.steps);
    out += !sl.direction_known ? ",\"direction\":null"
           : sl.forward        ? ",\"direction\":\"forward\""
                               : ",\"direction\":\"reverse\"";
    out += ",\"functions\":" + std::to_string(sl.functions) + "}";
    return out;
}

// 1 closed, 2 thrown, 0 unknown: the newer of the last report and the last request.
std::uint8_t switch_code(const msg::switch_state& w) {
    if (!w.known) return 0;
    const bool reported =
        w.reported == msg::switch_position::closed || w.reported == msg::switch_position::thrown;
    if (reported && (!w.requested || w.report_time >= w.request_time))
        return w.reported == msg::switch_position::closed ? 1 : 2;
    if (w.requested) return w.request_closed ? 1 : 2;
    return 0;
}

std::string_view switch_word(std::uint8_t code) {
    return code == 1 ? "closed" : "thrown";
}

} // namespace

state_topics::state_topics()
    : sensors_(msg::bus_state::max_sensor + 1, -1), switches_(msg::bus_state::max_switch + 1, 0) {}

void state_topics::sensor(const msg::bus_state& state, int n, std::vector<topic_value>& out) {
    if (n < 1 || n > msg::bus_state::max_sensor) return;
    const msg::sensor_state& s = state.sensor(n);
    const std::int8_t now = s.known ? (s.high ? 1 : 0) : -1;
    if (now < 0 || now == sensors_[ix(n)]) return;
    sensors_[ix(n)] = now;
    out.push_back({"sensor/" + std::to_string(n), now ? "1" : "0"});
}

void state_topics::switch_at(const msg::bus_state& state, int n, std::vector<topic_value>& out) {
    if (n < 1 || n > msg::bus_state::max_switch) return;
    const std::uint8_t now = switch_code(state.switch_at(n));
    if (now == 0 || now == switches_[ix(n)]) return;
    switches_[ix(n)] = now;
    out.push_back({"switch/" + std::to_string(n), std::string(switch_word(now))});
}

void state_topics::changes(const msg::bus_state& state, const msg::full_description& d,
                           std::vector<topic_value>& out) {
    if (const auto n = d.number(msg::fkey::sensor)) sensor(state, static_cast<int>(*n), out);
    if (const auto n = d.number(msg::fkey::switch_)) last_switch_ = static_cast<int>(*n);
    switch_at(state, last_switch_, out);
    if (std::string p = power_payload(state); !p.empty() && p != power_) {
        power_ = p;
        out.push_back({"power", std::move(p)});
    }
    // Slots change by number, by move and link, and all at once when the station clears them.
    for (int n = 1; n <= last_loco_slot; ++n) {
        const msg::slot_state& sl = state.slot(n);
        const slot_key key{sl.known,   sl.in_use(),    sl.forward,     sl.status,
                           sl.address, sl.speed,       sl.steps,       sl.functions,
                           sl.image,   sl.speed_known, sl.steps_known, sl.direction_known};
        if (key == slots_[ix(n)]) continue;
        slots_[ix(n)] = key;
        // A slot forgotten reads as an empty payload, which clears its retained topic.
        out.push_back({"slot/" + std::to_string(n), slot_payload(state, n)});
    }
}

void state_topics::all(const msg::bus_state& state, std::vector<topic_value>& out) const {
    if (!power_.empty()) out.push_back({"power", power_});
    for (int n = 1; n <= last_loco_slot; ++n)
        if (slots_[ix(n)].known)
            out.push_back({"slot/" + std::to_string(n), slot_payload(state, n)});
    for (int n = 1; n <= msg::bus_state::max_sensor; ++n)
        if (sensors_[ix(n)] >= 0)
            out.push_back({"sensor/" + std::to_string(n), sensors_[ix(n)] ? "1" : "0"});
    for (int n = 1; n <= msg::bus_state::max_switch; ++n)
        if (switches_[ix(n)])
            out.push_back(
                {"switch/" + std::to_string(n), std::string(switch_word(switches_[ix(n)]))});
}

} // namespace ferrovane::tools
