// The port name "SIM" as a program offers it: the simulated bus, started in this process on
// first use and served on a pseudo-terminal that the driver opens like any serial port.
#pragma once

#include "sim/bus.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ferrovane::sim {

inline constexpr const char* port_name = "SIM";

class port_provider {
public:
    explicit port_provider(options opts = {}) : options_(opts) {}
    port_provider(const port_provider&) = delete;
    port_provider& operator=(const port_provider&) = delete;

    // Maps port_name to the bus's pseudo-terminal and any other name to nothing. Throws
    // std::system_error when the bus cannot be started. The provider must outlive every
    // driver it served: the bus goes with it.
    std::function<std::optional<std::string>(const std::string&)> resolver() {
        return [this](const std::string& name) -> std::optional<std::string> {
            if (name != port_name) return std::nullopt;
            std::lock_guard hold(lock_);
            if (!bus_) bus_ = std::make_unique<bus>(options_);
            return bus_->slave_path();
        };
    }

private:
    std::mutex lock_;
    options options_;
    std::unique_ptr<bus> bus_;
};

} // namespace ferrovane::sim
