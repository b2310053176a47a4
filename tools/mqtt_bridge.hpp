// The bus on an MQTT broker: every message as JSON on PREFIX/message, the layout's state on
// retained topics (PREFIX/sensor/N, switch/N, slot/N, power), requests taken on PREFIX/send
// and each answered with its verdict on PREFIX/result, PREFIX/status "online" while the
// bridge runs ("offline" when it stops or vanishes). Single-threaded but for the console's
// commands, whose waits run on a thread of their own so that the bus keeps flowing.
#pragma once

#include "drv/bus_feed.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "tools/mqtt_link.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ferrovane::tools {

struct bridge_settings {
    std::string prefix = "loconet";
    // A request not answered by then is answered with a failure.
    std::chrono::milliseconds send_limit{10'000};
    // Requests waiting or on their way; more are answered "busy" at once.
    std::size_t max_requests = 64;
    // Also speak IoTT nodes' convention: every message on iott_broadcast, other nodes' messages
    // there sent to the bus and confirmed on iott_echo, each said to be from `node`.
    bool iott = false;
    std::string node = "ferrovane";
    std::string iott_broadcast = "lnIn", iott_echo = "lnEcho";
};

struct bridge_stats {
    std::uint64_t messages = 0;  // bus messages published
    std::uint64_t requests = 0;  // payloads taken on the command topic
    std::uint64_t refused = 0;   // of them, refused unsent
    std::uint64_t feed_lost = 0; // bus messages lost before the bridge could take them
};

class mqtt_bridge {
public:
    mqtt_bridge(vrk_loconet_hub& hub, mqtt_link& link, bridge_settings s);
    ~mqtt_bridge();
    mqtt_bridge(const mqtt_bridge&) = delete;
    mqtt_bridge& operator=(const mqtt_bridge&) = delete;

    // Until `stop_fd` becomes readable or the port fails.
    void run(int stop_fd, platform::event& port_failed);

    const bridge_stats& stats() const noexcept { return stats_; }

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    bridge_stats stats_;
};

} // namespace ferrovane::tools
