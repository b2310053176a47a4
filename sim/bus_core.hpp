// Everything the simulated bus does, with the time always given: the client's side of the
// adapter, the wire, the faults, the station and other nodes' traffic. No thread and no
// port: sim/bus.cpp's loop feeds it the client's bytes and the time, and writes out what the
// wire gives the client. Tests drive it directly for results that do not depend on load.
//
//   bus_core core(opts, log, port);
//   core.client_bytes(bytes, t);
//   core.advance(t + 1ms);          // however late: the same outcome
//   core.client_output();           // what the client reads
//
// A new device on the bus is a bus_device (sim/bus_device.hpp) made in the constructor
// from its options, a station_io user like the station (it puts its messages through
// wire::put); new traffic is a traffic_source given to play(); a new fault is a row
// in sim/faults.cpp and a case in sim/fault_engine.cpp.
#pragma once

#include "msg/byte_queue.hpp"
#include "sim/buffered_adapter.hpp"
#include "sim/bus_device.hpp"
#include "sim/bus_log.hpp"
#include "sim/fault_engine.hpp"
#include "sim/station.hpp"
#include "sim/traffic.hpp"
#include "sim/wire.hpp"

#include <memory>
#include <random>
#include <span>
#include <vector>

namespace ferrovane::sim {

// The port as the core sees it: a fault may take it away and bring a new one later.
class port_control {
public:
    virtual ~port_control() = default;
    virtual bool port_open() const = 0;
    virtual void close_port(sim_time now) = 0;
    virtual void open_port(sim_time now) = 0;
};

class bus_core final : station_io {
public:
    bus_core(const options& opts, bus_log& log, port_control& port);

    // The client's side.
    void client_bytes(std::span<const std::uint8_t> bytes, sim_time now);
    std::vector<std::uint8_t>& client_output() { return wire_.client_output(); }
    void port_closed(); // what the client wrote and what was due to it are gone

    void advance(sim_time now) { wire_.advance(now); }
    sim_time next_deadline() const { return wire_.next_deadline(); }

    // Other nodes.
    void inject(std::vector<std::uint8_t> bytes, sim_time at);
    void play(std::unique_ptr<traffic_source> source, sim_time start);
    void set_background_rate(double messages_per_second, sim_time now);
    void set_station(bool present) { station_on_ = present; }
    void at(sim_time when, std::function<void(sim_time)> fn) override {
        wire_.at(when, std::move(fn));
    }

    fault_engine& faults() { return faults_; }
    sim::station& station() { return station_; }
    const sim::station& station() const { return station_; }

private:
    // station_io
    void put(std::vector<std::uint8_t> bytes, sim_time earliest, party who,
             std::uint8_t request) override;
    void note(sim_time when, std::string text) override;

    void frame_client(sim_time now, bool flush);
    void client_message(std::vector<std::uint8_t> bytes, bool framed, sim_time now);
    void hear(std::span<const std::uint8_t> bytes, sim_time end);

    const options opts_;
    bus_log& log_;
    port_control& port_;
    wire wire_;
    fault_engine faults_;
    buffered_adapter adapter_;
    sim::station station_;
    std::vector<std::unique_ptr<bus_device>> devices_; // hear before the station
    player background_;
    player replay_;
    std::mt19937_64 bg_rng_;
    bool station_on_;
    vrk_byte_queue client_q_;
    sim_time client_last_{0};
};

} // namespace ferrovane::sim
