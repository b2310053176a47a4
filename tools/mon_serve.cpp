// ferrovane-mon serve: shares this machine's bus over TCP with the programs that speak the
// LbServer protocol (layout programs, throttles, other monitors), this one's own console
// included, until Ctrl-C or SIGTERM.
//
//   $ ferrovane-mon serve /dev/ttyUSB0
//   listening on 127.0.0.1:1234
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "ferrovane/version.hpp"
#include "platform/event.hpp"
#include "platform/socket.hpp"
#include "sim/port_provider.hpp"
#include "tools/discovery.hpp"
#include "tools/lb_server.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/session.hpp"

#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

namespace pf = ferrovane::platform;

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon serve PORT [--listen ADDRESS:PORT] [--max-clients N]
                          [--idle-timeout S] [--line-timeout S]
                          [--adapter KIND] [--baud N] [--no-flow-control]
Opens PORT and shares the bus with every program that connects over TCP and speaks the
LocoNet-over-TCP (LbServer) protocol, version 2: each client gets every message on the
bus, its own included, as RECEIVE lines (one that fails its checksum as ERROR CHECKSUM),
and each SEND it makes goes on the bus through this program's confirmed send and is
answered SENT OK, or SENT ERROR with the reason. Clients take turns; one message is on its
way at a time. A client that shuts its side gets the answers to every SEND it sent first. Ferrovane itself connects with the port name
lbserver://HOST[:PORT]. PORT is COM1.. (/dev/ttyS0..), a device path, SIM (a simulated
bus started in this process), or lbserver://HOST[:PORT], another server.

The first line on standard output says where it listens: "listening on 127.0.0.1:1234".
Connections and departures are told on standard error.

)";

constexpr std::string_view help_tail = R"(
Limits: a line longer than 1024 bytes closes that client, told "ERROR LINE ..."; a client that stops reading is
dropped once 256 KiB wait for it; while 16 SENDs of one client wait their turn, its further
input waits in TCP. A SEND with bad hex, a wrong length or checksum or no opcode byte is
answered SENT ERROR and never reaches the bus; other lines are answered ERROR LINE.

Ctrl-C or SIGTERM stops the server, closing every client.

Exit status: 0 when stopped, 1 when PORT or the listening address cannot be opened or the
port fails while serving, 2 on a bad argument.
)";

struct serve_options {
    std::optional<std::string> port;
    pf::host_port listen{"127.0.0.1", 1234};
    serve_limits limits;
    vrk_link_settings link;
};

cli::outcome listen_at(serve_options& o, std::string_view v) {
    const auto hp = pf::parse_host_port(v, lbserver::default_port);
    if (!hp) return "--listen '" + printable(v) + "' is not ADDRESS:PORT";
    o.listen = *hp;
    return cli::ok();
}

cli::outcome max_clients(serve_options& o, std::string_view v) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 1000)
        return "--max-clients '" + printable(v) + "' is not 1..1000";
    o.limits.max_clients = n;
    return cli::ok();
}

cli::outcome seconds(std::string_view option, std::string_view v, std::chrono::milliseconds& into) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 86400)
        return std::string(option) + " '" + printable(v) + "' is not 1..86400 seconds";
    into = std::chrono::seconds(n);
    return cli::ok();
}

constexpr cli::option<serve_options> own_options[] = {
    {{"--listen", "", "ADDRESS:PORT",
      "where to listen; the default is 127.0.0.1:1234, this machine only. PORT 0 lets the "
      "system choose one, [::1]:PORT is IPv6, 0.0.0.0:1234 every network. Anyone who can "
      "connect can drive the layout: switch track power, move locomotives, program decoders. "
      "The protocol has no password and no encryption, so listen on other networks only "
      "where everyone on them is trusted.",
      "", "ADDRESS:PORT"},
     listen_at},
    {{"--max-clients", "", "N",
      "clients served at once, 1 to 1000 (default 32); when all places are taken, a new "
      "client takes the place of one idle past --idle-timeout, or is told \"ERROR server "
      "full: ...\" and closed",
      "", "a number"},
     max_clients},
    {{"--idle-timeout", "", "S",
      "a client that has sent no complete line for S seconds (default 60) gives up its place "
      "when the server is full; until then it keeps listening",
      "", "seconds"},
     [](serve_options& o, std::string_view v) {
         return seconds("--idle-timeout", v, o.limits.idle_limit);
     }},
    {{"--line-timeout", "", "S",
      "a client that leaves a line unfinished for S seconds (default 10) is told \"ERROR LINE "
      "no end of line within S s\" and closed",
      "", "seconds"},
     [](serve_options& o, std::string_view v) {
         return seconds("--line-timeout", v, o.limits.line_limit);
     }},
};

const cli::table<serve_options>& table() {
    static const auto t = cli::table<serve_options>()
                              .add({"serve", own_options})
                              .add(link_group, &serve_options::link)
                              .add_help();
    return t;
}

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "Ferrovane on layout-pc": the name layout programs list.
std::string announce_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "Ferrovane";
    return "Ferrovane on " + std::string(host);
}

int run_serve(serve_options& opts) {
    port_session session({"ferrovane-mon serve", opts.link, {}});
    if (!session.ready()) return 1;
    std::optional<pf::tcp_listener> listener;
    try {
        listener.emplace(opts.listen.host, opts.listen.port);
    } catch (const pf::net_error& e) {
        session.tell("cannot listen on " +
                     pf::format_host_port(opts.listen.host, opts.listen.port) + ": " + e.detail());
        return 1;
    }
    lb_server server(session.driver(), std::move(*listener), opts.limits,
                     "Ferrovane " + std::string(project_version) + " ferrovane-mon serve",
                     &std::cerr);
    // When PORT is another server: its reports of the bus on to the clients.
    server.relay_from(session.link_said());
    if (!session.connect(*opts.port)) return 1;
    std::cout << "listening on " << server.address() << std::endl;
    // Beyond this machine, the network is told where the bus is.
    std::optional<lbserver_announcer> announced;
    if (!is_loopback(opts.listen.host)) {
        announced.emplace(announce_name(), server.port());
        if (const std::string why = announced->error(); !why.empty())
            session.tell("not announced on the network: " + why);
    }
    server.run(session.signals().fd(), session.port_failed());
    session.stop_requested(); // a stop signal is taken, not delivered once unblocked
    return session.port_failed().is_set() ? 1 : 0;
}

int mon_serve(mon_args args) {
    serve_options opts;
    const auto operand = [&](std::string_view a) { return take_port(a, opts.port); };
    if (auto status = parse_args("serve", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    if (!opts.port) return usage_error("serve", "no PORT given");
    return run_serve(opts);
}

} // namespace

const subcommand serve_command{"serve",
                               "PORT [--listen ADDR:PORT]",
                               "share the bus over TCP (LbServer protocol)",
                               operands::port,
                               mon_serve,
                               [] { return table().list(); }};

} // namespace ferrovane::tools
