// The object through which a program reaches the driver: it owns the one driver and forwards
// to it. Contexts attached through it belong to their owner and must outlive the hub.
#pragma once

#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_drv.hpp"

#include <string>

class vrk_loconet_hub {
public:
    // `resolve` provides the port names the program serves itself, such as "SIM".
    explicit vrk_loconet_hub(vrk_port_resolver resolve = {});
    // Stops the driver's threads and closes the port.
    virtual ~vrk_loconet_hub();
    vrk_loconet_hub(const vrk_loconet_hub&) = delete;
    vrk_loconet_hub& operator=(const vrk_loconet_hub&) = delete;

    // Raises vrk_exception when the port cannot be opened; see vrk_loconet_drv::conn_loconet.
    int connect(const std::string& port);
    void close();
    bool connected() const noexcept;
    // Returns the number of contexts attached after the call.
    int attach(vrk_loconet_ctx& ctx);
    void detach(vrk_loconet_ctx& ctx);

    vrk_loconet_drv& driver() noexcept { return drv_; }

private:
    vrk_loconet_drv drv_;
};
