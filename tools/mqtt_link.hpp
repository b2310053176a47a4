// One connection to an MQTT broker through libmosquitto, driven from the owner's poll loop
// (no thread of its own): made again with backoff when it drops, its drops and returns told
// on standard error, what is published while the broker is away held in a bounded queue.
//
//   mqtt_link link(settings, "ferrovane-mon bridge");
//   link.subscribe("layout/send");
//   poll(link.fd(), link.events()) until link.deadline(); link.step(revents, now);
//   link.publish("layout/message", json, false);
//   for (auto& m : link.take_incoming()) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ferrovane::tools {

struct mqtt_settings {
    std::string host = "localhost";
    std::uint16_t port = 1883;
    std::string client_id; // empty: the library makes one up
    std::optional<std::string> username, password;
    // TLS when either is set: the broker's certificate is checked against the authorities in
    // the file (PEM) or the directory.
    std::string ca_file, ca_path;
    std::string will_topic, will_payload; // said by the broker when this client vanishes
    int keepalive_s = 30;
    // Publications held while the broker is away; past this the oldest go, counted.
    std::size_t max_waiting = 10'000;
};

// Whether MQTT can carry text as a string (a client identifier, a topic): UTF-8 without
// control characters, as the protocol requires and the library checks.
bool mqtt_text_ok(std::string_view text);

class mqtt_link {
public:
    using clock = std::chrono::steady_clock;
    struct incoming {
        std::string topic;
        std::string payload;
    };

    // Throws std::runtime_error when the library cannot be set up (a bad CA file, no memory).
    mqtt_link(mqtt_settings s, std::string program);
    ~mqtt_link();
    mqtt_link(const mqtt_link&) = delete;
    mqtt_link& operator=(const mqtt_link&) = delete;

    // Subscribed now and on every connection to come.
    void subscribe(std::string topic);
    // Called on every connection made, once its subscriptions are asked.
    void on_connected(std::function<void()> fn) { on_connected_ = std::move(fn); }

    // QoS 0. While the broker is away, held in order; a retained one is not held when `hold`
    // is false (the caller publishes its state again on the next connection).
    void publish(const std::string& topic, std::string_view payload, bool retain, bool hold = true);

    // What to poll: the socket (-1 while there is none) and the events it waits for.
    int fd() const;
    short events() const;
    // When step() must run though the socket stays quiet: keepalive, the next attempt.
    clock::time_point deadline() const;
    // Does what the socket's `revents` and the time allow: read, write, keep alive, connect.
    void step(short revents, clock::time_point now);

    std::vector<incoming> take_incoming() { return std::exchange(incoming_, {}); }

    bool connected() const noexcept { return connected_; }
    std::uint64_t overflowed() const noexcept { return overflowed_; }
    std::size_t waiting() const noexcept { return waiting_.size(); }
    std::string address() const;

    // The first attempt; when the broker cannot be reached now, says so, and attempts go on
    // with backoff.
    void start();

private:
    static void connect_cb(mosquitto*, void* self, int rc);
    static void disconnect_cb(mosquitto*, void* self, int rc);
    static void message_cb(mosquitto*, void* self, const mosquitto_message* m);

    void dropped(const std::string& why);
    void attempt(clock::time_point now);
    void tell(const std::string& what) const;
    void flush();

    struct held {
        std::string topic, payload;
        bool retain;
    };

    mqtt_settings settings_;
    std::string program_;
    mosquitto* mosq_ = nullptr;
    std::vector<std::string> topics_;
    std::function<void()> on_connected_;
    std::vector<incoming> incoming_;
    std::deque<held> waiting_;
    std::uint64_t overflowed_ = 0;
    bool connected_ = false; // CONNACK accepted
    bool socket_ = false;    // a socket is open (connecting or connected)
    bool was_connected_ = false;
    bool started_ = false;
    bool closing_ = false;      // our own goodbye is no drop
    bool told_failure_ = false; // the first failed attempt of a series is told, not the rest
    std::chrono::milliseconds backoff_{500};
    clock::time_point retry_at_{};
    clock::time_point misc_at_{};
};

} // namespace ferrovane::tools
