#include "sim/fault_engine.hpp"

#include "sim/faults.hpp"

#include <algorithm>
#include <string>

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;
using std::chrono::milliseconds;

void append(std::string& note, const std::string& more) {
    note += note.empty() ? "fault: " : ", ";
    note += more;
}

std::string ms_text(milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

milliseconds delay_or(const fault_rule& f, milliseconds fallback) {
    return f.delay.count() >= 0 ? f.delay : fallback;
}

// keep= as a position below n, or the fallback.
std::size_t keep_or(const fault_rule& f, std::size_t n, std::size_t fallback) {
    return f.keep >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(f.keep), n - 1) : fallback;
}

} // namespace

fault_engine::fault_engine(std::uint64_t seed, wire& w, bus_log& log)
    : seed_(seed), wire_(w), log_(log) {}

void fault_engine::add(const fault_rule& rule) {
    const std::uint64_t index = rules_.size() + 1;
    rules_.push_back({rule, std::mt19937_64(seed_ ^ (0x9E3779B97F4A7C15ull * index))});
}

bool fault_engine::rule_state::fires() {
    ++seen;
    if (seen <= rule.skip) return false;
    if (rule.count >= 0 && applied >= rule.count) return false;
    if (rule.probability < 1.0 && static_cast<double>(rng() >> 11) * 0x1.0p-53 >= rule.probability)
        return false;
    ++applied;
    return true;
}

void fault_engine::event(sim_time at, std::string text) {
    log_.add({.at = at, .kind = log_kind::event, .who = party::sim, .note = std::move(text)});
}

fault_engine::echo_verdict fault_engine::echo(wire_message& m, sim_time now) {
    const u8 opc = m.bytes[0];
    for (rule_state& r : rules_) {
        const fault_rule& f = r.rule;
        const std::size_t n = m.bytes.size();
        const bool variable = n >= 3 && (opc & 0x60) == 0x60;
        if (stage_of(f.kind) != fault_stage::echo || (f.opcode && *f.opcode != opc) ||
            (f.kind == fault::corrupt_count && !variable) || !r.fires())
            continue;
        switch (f.kind) {
        case fault::no_echo:
            event(now, "fault: no echo of " + to_hex(m.bytes));
            return {.goes = false};
        case fault::partial_echo: {
            const std::size_t keep = keep_or(f, n, n / 2);
            if (keep == 0) {
                event(now, "fault: no echo of " + to_hex(m.bytes));
                return {.goes = false};
            }
            append(m.note,
                   "partial echo, " + std::to_string(keep) + " of " + std::to_string(n) + " bytes");
            m.bytes.resize(keep);
            break;
        }
        case fault::corrupt_echo: {
            // A data byte of a longer message; the opcode's low bits of a 2-byte one, which
            // keeps its length class.
            const std::size_t i = n > 2 ? 1 + r.pick(n - 2) : 0;
            const u8 mask = static_cast<u8>(1u << r.pick(n > 2 ? 7 : 5));
            m.bytes[i] = static_cast<u8>(m.bytes[i] ^ mask);
            if (f.keep == 1) calc_chksum(m.bytes.data(), static_cast<int>(n));
            append(m.note, "corrupted echo, byte " + std::to_string(i) +
                               (f.keep == 1 ? ", checksum kept" : ""));
            break;
        }
        case fault::late_echo: {
            const milliseconds d = delay_or(f, milliseconds{50});
            m.earliest += d;
            append(m.note, "late echo, " + ms_text(d));
            break;
        }
        case fault::split_echo: {
            m.split_at = keep_or(f, n, n / 2);
            const milliseconds d = delay_or(f, milliseconds{20});
            m.split_delay = d;
            append(m.note, "split echo, " + std::to_string(m.split_at) + " bytes, the rest " +
                               ms_text(d) + " later");
            break;
        }
        case fault::echo_after_node: {
            // A sensor report that was already on its way: it goes out first.
            vrk_loconet_msg s;
            s.opc = OPC_INPUT_REP;
            s.u.input_rep = {static_cast<std::uint16_t>(r.pick(2048)), static_cast<u8>(r.pick(2)),
                             static_cast<u8>(r.pick(2))};
            encode_msg(s);
            wire_.put({.who = party::node,
                       .bytes = {s.raw, s.raw + s.len},
                       .earliest = now,
                       .rank = wire_rank::first});
            append(m.note, "echo after another node's message");
            break;
        }
        case fault::corrupt_count: {
            const u8 count = f.keep >= 0 ? static_cast<u8>(std::min(f.keep, 0x7F)) : u8{0x7F};
            m.misread = {1, count};
            append(m.note, "count byte read as " + to_hex(std::span(&count, 1)));
            break;
        }
        case fault::echo_lost_byte: {
            const std::size_t i = keep_or(f, n, 1);
            m.lost.push_back(i);
            append(m.note, "byte " + std::to_string(i) + " of the echo lost");
            break;
        }
        case fault::port_vanish:
            event(now, "fault: port vanishes instead of echoing " + to_hex(m.bytes));
            return {
                .goes = false, .vanish = true, .back_after = std::max(f.delay, milliseconds{0})};
        default:
            break;
        }
    }
    return {};
}

void fault_engine::traffic(wire_message& m) {
    for (rule_state& r : rules_) {
        const fault_rule& f = r.rule;
        if (stage_of(f.kind) != fault_stage::traffic) continue;
        if (f.opcode && *f.opcode != m.bytes[m.lead] && *f.opcode != m.answers) continue;
        if (!r.fires()) continue;
        const std::size_t n = m.bytes.size() - m.lead;
        switch (f.kind) {
        case fault::stray_bytes: {
            const std::size_t k = f.keep >= 0 ? static_cast<std::size_t>(f.keep) : 1 + r.pick(3);
            for (std::size_t i = 0; i < k; ++i)
                m.bytes.insert(m.bytes.begin(), static_cast<u8>(r.pick(0x80)));
            m.lead += k;
            append(m.note, std::to_string(k) + " stray bytes before it");
            break;
        }
        case fault::bad_checksum:
            m.bytes.back() = static_cast<u8>(m.bytes.back() ^ (1 + r.pick(0x7F)));
            append(m.note, "bad checksum");
            break;
        case fault::lost_byte: {
            const std::size_t i = keep_or(f, n, n > 1 ? 1 + r.pick(n - 1) : 0);
            m.lost.push_back(i);
            append(m.note, "byte " + std::to_string(i) + " lost");
            break;
        }
        default:
            break;
        }
    }
}

fault_engine::request_verdict fault_engine::request(const vrk_loconet_msg& m, sim_time end) {
    request_verdict v;
    const std::span<const u8> heard(m.raw, static_cast<std::size_t>(m.len));
    const bool prog_task = m.opc == OPC_WR_SL_DATA && m.raw[2] == SLOT_PROGRAMMER && m.raw[3] != 0;
    for (rule_state& r : rules_) {
        const fault_rule& rule = r.rule;
        if (stage_of(rule.kind) != fault_stage::request || (rule.opcode && *rule.opcode != m.opc))
            continue;
        const bool applies = [&] {
            switch (rule.kind) {
            case fault::slow_reply:
                return (m.opc & 0x08) != 0; // opcodes that expect an answer
            case fault::prog_busy:
            case fault::prog_not_implemented:
            case fault::prog_blind:
            case fault::prog_no_final:
                return prog_task;
            case fault::switch_fifo_full:
                return m.opc == OPC_SW_REQ || m.opc == OPC_SW_ACK;
            default:
                return true;
            }
        }();
        if (!applies || !r.fires()) continue;
        const std::string what = " for " + to_hex(heard);
        switch (rule.kind) {
        case fault::no_station:
            event(end, "fault: station ignores " + to_hex(heard));
            v.ignored = true;
            return v;
        case fault::slow_reply: {
            const milliseconds d = delay_or(rule, milliseconds{500});
            v.extra += d;
            v.busy_first = v.busy_first || rule.keep == 1;
            event(end, "fault: slow reply, " + ms_text(d) + what);
            break;
        }
        case fault::prog_busy:
            v.station.prog_ack = 0x00;
            event(end, "fault: programmer busy" + what);
            break;
        case fault::prog_not_implemented:
            v.station.prog_ack = 0x7F;
            event(end, "fault: programmer not implemented" + what);
            break;
        case fault::prog_blind:
            v.station.prog_ack = 0x40;
            v.station.prog_final = false;
            event(end, "fault: programmer accepts blind" + what);
            break;
        case fault::prog_no_final:
            v.station.prog_ack = 0x01;
            v.station.prog_final = false;
            event(end, "fault: programmer sends no final reply" + what);
            break;
        case fault::switch_fifo_full:
            v.station.switch_full = true;
            event(end, "fault: switch queue full" + what);
            break;
        default:
            break;
        }
    }
    return v;
}

} // namespace ferrovane::sim
