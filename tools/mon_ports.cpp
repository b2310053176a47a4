// ferrovane-mon ports: the ports this machine can open, and the LocoNet-over-TCP servers
// that announce themselves on the local network, one per line, as PORT names.
//
//   $ ferrovane-mon ports
//   /dev/serial/by-id/usb-RR-CirKits_LocoBuffer-USB_A1-if00-port0 (LocoBuffer-USB)
//   SIM
//   lbserver://192.0.2.7:1234 (Ferrovane on layout-pc, layout-pc.local)
#include "tools/discovery.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/port_choices.hpp"

#include <charconv>
#include <iostream>

namespace ferrovane::tools {
namespace {

constexpr std::string_view help_head = R"(Usage: ferrovane-mon ports [--wait S]
Lists the ports this machine can open (COM1.. and the serial adapters found, a known
interface with what it is, then SIM), and the LocoNet-over-TCP servers that announce
themselves on the local network as _lbserver._tcp (ferrovane-mon serve does when it listens
beyond this machine), each as lbserver://ADDRESS:PORT with its name and host. Servers are
looked for through the Avahi daemon; without one the serial ports are still listed.

)";

constexpr std::string_view help_tail = R"(
Exit status: 0, also when no server was found or the Avahi daemon cannot be reached (a line
on standard error says so); 2 on a bad argument.
)";

struct ports_options {
    std::chrono::milliseconds wait{2000};
};

constexpr cli::option<ports_options> own_options[] = {
    {{"--wait", "", "S",
      "how long to look for servers, 1 to 60 seconds (default 2); the list ends sooner once "
      "the network has answered",
      "", "seconds"},
     [](ports_options& o, std::string_view v) -> cli::outcome {
         unsigned n = 0;
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 60)
             return "--wait '" + printable(v) + "' is not 1..60 seconds";
         o.wait = std::chrono::seconds(n);
         return cli::ok();
     }},
};

const cli::table<ports_options>& table() {
    static const auto t = cli::table<ports_options>().add({"ports", own_options}).add_help();
    return t;
}

int mon_ports(mon_args args) {
    ports_options opts;
    const auto operand = [](std::string_view a) -> cli::outcome {
        return "unexpected argument '" + printable(a) + "'";
    };
    if (auto status = parse_args("ports", table(), args, opts, operand, {help_head, help_tail}))
        return *status;
    for (const std::string& p : port_choices())
        std::cout << p << '\n';
    std::cout.flush();
    const found_servers found = find_lbservers(opts.wait);
    for (const found_server& s : found.servers)
        std::cout << s.url() << " (" << printable(s.name)
                  << (s.host.empty() ? "" : ", " + printable(s.host)) << ")\n";
    if (!found.error.empty())
        std::cerr << "ferrovane-mon ports: no servers looked for: " << found.error << '\n';
    return 0;
}

} // namespace

const subcommand ports_command{
    "ports",        "[--wait S]", "list the serial ports and the TCP servers on the network",
    operands::none, mon_ports,    [] { return table().list(); }};

} // namespace ferrovane::tools
