#include "tests/tools/mqtt_broker.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ferrovane::test {
namespace {

using namespace std::chrono_literals;

} // namespace

std::uint16_t free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(s);
    return ntohs(a.sin_port);
}

namespace {

bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

mqtt_broker::mqtt_broker(const std::string& extra, std::uint16_t port) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = port ? port : free_loopback_port();
        const auto conf =
            dir_.write("mosquitto.conf", "listener " + std::to_string(port_) +
                                             " 127.0.0.1\npersistence false\n" +
                                             // As root it would become the user
                                             // mosquitto, who cannot read our files.
                                             (::geteuid() == 0 ? "user root\n" : "") + extra);
        const std::string conf_s = conf.string();
        char* argv[] = {const_cast<char*>("/usr/sbin/mosquitto"), const_cast<char*>("-c"),
                        const_cast<char*>(conf_s.c_str()), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (dir_.path() / "broker.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int pid = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start /usr/sbin/mosquitto");
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200; ++i) {
            if (accepts(port_)) {
                pid_ = pid;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break; // the port was taken meanwhile
            std::this_thread::sleep_for(10ms);
        }
        if (pid_ < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            if (port) break;
        }
    }
    if (pid_ < 0)
        throw std::runtime_error("mosquitto did not start: " +
                                 read_file(dir_.path() / "broker.log"));
}

void mqtt_broker::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

mqtt_broker::~mqtt_broker() {
    stop();
}

mqtt_subscriber::mqtt_subscriber(std::uint16_t port, const std::string& topic,
                                 std::optional<std::pair<std::string, std::string>> login) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (login) mosquitto_username_pw_set(mosq_, login->first.c_str(), login->second.c_str());
    mosquitto_message_callback_set(mosq_, on_message);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscriber cannot connect");
    mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
    mosquitto_loop_start(mosq_);
    // The subscription is in place once a message of our own comes back through it.
    const std::string probe = "ferrovane-test/probe";
    mosquitto_subscribe(mosq_, nullptr, probe.c_str(), 1);
    for (int i = 0; i < 100; ++i) {
        publish(probe, "x");
        if (wait_topic(probe, 100ms)) break;
    }
}

mqtt_subscriber::~mqtt_subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void mqtt_subscriber::on_message(mosquitto*, void* self, const ::mosquitto_message* m) {
    auto& s = *static_cast<mqtt_subscriber*>(self);
    {
        std::lock_guard hold(s.lock_);
        s.got_.push_back({m->topic,
                          std::string(static_cast<const char*>(m->payload),
                                      static_cast<std::size_t>(m->payloadlen)),
                          m->retain, std::chrono::steady_clock::now()});
    }
    s.arrived_.notify_all();
}

std::optional<mqtt_message>
mqtt_subscriber::wait(const std::function<bool(const mqtt_message&)>& pred,
                      std::chrono::milliseconds limit, std::size_t from) {
    std::unique_lock hold(lock_);
    std::optional<mqtt_message> found;
    arrived_.wait_for(hold, limit, [&] {
        for (std::size_t i = from; i < got_.size(); ++i)
            if (pred(got_[i])) {
                found = got_[i];
                return true;
            }
        return false;
    });
    return found;
}

std::vector<mqtt_message> mqtt_subscriber::all() const {
    std::lock_guard hold(lock_);
    return got_;
}

std::size_t mqtt_subscriber::count() const {
    std::lock_guard hold(lock_);
    return got_.size();
}

void mqtt_subscriber::publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, false);
}

} // namespace ferrovane::test
