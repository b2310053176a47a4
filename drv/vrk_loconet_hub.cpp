#include "drv/vrk_loconet_hub.hpp"

vrk_loconet_hub::vrk_loconet_hub(vrk_port_resolver resolve) : drv_(std::move(resolve)) {}

vrk_loconet_hub::~vrk_loconet_hub() = default;

int vrk_loconet_hub::connect(const std::string& port) {
    return drv_.conn_loconet(port);
}

void vrk_loconet_hub::close() {
    drv_.close_loconet();
}

bool vrk_loconet_hub::connected() const noexcept {
    return drv_.is_open();
}

int vrk_loconet_hub::attach(vrk_loconet_ctx& ctx) {
    return drv_.attach_ctx(ctx);
}

void vrk_loconet_hub::detach(vrk_loconet_ctx& ctx) {
    drv_.detach_ctx(ctx);
}
