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

buffered_adapter::buffered_adapter(const options& opts)
    : kind_(opts.adapter), delay_(opts.adapter_delay),
      host_byte_(opts.paced
                     ? sim_time{10'000'000'000LL / std::max<std::uint32_t>(opts.host_baud, 1)}
                     : sim_time{0}) {}

buffered_adapter::route buffered_adapter::take(std::span<const std::uint8_t> bytes, bool valid,
                                               const std::function<void(std::string)>& note) {
    if (!valid) {
        // The interface forwards whole messages only.
        note("interface dropped " + to_hex(bytes) + ": not a message");
        return route::swallow;
    }
    if (kind_ == adapter_kind::pr3 && is_mode_message(bytes)) {
        programmer_mode_ = bytes[2] == mode_programmer;
        note("interface set to " + std::string(mode_text(bytes[2])));
        ++in_flight_;
        return route::answer;
    }
    if (programmer_mode_) {
        note("interface in programmer mode: " + to_hex(bytes) + " not sent, no echo");
        return route::swallow;
    }
    if (in_flight_ > 0)
        note("one message in flight: client sent " + to_hex(bytes) + " before the echo of " +
             to_hex(last_));
    last_.assign(bytes.begin(), bytes.end());
    ++in_flight_;
    return route::wire;
}

sim_time buffered_adapter::echo_at(std::size_t len, sim_time end) const {
    return end + static_cast<long>(len) * host_byte_;
}

void buffered_adapter::echoed() noexcept {
    if (in_flight_ > 0) --in_flight_;
}

} // namespace ferrovane::sim
