// ferrovane-mon bridge: the bus on an MQTT broker, for layout programs, dashboards and home
// automation, until Ctrl-C or SIGTERM.
//
//   $ ferrovane-mon bridge /dev/ttyUSB0 mqtt://localhost/layout
//   $ mosquitto_sub -t 'layout/#' -v
//   layout/message {"kind":"message","hex":"B2 20 41 2C",...}
//   layout/sensor/321 1
#include "platform/socket.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/mqtt_bridge.hpp"
#include "tools/session.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

namespace pf = ferrovane::platform;

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon bridge PORT mqtt://HOST[:PORT]/PREFIX [--credentials FILE]
                          [--ca-file FILE] [--client-id ID] [--hold N] [--iott]
                          [--adapter KIND] [--baud N] [--no-flow-control]
Opens PORT and connects to the MQTT broker at HOST (port 1883; mqtts:// is TLS, port 8883).
Under PREFIX it publishes:
  PREFIX/message     every message on the bus as a JSON object (ferrovane-mon --json's)
  PREFIX/sensor/N    1 or 0, retained; N counts from 1 as layout programs number sensors
  PREFIX/switch/N    closed or thrown, retained
  PREFIX/slot/N      a loco slot as a JSON object, retained (empty once forgotten)
  PREFIX/power       on, off, idle or emergency_stop, retained
  PREFIX/status      online while the bridge runs, offline once it stops or vanishes
It takes requests on PREFIX/send: one message in hex ("B0 00 30 7F", sent once its echo
confirms it) or one of send's commands in its words ("sw-req 1 closed on"), and answers
each on PREFIX/result with a JSON object: the request, ok, the verdict (confirmed,
answered, value_read, refused, failed_on_track, failed, invalid, busy), the value read,
the reply in hex, the error. A request that is not valid never reaches the bus.

When the broker goes away the bridge connects again (after 0.5 s, doubling to 10 s), told
on standard error; meanwhile up to --hold publications wait, the oldest dropped past that
(counted when it stops). Retained state is published again on each connection.

)";

constexpr std::string_view help_tail = R"(
The user name and password come from --credentials or from the environment variables
FERROVANE_MQTT_USER and FERROVANE_MQTT_PASSWORD, never from the command line, where any
user of the machine can read them.

Ctrl-C or SIGTERM stops the bridge.

Exit status: 0 when stopped, 1 when PORT cannot be opened, the port fails or the MQTT
client cannot be set up, 2 on a bad argument.
)";

struct bridge_options {
    std::optional<std::string> port;
    std::optional<std::string> broker;
    mqtt_settings mqtt;
    bridge_settings bridge;
    std::string credentials;
    bool iott = false;
    vrk_link_settings link;
};

// mqtt://HOST[:PORT]/PREFIX, mqtts:// for TLS.
cli::outcome take_broker(bridge_options& o, std::string_view v) {
    const std::string bad = "'" + printable(v) + "' is not mqtt://HOST[:PORT]/PREFIX";
    bool tls = false;
    if (v.rfind("mqtts://", 0) == 0) {
        tls = true;
        v.remove_prefix(8);
    } else if (v.rfind("mqtt://", 0) == 0) {
        v.remove_prefix(7);
    } else {
        return bad;
    }
    const std::size_t slash = v.find('/');
    if (slash == std::string_view::npos || slash + 1 == v.size()) return bad + " (no PREFIX)";
    const std::string_view prefix = v.substr(slash + 1);
    if (prefix.find_first_of("+#") != std::string_view::npos || prefix.back() == '/')
        return "PREFIX '" + printable(prefix) + "' may not hold + or # or end in /";
    const auto hp = pf::parse_host_port(v.substr(0, slash), tls ? 8883 : 1883);
    if (!hp || hp->host.empty()) return bad;
    o.mqtt.host = hp->host;
    o.mqtt.port = hp->port;
    if (tls && o.mqtt.ca_file.empty()) o.mqtt.ca_path = "/etc/ssl/certs";
    o.bridge.prefix = std::string(prefix);
    return cli::ok();
}

constexpr cli::option<bridge_options> own_options[] = {
    {{"--credentials", "", "FILE",
      "the broker's user name on the first line of FILE, its password on the second; keep "
      "FILE readable by you alone",
      "@file", "a FILE"},
     [](bridge_options& o, std::string_view v) {
         o.credentials = std::string(v);
         return cli::ok();
     }},
    {{"--ca-file", "", "FILE",
      "TLS: the broker's certificate must be signed by a certificate authority in FILE (PEM); "
      "with mqtts:// and no --ca-file, the system's authorities",
      "@file", "a FILE"},
     [](bridge_options& o, std::string_view v) {
         o.mqtt.ca_file = std::string(v);
         o.mqtt.ca_path.clear();
         return cli::ok();
     }},
    {{"--iott", "", "",
      "also speak the LocoNet-over-MQTT convention of IoTT nodes (the IoTT Stick and its "
      "MQTT library): every message on the topic lnIn as {\"From\":ID,\"Valid\":1,"
      "\"Data\":[...]}, and the messages other nodes publish there put on the bus, each "
      "confirmed on lnEcho once its echo is seen; ID is --client-id, or ferrovane-HOSTNAME",
      "", ""},
     cli::set_flag<bridge_options, &bridge_options::iott>},
    {{"--hold", "", "N",
      "publications held while the broker is away, 1 to 1000000 (default 10000); past that "
      "the oldest go, and how many is told when the bridge stops",
      "", "a number"},
     [](bridge_options& o, std::string_view v) -> cli::outcome {
         std::size_t n = 0;
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 1'000'000)
             return "--hold '" + printable(v) + "' is not 1..1000000";
         o.mqtt.max_waiting = n;
         return cli::ok();
     }},
    {{"--client-id", "", "ID", "the MQTT client identifier (one is made up otherwise)", "",
      "an ID"},
     [](bridge_options& o, std::string_view v) -> cli::outcome {
         if (v.empty() || v.size() > 23 * 8) return "--client-id must be 1 to 184 bytes";
         if (!mqtt_text_ok(v)) return "--client-id must be UTF-8 text without control characters";
         o.mqtt.client_id = std::string(v);
         return cli::ok();
     }},
};

const cli::table<bridge_options>& table() {
    static const auto t = cli::table<bridge_options>()
                              .add({"bridge", own_options})
                              .add(link_group, &bridge_options::link)
                              .add_help();
    return t;
}

// User name and password from the file, else from the environment; the error text otherwise.
std::optional<std::string> load_credentials(bridge_options& o) {
    if (!o.credentials.empty()) {
        std::ifstream in(o.credentials);
        std::string user, password;
        if (!in || !std::getline(in, user) || user.empty())
            return "cannot read a user name from " + o.credentials;
        std::getline(in, password);
        if (!user.empty() && user.back() == '\r') user.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
        o.mqtt.username = user;
        o.mqtt.password = password;
        return std::nullopt;
    }
    if (const char* user = std::getenv("FERROVANE_MQTT_USER"); user && *user) {
        o.mqtt.username = user;
        if (const char* password = std::getenv("FERROVANE_MQTT_PASSWORD"))
            o.mqtt.password = password;
    }
    return std::nullopt;
}

int run_bridge(bridge_options& opts) {
    port_session session({"ferrovane-mon bridge", opts.link, {}});
    if (!session.ready()) return 1;
    if (auto error = load_credentials(opts)) {
        session.tell(*error);
        return 1;
    }
    if (opts.iott) {
        opts.bridge.iott = true;
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        opts.bridge.node =
            opts.mqtt.client_id.empty() ? "ferrovane-" + std::string(host) : opts.mqtt.client_id;
        if (opts.mqtt.client_id.empty()) opts.mqtt.client_id = opts.bridge.node;
    }
    opts.mqtt.will_topic = opts.bridge.prefix + "/status";
    opts.mqtt.will_payload = "offline";
    std::optional<mqtt_link> link;
    try {
        link.emplace(opts.mqtt, "ferrovane-mon bridge");
    } catch (const std::runtime_error& e) {
        session.tell(e.what());
        return 1;
    }
    if (!session.connect(*opts.port)) return 1;
    std::uint64_t overflowed = 0;
    {
        mqtt_bridge bridge(session.hub(), *link, opts.bridge);
        bridge.run(session.signals().fd(), session.port_failed());
        session.stop_requested(); // a stop signal is taken, not delivered once unblocked
        overflowed = link->overflowed();
        if (const auto lost = bridge.stats().feed_lost)
            session.tell(std::to_string(lost) +
                         " bus messages lost before they could be published");
    }
    if (overflowed)
        session.tell(std::to_string(overflowed) +
                     " publications dropped while the broker was away");
    return session.port_failed().is_set() ? 1 : 0;
}

int mon_bridge(mon_args args) {
    bridge_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        if (opts.broker) return "one broker only: '" + printable(a) + "'";
        opts.broker = std::string(a);
        return cli::ok();
    };
    if (auto status = parse_args("bridge", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    if (!opts.port) return usage_error("bridge", "no PORT given");
    if (!opts.broker) return usage_error("bridge", "no mqtt://HOST[:PORT]/PREFIX given");
    if (auto bad = take_broker(opts, *opts.broker)) return usage_error("bridge", *bad);
    return run_bridge(opts);
}

} // namespace

const subcommand bridge_command{"bridge",
                                "PORT mqtt://HOST/PREFIX",
                                "publish the bus on an MQTT broker, take commands from it",
                                operands::port,
                                mon_bridge,
                                [] { return table().list(); }};

} // namespace ferrovane::tools
