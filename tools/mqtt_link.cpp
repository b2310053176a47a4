#include "tools/mqtt_link.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>

namespace ferrovane::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds first_backoff = 500ms;
constexpr std::chrono::milliseconds last_backoff = 10s;
constexpr auto misc_period = 1s;

void library_once() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The reason goes inside our own sentences ("lost: ...; connecting again"), so the
// library's capital and full stop ("The connection was lost.") are dropped.
std::string error_text(int rc) {
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!why.empty() && why.back() == '.') why.pop_back();
    if (why.size() > 1 && std::isupper(static_cast<unsigned char>(why[0])) &&
        !std::isupper(static_cast<unsigned char>(why[1])))
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

} // namespace

bool mqtt_text_ok(std::string_view text) {
    return text.size() <= 65535 &&
           mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

mqtt_link::mqtt_link(mqtt_settings s, std::string program)
    : settings_(std::move(s)), program_(std::move(program)) {
    library_once();
    mosq_ = mosquitto_new(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(), true,
                          this);
    if (!mosq_)
        throw std::runtime_error("cannot set up an MQTT client: " + error_text(MOSQ_ERR_ERRNO));
    auto fail = [&](const std::string& what) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error(what);
    };
    if (settings_.username) {
        const int rc =
            mosquitto_username_pw_set(mosq_, settings_.username->c_str(),
                                      settings_.password ? settings_.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) fail("cannot use the user name: " + error_text(rc));
    }
    if (!settings_.ca_file.empty() || !settings_.ca_path.empty()) {
        const auto or_null = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
        const int rc = mosquitto_tls_set(mosq_, or_null(settings_.ca_file),
                                         or_null(settings_.ca_path), nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            fail("cannot use the certificate authorities of " +
                 (settings_.ca_file.empty() ? settings_.ca_path : settings_.ca_file) + ": " +
                 error_text(rc));
    }
    if (!settings_.will_topic.empty()) {
        const int rc = mosquitto_will_set(mosq_, settings_.will_topic.c_str(),
                                          static_cast<int>(settings_.will_payload.size()),
                                          settings_.will_payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) fail("cannot set the last will: " + error_text(rc));
    }
    mosquitto_connect_callback_set(mosq_, connect_cb);
    mosquitto_disconnect_callback_set(mosq_, disconnect_cb);
    mosquitto_message_callback_set(mosq_, message_cb);
}

mqtt_link::~mqtt_link() {
    closing_ = true;
    if (connected_) {
        // What was published last (the status) goes out before the clean goodbye.
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_want_write(mosq_); ++i)
            if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_destroy(mosq_);
}

std::string mqtt_link::address() const {
    return "broker " + settings_.host + ":" + std::to_string(settings_.port);
}

void mqtt_link::tell(const std::string& what) const {
    // One write, so that the line stays whole beside the program's other output.
    const std::string line = program_ + ": " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void mqtt_link::subscribe(std::string topic) {
    if (connected_) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
    topics_.push_back(std::move(topic));
}

void mqtt_link::start() {
    started_ = true;
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                           settings_.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        socket_ = true;
        misc_at_ = clock::now() + misc_period;
        return;
    }
    tell("cannot connect to " + address() + ": " + error_text(rc) + "; trying again");
    told_failure_ = true;
    retry_at_ = clock::now() + backoff_;
}

void mqtt_link::attempt(clock::time_point now) {
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                           settings_.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        socket_ = true;
        misc_at_ = now + misc_period;
        return;
    }
    backoff_ = std::min(backoff_ * 2, last_backoff);
    retry_at_ = now + backoff_;
}

void mqtt_link::dropped(const std::string& why) {
    if (!socket_ || closing_) return;
    socket_ = false;
    const bool was = connected_;
    connected_ = false;
    if (was) {
        backoff_ = first_backoff;
        tell("connection to " + address() + " lost: " + why + "; connecting again");
    } else {
        if (!told_failure_) tell("cannot connect to " + address() + ": " + why + "; trying again");
        told_failure_ = true;
        backoff_ = std::min(backoff_ * 2, last_backoff);
    }
    retry_at_ = clock::now() + backoff_;
}

void mqtt_link::connect_cb(mosquitto*, void* self, int rc) {
    auto& l = *static_cast<mqtt_link*>(self);
    if (rc != 0) {
        l.tell(l.address() + " refused the connection: " + mosquitto_connack_string(rc));
        mosquitto_disconnect(l.mosq_);
        l.dropped(mosquitto_connack_string(rc));
        return;
    }
    l.connected_ = true;
    l.told_failure_ = false;
    l.backoff_ = first_backoff;
    l.tell((l.was_connected_ ? "connected again to " : "connected to ") + l.address());
    l.was_connected_ = true;
    for (const std::string& t : l.topics_)
        mosquitto_subscribe(l.mosq_, nullptr, t.c_str(), 1);
    l.flush();
    if (l.on_connected_) l.on_connected_();
}

void mqtt_link::disconnect_cb(mosquitto*, void* self, int rc) {
    auto& l = *static_cast<mqtt_link*>(self);
    l.dropped(rc == 0 ? "closed" : error_text(rc));
}

void mqtt_link::message_cb(mosquitto*, void* self, const mosquitto_message* m) {
    auto& l = *static_cast<mqtt_link*>(self);
    l.incoming_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload),
                               static_cast<std::size_t>(std::max(m->payloadlen, 0)))});
}

void mqtt_link::publish(const std::string& topic, std::string_view payload, bool retain,
                        bool hold) {
    if (connected_) {
        const int rc =
            mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 0, retain);
        if (rc != MOSQ_ERR_NO_CONN) return;
    }
    if (retain && !hold) return;
    if (waiting_.size() >= settings_.max_waiting) {
        waiting_.pop_front();
        ++overflowed_;
    }
    waiting_.push_back({topic, std::string(payload), retain});
}

void mqtt_link::flush() {
    while (connected_ && !waiting_.empty()) {
        const held& h = waiting_.front();
        if (mosquitto_publish(mosq_, nullptr, h.topic.c_str(), static_cast<int>(h.payload.size()),
                              h.payload.data(), 0, h.retain) == MOSQ_ERR_NO_CONN)
            return;
        waiting_.pop_front();
    }
}

int mqtt_link::fd() const {
    return socket_ ? mosquitto_socket(mosq_) : -1;
}

short mqtt_link::events() const {
    return static_cast<short>(POLLIN | (socket_ && mosquitto_want_write(mosq_) ? POLLOUT : 0));
}

mqtt_link::clock::time_point mqtt_link::deadline() const {
    return socket_ ? misc_at_ : retry_at_;
}

void mqtt_link::step(short revents, clock::time_point now) {
    if (!started_) return;
    if (!socket_) {
        if (now >= retry_at_) attempt(now);
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        const int rc = mosquitto_loop_read(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) return dropped(error_text(rc));
    }
    if (socket_ && mosquitto_want_write(mosq_)) {
        const int rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) return dropped(error_text(rc));
    }
    if (socket_ && now >= misc_at_) {
        misc_at_ = now + misc_period;
        const int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) return dropped(error_text(rc));
    }
}

} // namespace ferrovane::tools
