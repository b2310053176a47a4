#include "sim/faults.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace ferrovane::sim {

namespace {

struct fault_row {
    fault kind;
    std::string_view name;
    fault_stage stage;
    std::string_view help;
};

// One row per fault, in the enum's order.
constexpr fault_row fault_table[] = {
    {fault::no_echo, "no-echo", fault_stage::echo, "the client's message never reaches the wire"},
    {fault::partial_echo, "partial-echo", fault_stage::echo,
     "only the first keep= bytes go out (default half)"},
    {fault::corrupt_echo, "corrupt-echo", fault_stage::echo,
     "one bit of one byte flipped; keep=1 fixes the checksum"},
    {fault::late_echo, "late-echo", fault_stage::echo,
     "the message waits delay= ms before it goes out (default 50)"},
    {fault::split_echo, "split-echo", fault_stage::echo,
     "the client gets the first keep= bytes (default half), the rest delay= ms later (default 20)"},
    {fault::echo_after_node, "echo-after-node", fault_stage::echo,
     "another node's message goes on the wire first"},
    {fault::port_vanish, "port-vanish", fault_stage::echo,
     "the port vanishes instead; a new one after delay= ms (default never)"},
    {fault::no_station, "no-station", fault_stage::request, "the station ignores the request"},
    {fault::slow_reply, "slow-reply", fault_stage::request,
     "the answer comes delay= ms late (default 500); keep=1 sends 81 7E first"},
    {fault::prog_busy, "prog-busy", fault_stage::request, "programmer task answered B4 6F 00"},
    {fault::prog_not_implemented, "prog-not-implemented", fault_stage::request,
     "programmer task answered B4 6F 7F"},
    {fault::prog_blind, "prog-blind", fault_stage::request,
     "programmer task answered B4 6F 40, no final reply"},
    {fault::prog_no_final, "prog-no-final", fault_stage::request,
     "programmer task answered B4 6F 01, never a final reply"},
    {fault::switch_fifo_full, "switch-fifo-full", fault_stage::request,
     "switch requests refused: B4 3D 00 / B4 30 00"},
    {fault::stray_bytes, "stray-bytes", fault_stage::traffic,
     "keep= junk bytes before a message to the client (default 1 to 3)"},
    {fault::bad_checksum, "bad-checksum", fault_stage::traffic,
     "a message to the client has a wrong checksum"},
    {fault::lost_byte, "lost-byte", fault_stage::traffic,
     "byte keep= of a message never reaches the client (default one after the opcode)"},
    {fault::corrupt_count, "corrupt-count", fault_stage::echo,
     "the client reads the count byte of its variable-length message as keep= (default 7F); "
     "the station hears it right"},
    {fault::echo_lost_byte, "echo-lost-byte", fault_stage::echo,
     "byte keep= of the echo (default 1) never reaches the client; the station hears it whole"},
};

// Every fault in the table's order, which row() relies on being the enum's: checked here at
// compile time.
constexpr auto all = [] {
    std::array<fault, std::size(fault_table)> kinds{};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (fault_table[i].kind != static_cast<fault>(i)) throw "fault_table out of enum order";
        kinds[i] = fault_table[i].kind;
    }
    return kinds;
}();

// A day: longer than any run, and far from overflowing the bus's nanosecond clock.
constexpr long max_delay_ms = 86'400'000;

const fault_row& row(fault kind) {
    return fault_table[static_cast<std::size_t>(kind)];
}

template <typename T>
bool number(std::string_view s, T& out, int base = 10) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc{} && end == s.data() + s.size();
}
bool number(std::string_view s, double& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

std::string_view fault_name(fault kind) {
    return row(kind).name;
}
std::string_view fault_help(fault kind) {
    return row(kind).help;
}
fault_stage stage_of(fault kind) {
    return row(kind).stage;
}
std::span<const fault> all_faults() {
    return all;
}

std::optional<fault_rule> parse_fault(std::string_view text, std::string& error) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    const auto* found = std::find_if(std::begin(fault_table), std::end(fault_table),
                                     [&](const fault_row& r) { return r.name == name; });
    if (found == std::end(fault_table)) {
        error = "unknown fault '" + std::string(name) + "'";
        return std::nullopt;
    }
    fault_rule rule;
    rule.kind = found->kind;
    std::string_view rest =
        comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        bool ok = false;
        if (eq == std::string_view::npos || value.empty()) {
            ok = false;
        } else if (key == "opcode") {
            std::string_view hex = value;
            if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
            unsigned v = 0;
            ok = number(hex, v, 16) && v >= 0x80 && v <= 0xFF;
            if (ok) rule.opcode = static_cast<std::uint8_t>(v);
        } else if (key == "skip") {
            ok = number(value, rule.skip) && rule.skip >= 0;
        } else if (key == "count") {
            ok = number(value, rule.count) && rule.count >= -1;
        } else if (key == "p") {
            ok = number(value, rule.probability) && rule.probability >= 0 && rule.probability <= 1;
        } else if (key == "delay") {
            long ms = 0;
            ok = number(value, ms) && ms >= 0 && ms <= max_delay_ms;
            if (!ok) {
                error = "delay= of fault '" + std::string(text) + "' must be 0.." +
                        std::to_string(max_delay_ms) + " ms";
                return std::nullopt;
            }
            rule.delay = std::chrono::milliseconds{ms};
        } else if (key == "keep") {
            ok = number(value, rule.keep) && rule.keep >= 0;
        } else {
            error =
                "unknown setting '" + std::string(key) + "' in fault '" + std::string(text) + "'";
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value in '" + std::string(item) + "' of fault '" + std::string(text) + "'";
            return std::nullopt;
        }
    }
    return rule;
}

} // namespace ferrovane::sim
