// A simulated SV programming format 2 device: its identity, its address and an SV table, so
// that every verdict of an SV tool can be shown on the simulated bus, failures included.
//
//   SV 1 EEPROM size, SV 2 software version   read-only: a write's reply shows them unchanged
//   SV 3-4 its address, SV 5-6 its serial     the serial read-only, the address writable
//   SV 7..svs its own, 0 at start             beyond svs (and SV 0): B4 65 2A, no such SV
//
//   PC sends E5 10 01 02 02 10 11 00 09 00 10 00 00 00 00 13   read SV 9 of device 17
//   device answers E5 10 01 42 02 10 11 00 09 00 10 00 00 00 00 53 (its value, 0)
//
// It answers a discover after a delay of its own (3..40 ms, drawn from the bus's seed and
// its serial number), so that several devices' replies come apart as on a real bus; every
// other answer goes out when the bus allows, as the station's do.
#pragma once

#include "msg/sv2.hpp"
#include "sim/bus_device.hpp"
#include "sim/station.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace ferrovane::sim {

class sv2_device final : public bus_device {
public:
    sv2_device(const sv2_device_spec& setup, std::uint64_t seed, station_io& io);

    void hear(std::span<const std::uint8_t> bytes, sim_time heard, sim_time reply_at) override;

    std::uint16_t address() const;
    msg::sv2::identity identity() const { return id_; }
    // SV n, 1..svs; 0 for one it does not have.
    std::uint8_t sv(int n) const;

private:
    bool has(int first, int count) const;
    bool writable(int n) const;
    void store(int n, std::uint8_t v);
    void answer(msg::sv2::message reply, sim_time at);
    void refuse(std::uint8_t code, sim_time at);

    station_io& io_;
    msg::sv2::identity id_;
    std::vector<std::uint8_t> svs_; // svs_[n - 1] is SV n
    std::mt19937_64 rng_;
    bool four_; // answers the four-SV commands
};

} // namespace ferrovane::sim
