#include "sim/sv2_device.hpp"

#include "msg/loconet_msg.hpp"

#include <algorithm>

namespace ferrovane::sim {
namespace {

using u8 = std::uint8_t;
namespace sv2 = msg::sv2;

constexpr u8 eeprom_512 = 1; // the size code of a 512-byte EEPROM
constexpr u8 software_version = 1;
constexpr u8 no_such_sv = 42;
constexpr int least_svs = sv2::sv_serial_high;

} // namespace

sv2_device::sv2_device(const sv2_device_spec& setup, std::uint64_t seed, station_io& io)
    : io_(io), id_{setup.manufacturer, setup.developer, setup.product, setup.serial},
      svs_(static_cast<std::size_t>(std::max(setup.svs, least_svs))), rng_(seed ^ setup.serial),
      four_(setup.four) {
    svs_[sv2::sv_eeprom_size - 1] = eeprom_512;
    svs_[sv2::sv_software_version - 1] = software_version;
    svs_[sv2::sv_address_low - 1] = static_cast<u8>(setup.address & 0xFF);
    svs_[sv2::sv_address_high - 1] = static_cast<u8>(setup.address >> 8);
    svs_[sv2::sv_serial_low - 1] = static_cast<u8>(setup.serial & 0xFF);
    svs_[sv2::sv_serial_high - 1] = static_cast<u8>(setup.serial >> 8);
}

std::uint16_t sv2_device::address() const {
    return static_cast<std::uint16_t>(svs_[sv2::sv_address_low - 1] |
                                      (svs_[sv2::sv_address_high - 1] << 8));
}

std::uint8_t sv2_device::sv(int n) const {
    return has(n, 1) ? svs_[static_cast<std::size_t>(n - 1)] : 0;
}

bool sv2_device::has(int first, int count) const {
    return first >= 1 && first + count - 1 <= static_cast<int>(svs_.size());
}

bool sv2_device::writable(int n) const {
    return n != sv2::sv_eeprom_size && n != sv2::sv_software_version && n != sv2::sv_serial_low &&
           n != sv2::sv_serial_high;
}

void sv2_device::store(int n, u8 v) {
    if (writable(n)) svs_[static_cast<std::size_t>(n - 1)] = v;
}

void sv2_device::answer(sv2::message reply, sim_time at) {
    reply.cmd = static_cast<u8>(reply.cmd | sv2::reply_bit);
    const auto wire = sv2::encode(reply);
    io_.put({wire.begin(), wire.end()}, at, party::node, OPC_PEER_XFER);
}

void sv2_device::refuse(u8 code, sim_time at) {
    std::vector<u8> ack{OPC_LONG_ACK, OPC_PEER_XFER & 0x7F, code, 0};
    calc_chksum(ack.data(), static_cast<int>(ack.size()));
    io_.put(std::move(ack), at, party::node, OPC_PEER_XFER);
}

void sv2_device::hear(std::span<const u8> bytes, sim_time, sim_time reply_at) {
    const std::optional<sv2::message> got = sv2::decode(bytes);
    if (!got || got->is_reply()) return;
    sv2::message m = *got;
    const int first = m.sv;
    switch (m.request()) {
    case sv2::command::discover: {
        m.dst = address();
        m.set_who(id_);
        std::uniform_int_distribution<int> spread(3, 40);
        return answer(m, reply_at + std::chrono::milliseconds{spread(rng_)});
    }
    case sv2::command::change_address:
        if (m.who() != id_) return;
        store(sv2::sv_address_low, static_cast<u8>(m.dst & 0xFF));
        store(sv2::sv_address_high, static_cast<u8>(m.dst >> 8));
        return answer(m, reply_at);
    default:
        break;
    }
    if (m.dst != address()) return;
    switch (m.request()) {
    case sv2::command::write_one:
    case sv2::command::read_one:
    case sv2::command::write_masked:
        if (!has(first, 1)) return refuse(no_such_sv, reply_at);
        if (m.request() == sv2::command::write_one) store(first, m.data[0]);
        if (m.request() == sv2::command::write_masked)
            store(first, static_cast<u8>((sv(first) & ~m.data[1]) | (m.data[0] & m.data[1])));
        m.data = {sv(first), 0, 0, 0};
        return answer(m, reply_at);
    case sv2::command::write_four:
    case sv2::command::read_four:
        if (!four_) return;
        if (!has(first, 4)) return refuse(no_such_sv, reply_at);
        for (int i = 0; i < 4; ++i) {
            if (m.request() == sv2::command::write_four)
                store(first + i, m.data[static_cast<std::size_t>(i)]);
            m.data[static_cast<std::size_t>(i)] = sv(first + i);
        }
        return answer(m, reply_at);
    case sv2::command::identify:
    case sv2::command::reconfigure:
        m.set_who(id_);
        return answer(m, reply_at);
    case sv2::command::discover:
    case sv2::command::change_address:
        return;
    }
}

} // namespace ferrovane::sim
