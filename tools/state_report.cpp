#include "tools/state_report.hpp"

#include "msg/full_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace ferrovane::tools {
namespace {

using msg::bus_state;
using msg::state_time;
using json = nlohmann::ordered_json;

std::string time_text(state_time t) {
    return t == 0 ? std::string("-") : utc_stamp(wall_time_of(t));
}

json time_json(state_time t) {
    return t == 0 ? json(nullptr) : json(utc_stamp(wall_time_of(t)));
}

std::string opcode_text(std::uint8_t opc) {
    if (opc == 0) return "-";
    if (const char* name = msg::full_opcode_name(opc)) return name;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", unsigned{opc});
    return hex;
}

std::string hex2(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::vector<int> functions_on(const msg::slot_state& s) {
    std::vector<int> on;
    for (int f = 0; f <= 28; ++f)
        if (s.function(f)) on.push_back(f);
    return on;
}

std::string functions_text(const msg::slot_state& s) {
    std::string t;
    for (const int f : functions_on(s))
        t += (t.empty() ? "F" : " F") + std::to_string(f);
    return t.empty() ? "-" : t;
}

std::string clock_text(const msg::clock_state& c, state_time now) {
    const long m = c.minutes_at(now);
    char b[64];
    std::snprintf(b, sizeof b, "%02ld:%02ld day %ld", m / 60 % 24, m % 60, m / 1440);
    return b;
}

// Rows of cells printed in columns as wide as their widest cell; numbers right-aligned.
class table {
public:
    explicit table(std::vector<std::string> head) { rows_.push_back(std::move(head)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    void write(std::ostream& out) const {
        std::vector<std::size_t> width;
        for (const auto& r : rows_)
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (width.size() <= i) width.push_back(0);
                width[i] = std::max(width[i], r[i].size());
            }
        for (std::size_t n = 0; n < rows_.size(); ++n) {
            std::string line = " ";
            const auto& r = rows_[n];
            for (std::size_t i = 0; i < r.size(); ++i) {
                const bool number = n > 0 && !r[i].empty() &&
                                    std::all_of(r[i].begin(), r[i].end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
                const std::string pad(width[i] - r[i].size(), ' ');
                line += ' ';
                line += number ? pad + r[i] : r[i] + (i + 1 < r.size() ? pad : "");
            }
            out << line << '\n';
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

bool slot_shown(const msg::slot_state& s, const state_report_options& o) {
    return o.all_slots ? s.known : s.in_use();
}

std::string direction_word(bool forward) {
    return forward ? "forward" : "reverse";
}

std::string level_word(std::optional<bool> v) {
    return !v ? "-" : *v ? "hi" : "lo";
}

} // namespace

state_time state_time_of(wall_time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

wall_time wall_time_of(state_time t) {
    return wall_time(std::chrono::duration_cast<wall_time::duration>(std::chrono::milliseconds(t)));
}

std::optional<double> parse_seconds(std::string_view text) {
    double v = 0;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc{} || r.ptr != end || !(v >= 0) || v > 1e7) return std::nullopt;
    return v;
}

std::optional<state_moment> parse_state_moment(std::string_view text) {
    state_moment m;
    if (!text.empty() && text.front() == '+') {
        const auto seconds = parse_seconds(text.substr(1));
        if (!seconds) return std::nullopt;
        m.after_first = std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000 + 0.5));
        return m;
    }
    m.at = parse_utc_stamp(text);
    if (!m.at) return std::nullopt;
    return m;
}

void state_sink::message(std::span<const std::uint8_t> bytes, const event_info& info) {
    if (passed_) return;
    if (info.time && !first_) first_ = info.time;
    if (info.time) {
        const bool late = (until_.at && *info.time > *until_.at) ||
                          (until_.after_first && *info.time - *first_ > *until_.after_first);
        if (late) {
            passed_ = true;
            return;
        }
    }
    state_.apply(bytes, info.time ? state_time_of(*info.time) : 0, info.own);
}

void write_state_text(std::ostream& out, const bus_state& s, state_time now,
                      const state_report_options& o) {
    const auto& p = s.power();
    out << "Track power: " << msg::track_power_word(p.power);
    if (p.trk)
        out << " (track byte " << hex2(*p.trk) << (p.programming ? ", programming" : "") << ')';
    if (p.changed_by != 0)
        out << " since " << time_text(p.changed) << ", by " << opcode_text(p.changed_by)
            << (p.changed_by_own ? " (own)" : "");
    out << '\n';

    const auto& c = s.clock();
    if (c.known)
        out << "Fast clock: " << clock_text(c, now) << ", rate " << c.rate
            << (c.valid ? "" : ", not valid") << ", set by " << c.setter << ", reported "
            << time_text(c.reported) << '\n';
    else
        out << "Fast clock: not seen\n";

    const auto& g = s.programmer();
    if (g.known) {
        out << "Programmer: cv " << g.cv << " value " << g.value << ", command " << hex2(g.pcmd)
            << (g.address ? ", loco " + std::to_string(g.address) : std::string());
        if (g.busy)
            out << ", busy";
        else if (g.done)
            out << ", status " << hex2(g.pstat) << (g.pstat == 0 ? " (done)" : " (failed)");
        else if (g.ack)
            out << ", answered " << hex2(*g.ack);
        out << ", " << time_text(g.changed) << '\n';
    }
    if (s.options().known) {
        out << "Option switch bytes:";
        for (const auto b : s.options().bytes)
            out << ' ' << hex2(b);
        out << '\n';
    }
    if (s.resets() > 0)
        out << "Slots cleared by the command station: " << s.resets() << " times, last "
            << time_text(s.last_reset()) << '\n';

    table slots({"slot", "address", "status", "speed", "steps", "direction", "functions",
                 "throttle", "consist", "changed", "by"});
    int shown = 0;
    for (int n = 1; n <= 119; ++n) {
        const auto& sl = s.slot(n);
        if (!slot_shown(sl, o)) continue;
        ++shown;
        std::string consist = sl.linked_to ? "up to " + std::to_string(sl.linked_to) : "";
        if (sl.has_members) consist += consist.empty() ? "top" : ", top";
        slots.add({std::to_string(n), sl.image ? std::to_string(sl.address) : "?",
                   sl.image ? std::string(msg::slot_status_word(sl.status)) : "?",
                   sl.speed_known ? std::to_string(sl.speed) : "?",
                   sl.steps_known ? std::to_string(sl.steps) : "?",
                   sl.direction_known ? direction_word(sl.forward) : "?", functions_text(sl),
                   sl.throttle ? std::to_string(sl.throttle) : "-", consist.empty() ? "-" : consist,
                   time_text(sl.changed),
                   opcode_text(sl.changed_by) + (sl.changed_by_own ? " (own)" : "")});
    }
    out << '\n' << (o.all_slots ? "Slots seen: " : "Slots in use: ") << shown << " of 119\n";
    if (shown > 0) slots.write(out);

    table switches(
        {"switch", "asked", "output", "from", "answer", "reported", "inputs", "changed"});
    int nsw = 0;
    for (int n = 1; n <= bus_state::max_switch; ++n) {
        const auto& w = s.switch_at(n);
        if (!w.known) continue;
        ++nsw;
        switches.add(
            {std::to_string(n), w.requested ? (w.request_closed ? "closed" : "thrown") : "-",
             w.requested ? (w.output_on ? "on" : "off") : "-",
             w.requested ? (w.request_own ? "own" : "other") : "-", w.refused ? "refused" : "-",
             std::string(msg::switch_position_word(w.reported)),
             level_word(w.switch_input) + "/" + level_word(w.aux_input), time_text(w.changed)});
    }
    out << "\nSwitches: " << nsw << '\n';
    if (nsw > 0) switches.write(out);

    table sensors({"sensor", "state", "changes", "changed", "reported"});
    int nse = 0;
    for (int n = 1; n <= bus_state::max_sensor; ++n) {
        const auto& e = s.sensor(n);
        if (!e.known) continue;
        ++nse;
        sensors.add({std::to_string(n), e.high ? "hi" : "lo", std::to_string(e.changes),
                     time_text(e.changed), time_text(e.reported)});
    }
    out << "\nSensors: " << nse << '\n';
    if (nse > 0) sensors.write(out);

    if (!s.transponders().empty()) {
        table tr({"loco", "reporter", "state", "changed"});
        for (const auto& t : s.transponders())
            tr.add({std::to_string(t.address), std::to_string(t.section),
                    t.present ? "present" : "absent", time_text(t.changed)});
        out << "\nTransponding: " << s.transponders().size() << '\n';
        tr.write(out);
    }
    if (!s.devices().empty()) {
        table dv({"kind", "id", "address", "identity", "messages", "last seen"});
        for (const auto& d : s.devices()) {
            std::string identity = "-";
            if (d.manufacturer >= 0)
                identity = "manufacturer " + std::to_string(d.manufacturer) + " developer " +
                           std::to_string(d.developer) + " product " + std::to_string(d.product) +
                           " serial " + std::to_string(d.serial);
            if (d.model) identity = d.model;
            dv.add({std::string(msg::device_kind_word(d.kind)), std::to_string(d.id),
                    d.address ? std::to_string(d.address) : "-", identity,
                    std::to_string(d.messages), time_text(d.last_seen)});
        }
        out << "\nDevices: " << s.devices().size() << '\n';
        dv.write(out);
    }
}

std::string state_json(const bus_state& s, state_time now, const state_report_options& o) {
    json j;
    j["time"] = time_json(now);
    const auto& p = s.power();
    j["power"] = {{"state", msg::track_power_word(p.power)},
                  {"trk", p.trk ? json(*p.trk) : json(nullptr)},
                  {"programming", p.programming},
                  {"changed", time_json(p.changed)},
                  {"by", p.changed_by ? json(opcode_text(p.changed_by)) : json(nullptr)},
                  {"own", p.changed_by_own}};
    const auto& c = s.clock();
    if (c.known) {
        const long m = c.minutes_at(now);
        j["clock"] = {{"rate", c.rate},
                      {"days", m / 1440},
                      {"hours", m / 60 % 24},
                      {"minutes", m % 60},
                      {"valid", c.valid},
                      {"setter", c.setter},
                      {"reported", time_json(c.reported)}};
    } else {
        j["clock"] = nullptr;
    }
    const auto& g = s.programmer();
    if (g.known)
        j["programmer"] = {{"cv", g.cv},
                           {"value", g.value},
                           {"pcmd", g.pcmd},
                           {"address", g.address},
                           {"ack1", g.ack ? json(*g.ack) : json(nullptr)},
                           {"pstat", g.done ? json(g.pstat) : json(nullptr)},
                           {"busy", g.busy},
                           {"changed", time_json(g.changed)}};
    else
        j["programmer"] = nullptr;
    j["option_switches"] = s.options().known ? json(s.options().bytes) : json(nullptr);
    j["resets"] = s.resets();

    json slots = json::array();
    for (int n = 1; n <= 119; ++n) {
        const auto& sl = s.slot(n);
        if (!slot_shown(sl, o)) continue;
        slots.push_back(
            {{"slot", n},
             {"address", sl.image ? json(sl.address) : json(nullptr)},
             {"status", sl.image ? json(msg::slot_status_word(sl.status)) : json(nullptr)},
             {"speed", sl.speed_known ? json(sl.speed) : json(nullptr)},
             {"steps", sl.steps_known ? json(sl.steps) : json(nullptr)},
             {"direction", sl.direction_known ? json(direction_word(sl.forward)) : json(nullptr)},
             {"functions", functions_on(sl)},
             {"throttle", sl.throttle},
             {"linked_to", sl.linked_to},
             {"has_members", sl.has_members},
             {"changed", time_json(sl.changed)},
             {"by", sl.changed_by ? json(opcode_text(sl.changed_by)) : json(nullptr)},
             {"own", sl.changed_by_own}});
    }
    j["slots"] = std::move(slots);

    json switches = json::array();
    for (int n = 1; n <= bus_state::max_switch; ++n) {
        const auto& w = s.switch_at(n);
        if (!w.known) continue;
        json e = {{"switch", n}};
        if (w.requested) {
            e["direction"] = w.request_closed ? "closed" : "thrown";
            e["output"] = w.output_on ? "on" : "off";
            e["own"] = w.request_own;
            e["refused"] = w.refused;
            e["requested"] = time_json(w.request_time);
        }
        e["state"] = msg::switch_position_word(w.reported);
        e["reported"] = time_json(w.report_time);
        if (w.switch_input) e["switch_input"] = *w.switch_input ? "hi" : "lo";
        if (w.aux_input) e["aux_input"] = *w.aux_input ? "hi" : "lo";
        e["changed"] = time_json(w.changed);
        switches.push_back(std::move(e));
    }
    j["switches"] = std::move(switches);

    json sensors = json::array();
    for (int n = 1; n <= bus_state::max_sensor; ++n) {
        const auto& e = s.sensor(n);
        if (!e.known) continue;
        sensors.push_back({{"sensor", n},
                           {"state", e.high ? "hi" : "lo"},
                           {"changes", e.changes},
                           {"changed", time_json(e.changed)},
                           {"reported", time_json(e.reported)}});
    }
    j["sensors"] = std::move(sensors);

    json tr = json::array();
    for (const auto& t : s.transponders())
        tr.push_back({{"address", t.address},
                      {"reporter", t.section},
                      {"state", t.present ? "present" : "absent"},
                      {"changed", time_json(t.changed)}});
    j["transponding"] = std::move(tr);

    json dv = json::array();
    for (const auto& d : s.devices()) {
        json e = {{"kind", msg::device_kind_word(d.kind)}};
        switch (d.kind) {
        case msg::device_kind::board:
            e["board"] = d.id;
            e["device"] = d.model ? json(d.model) : json(nullptr);
            break;
        case msg::device_kind::sv_node:
            e["address"] = d.id;
            if (d.manufacturer >= 0) {
                e["manufacturer"] = d.manufacturer;
                e["developer"] = d.developer;
                e["product"] = d.product;
                e["serial"] = d.serial;
            }
            break;
        case msg::device_kind::lncv_module:
            e["module"] = d.id;
            e["address"] = d.address ? json(d.address) : json(nullptr);
            break;
        }
        e["messages"] = d.messages;
        e["first_seen"] = time_json(d.first_seen);
        e["last_seen"] = time_json(d.last_seen);
        dv.push_back(std::move(e));
    }
    j["devices"] = std::move(dv);
    return j.dump();
}

} // namespace ferrovane::tools
