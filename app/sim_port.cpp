#include "app/sim_port.hpp"

#include "app/ports.hpp"

namespace ferrovane::app {

sim_port::sim_port(sim::options options) : options_(options) {}

sim_port::~sim_port() = default;

sim::options sim_port::default_options() {
    sim::options o;
    o.paced = true;
    o.programmer = sim::prog_timing::fast();
    o.background_rate = 0.5;
    return o;
}

vrk_port_resolver sim_port::resolver() {
    return [this](const std::string& name) -> std::optional<std::string> {
        if (name != sim_port_name) return std::nullopt;
        std::lock_guard g(lock_);
        if (!bus_) bus_ = std::make_unique<sim::bus>(options_); // throws std::system_error
        return bus_->slave_path();
    };
}

} // namespace ferrovane::app
