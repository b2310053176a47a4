// LocoNet-over-TCP servers on the local network, as the layout's interfaces and servers
// announce themselves: the service type _lbserver._tcp over mDNS/DNS-SD, through the Avahi
// daemon on the system message bus.
//
//   lbserver_announcer a("Ferrovane on layout-pc", 1234);   // announced while it lives
//   find_lbservers(2s) -> {{"Ferrovane on layout-pc", "layout-pc.local", "192.0.2.7", 1234}}
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ferrovane::tools {

inline constexpr const char* lbserver_service_type = "_lbserver._tcp";

// Announces a server while it lives, on every interface the daemon serves; a name taken on
// the network is replaced by the daemon's next alternative. Never throws: a daemon that
// cannot be reached leaves the server unannounced, and error() says why.
class lbserver_announcer {
public:
    lbserver_announcer(std::string name, std::uint16_t port);
    ~lbserver_announcer();
    lbserver_announcer(const lbserver_announcer&) = delete;
    lbserver_announcer& operator=(const lbserver_announcer&) = delete;

    // Empty while the announcement stands or is on its way.
    std::string error() const;

    struct impl;

private:
    std::unique_ptr<impl> p_;
};

struct found_server {
    std::string name;    // the service's name, as announced
    std::string host;    // its host name ("layout-pc.local")
    std::string address; // numeric, IPv4 where it has one
    std::uint16_t port = 0;
    // "lbserver://192.0.2.7:1234", "lbserver://[fe80::1%2]:1234"
    std::string url() const;
};

struct found_servers {
    std::vector<found_server> servers; // by name
    std::string error;                 // why none could be looked for, if so
};

// Looks for servers for up to `wait` (less once every one announced has been resolved).
found_servers find_lbservers(std::chrono::milliseconds wait);

} // namespace ferrovane::tools
