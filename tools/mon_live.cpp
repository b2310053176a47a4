// ferrovane-mon live: every message on the bus as the console's monitor decodes it, in
// arrival order, until Ctrl-C or SIGTERM.
//
//   $ ferrovane-mon live -t -x /dev/ttyUSB0
//   14:02:07.315  BB 03 00 47  OPC_RQ_SL_DATA  ;req slot(  3) data
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "platform/tick.hpp"
#include "sim/port_provider.hpp"
#include "sim/simulator.hpp"
#include "tools/capture_decoder.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/signal_watch.hpp"

#include <chrono>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

namespace pf = ferrovane::platform;

constexpr std::string_view help_text =
    R"(Usage: ferrovane-mon live PORT [-t] [-x]
Connects to PORT and prints every message on the bus as the console's monitor shows it,
oldest first, until Ctrl-C or SIGTERM. PORT is COM1.. (/dev/ttyS0..), a device path, or
SIM, a simulated bus started in this process with a little traffic of other nodes.

  -t         begin each message with the local time it arrived (HH:MM:SS.mmm)
  -x         begin each message with its bytes in hex
  --help     show this text

Exit status: 0 when interrupted, 1 when the port cannot be opened or fails while
monitoring, 2 on a bad argument.
)";

int usage_error(const std::string& what) {
    std::cerr << "ferrovane-mon live: " << what
              << "; 'ferrovane-mon live --help' shows the usage\n";
    return 2;
}

struct live_options {
    bool time = false;
    bool hex = false;
};

// "14:02:07.315": the wall-clock time of a dispatch stamp, which is a tick count.
std::string arrival_time(std::uint32_t stamp) {
    const auto ago = std::chrono::milliseconds(pf::tick_count() - stamp);
    const auto at = std::chrono::system_clock::now() - ago;
    const std::time_t secs = std::chrono::system_clock::to_time_t(at);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms.count()));
    return buf;
}

// The monitor text with the prefix on its first line and continuation lines indented to match.
void print_entry(std::ostream& out, const vrk_loconet_msg& m, const live_options& opts) {
    std::string prefix;
    if (opts.time) prefix += arrival_time(m.stamp) + "  ";
    if (opts.hex) prefix += sim::to_hex({m.raw, static_cast<std::size_t>(m.len)}) + "  ";
    if (prefix.empty()) {
        write_monitor_text(out, m);
        return;
    }
    std::ostringstream text;
    write_monitor_text(text, m);
    std::istringstream lines(text.str());
    std::string line;
    for (bool first = true; std::getline(lines, line); first = false) {
        if (first)
            out << prefix;
        else if (!line.empty())
            out << std::string(prefix.size(), ' ');
        out << line << '\n';
    }
}

} // namespace

int mon_live(mon_args args) {
    live_options opts;
    std::optional<std::string> port;
    for (std::string_view a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << help_text;
            return 0;
        }
        if (a == "-t") {
            opts.time = true;
        } else if (a == "-x") {
            opts.hex = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + std::string(a) + "'");
        } else if (port) {
            return usage_error("more than one PORT given");
        } else {
            port = std::string(a);
        }
    }
    if (!port) return usage_error("no PORT given");

    signal_watch signals;
    if (signals.fd() < 0) {
        std::cerr << "ferrovane-mon live: cannot watch for signals\n";
        return 1;
    }
    // The I/O thread ends on a port failure after showing it; here that ends the run.
    // The driver lets that thread finish on its own, so the presenter owns what it uses.
    auto port_failed = std::make_shared<pf::event>(pf::reset_mode::manual);
    const vrk_presenter previous = set_presenter([port_failed](const vrk_exception& e) {
        std::cerr << "ferrovane-mon live: " << e.text() << '\n';
        port_failed->set();
    });

    sim::options sim_options;
    sim_options.background_rate = 2; // so that a user sees other nodes' traffic
    sim::port_provider sim(sim_options);
    vrk_loconet_ctx monitor(true);
    int status = 0;
    {
        vrk_loconet_hub hub(sim.resolver());
        try {
            hub.connect(*port);
        } catch (const vrk_exception& e) {
            std::cerr << "ferrovane-mon live: " << e.text() << '\n';
            set_presenter(previous);
            return 1;
        }
        hub.attach(monitor);

        pf::event* wake[] = {port_failed.get(), &monitor.send_event};
        for (;;) {
            const auto woke = pf::wait_any(wake, pf::forever, signals.fd(), POLLIN);
            if (woke == std::size_t{0}) {
                status = 1;
                break;
            }
            if (woke == std::size_t{2}) {
                signals.take();
                break;
            }
            monitor.send_event.reset();
            std::deque<vrk_loconet_msg> batch;
            {
                std::lock_guard hold(monitor.queue_lock);
                batch.swap(monitor.reply_queue);
            }
            for (const vrk_loconet_msg& m : batch)
                print_entry(std::cout, m, opts);
            if (!std::cout.flush()) {
                status = 1;
                break;
            }
        }
        hub.detach(monitor);
        hub.close();
    }
    set_presenter(previous);
    return status;
}

} // namespace ferrovane::tools
