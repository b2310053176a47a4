// The port name "SIM": the simulated bus, started in this process on first use and kept
// for the program's life, so that the console does real work without LocoNet hardware.
#pragma once

#include "drv/vrk_loconet_drv.hpp"
#include "sim/simulator.hpp"

#include <memory>
#include <mutex>

namespace ferrovane::app {

class sim_port {
public:
    explicit sim_port(sim::options options = default_options());
    sim_port(const sim_port&) = delete;
    sim_port& operator=(const sim_port&) = delete;
    ~sim_port();

    // Maps "SIM" to the bus's pseudo-terminal; must outlive every driver it served.
    vrk_port_resolver resolver();
    sim::bus* bus() { return bus_.get(); }

    // Real wire timing, a fast programmer (a console read must finish well within its
    // 5000 ms), and a little traffic from other nodes.
    static sim::options default_options();

private:
    std::mutex lock_;
    sim::options options_;
    std::unique_ptr<sim::bus> bus_;
};

} // namespace ferrovane::app
