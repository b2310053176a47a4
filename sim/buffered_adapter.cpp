#include "sim/buffered_adapter.hpp"

#include "msg/loconet_msg.hpp"

namespace ferrovane::sim {

namespace {

constexpr std::uint8_t opc_pr_mode = 0xD3;
constexpr std::uint8_t mode_programmer = 0x01;

bool is_mode_message(std::span<const std::uint8_t> m) {
    return m.size() == 6 && m[0] == opc_pr_mode && m[1] == 0x10 && m[3] == 0 && m[4] == 0;
}

std::string_view mode_text(std::uint8_t mode) {
    switch (mode) {
    case 0x00:
        return "interface mode";
    case 0x01:
        return "programmer mode";
    case 0x03:
        return "interface mode, bus powered by the interface";
    default:
        return "an unknown mode";
    }
}

} // namespace

buffered_adapter::buffered_adapter(const options& opts, wire& w, bus_log& log)
    : wire_(w), log_(log), kind_(opts.adapter), delay_(opts.adapter_delay),
      host_byte_(opts.paced
                     ? sim_time{10'000'000'000LL / std::max<std::uint32_t>(opts.host_baud, 1)}
                     : sim_time{0}) {}

void buffered_adapter::note(sim_time at, std::string text) {
    log_.add({.at = at, .kind = log_kind::event, .who = party::sim, .note = std::move(text)});
}

void buffered_adapter::take(wire_message m, bool framed, sim_time now) {
    // Whole messages with a good checksum, known opcodes or not (the mode message is none).
    const bool whole = framed && check_chksum(m.bytes.data(), static_cast<int>(m.bytes.size()));
    switch (route_of(m.bytes, whole, now)) {
    case route::wire:
        m.to_client = false;
        m.earliest += delay_;
        m.then = [this, copy = m.client_copy(), note = m.note](sim_time end) {
            wire_message echoed;
            echoed.bytes = copy;
            echoed.note = note;
            echo(echoed, end);
        };
        wire_.put(std::move(m));
        return;
    case route::answer:
        echo(m, now);
        return;
    case route::swallow:
        return;
    }
}

buffered_adapter::route buffered_adapter::route_of(std::span<const std::uint8_t> bytes, bool whole,
                                                   sim_time now) {
    if (!whole) {
        // The interface forwards whole messages only.
        note(now, "interface dropped " + to_hex(bytes) + ": not a message");
        return route::swallow;
    }
    if (kind_ == adapter_kind::pr3 && is_mode_message(bytes)) {
        programmer_mode_ = bytes[2] == mode_programmer;
        note(now, "interface set to " + std::string(mode_text(bytes[2])));
        ++in_flight_;
        return route::answer;
    }
    if (programmer_mode_) {
        note(now, "interface in programmer mode: " + to_hex(bytes) + " not sent, no echo");
        return route::swallow;
    }
    if (in_flight_ > 0)
        note(now, "one message in flight: client sent " + to_hex(bytes) + " before the echo of " +
                      to_hex(last_));
    last_.assign(bytes.begin(), bytes.end());
    ++in_flight_;
    return route::wire;
}

// The echo reaches the client once its transfer at the host rate is through.
void buffered_adapter::echo(const wire_message& m, sim_time end) {
    const sim_time when = end + static_cast<long>(m.bytes.size()) * host_byte_;
    std::vector<std::uint8_t> bytes = m.client_copy();
    if (when <= end) return hand_over(bytes, m.note, end);
    wire_.at(when, [this, bytes = std::move(bytes), note = m.note](sim_time due) {
        hand_over(bytes, note, due);
    });
}

// The interface hands the client whole messages: one of another node's that is reaching
// the client byte by byte goes first.
void buffered_adapter::hand_over(const std::vector<std::uint8_t>& bytes, const std::string& note,
                                 sim_time when) {
    if (const std::optional<sim_time> busy = wire_.delivering_until()) {
        wire_.at(*busy + sim_time{1},
                 [this, bytes, note](sim_time later) { hand_over(bytes, note, later); });
        return;
    }
    wire_.to_client(bytes, party::adapter, when);
    log_.add({.at = when,
              .kind = log_kind::message,
              .who = party::adapter,
              .bytes = bytes,
              .valid = valid_message(bytes),
              .note = note});
    if (in_flight_ > 0) --in_flight_;
}

} // namespace ferrovane::sim
