// Debian's mosquitto broker started for a test on a free loopback port, its configuration in
// a scratch directory, stopped when this goes; and a subscriber that keeps what it is sent.
#pragma once

#include "tests/tools/program_runner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ferrovane::test {

// A port nobody listens on now.
std::uint16_t free_loopback_port();

class mqtt_broker {
public:
    // `extra` goes into the configuration below the listener (password_file ...).
    explicit mqtt_broker(const std::string& extra = "allow_anonymous true\n",
                         std::uint16_t port = 0);
    ~mqtt_broker();
    mqtt_broker(const mqtt_broker&) = delete;
    mqtt_broker& operator=(const mqtt_broker&) = delete;

    std::uint16_t port() const { return port_; }
    const scratch_dir& dir() const { return dir_; }
    void stop();

private:
    scratch_dir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

struct mqtt_message {
    std::string topic, payload;
    bool retain = false;
    std::chrono::steady_clock::time_point at; // when it arrived
};

class mqtt_subscriber {
public:
    mqtt_subscriber(std::uint16_t port, const std::string& topic,
                    std::optional<std::pair<std::string, std::string>> login = std::nullopt);
    ~mqtt_subscriber();
    mqtt_subscriber(const mqtt_subscriber&) = delete;
    mqtt_subscriber& operator=(const mqtt_subscriber&) = delete;

    // The first message from the `from`th on that passes `pred`, waiting up to `limit`.
    std::optional<mqtt_message> wait(const std::function<bool(const mqtt_message&)>& pred,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10),
                                     std::size_t from = 0);
    std::optional<mqtt_message>
    wait_topic(const std::string& topic, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::size_t from = 0) {
        return wait([&](const mqtt_message& m) { return m.topic == topic; }, limit, from);
    }
    std::vector<mqtt_message> all() const;
    std::size_t count() const;
    void publish(const std::string& topic, const std::string& payload);

private:
    static void on_message(mosquitto*, void*, const ::mosquitto_message*);
    mosquitto* mosq_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<mqtt_message> got_;
};

} // namespace ferrovane::test
