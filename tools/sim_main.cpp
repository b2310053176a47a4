// ferrovane-sim: serves a simulated LocoNet on a pseudo-terminal until Ctrl-C or SIGTERM.
//
//   $ ferrovane-sim --link /tmp/loconet -v
//   /dev/pts/4
//       1.204331 client wrote 83 7C
//       1.205546 adapter echoed 83 7C
#include "ferrovane/version.hpp"
#include "msg/text.hpp"
#include "sim/bus.hpp"
#include "sim/replay.hpp"
#include "tools/signal_watch.hpp"
#include "tools/sim_options.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace sim = ferrovane::sim;

constexpr std::string_view usage_head =
    "Usage: ferrovane-sim [OPTION]...\n"
    "Serves a simulated LocoNet on a pseudo-terminal: an adapter that echoes every byte,\n"
    "a command station with its programming track, other nodes' traffic, and faults on\n"
    "demand. Prints the port to open, then runs until interrupted.\n"
    "\n";

void list_faults() {
    std::printf("Faults: --fault KIND[,opcode=HEX][,skip=N][,count=N][,p=X][,delay=MS][,keep=N]\n"
                "  opcode  only messages with this opcode (or answering a request with it)\n"
                "  skip    let this many matching messages pass first (default 0)\n"
                "  count   then hit this many (default -1: all)\n"
                "  p       chance for each, drawn from --seed (default 1)\n\n");
    for (const sim::fault f : sim::all_faults()) {
        const std::string name(sim::fault_name(f));
        const std::string help(sim::fault_help(f));
        std::printf("  %-22s %s\n", name.c_str(), help.c_str());
    }
}

// The symbolic link that names the port while the simulator runs. It only ever replaces
// or removes a symbolic link, never a file or a directory someone else put there.
class port_link {
public:
    explicit port_link(std::string path) : path_(std::move(path)) {}
    port_link(const port_link&) = delete;
    port_link& operator=(const port_link&) = delete;
    ~port_link() { remove(); }

    bool point_to(const std::string& target, std::string& error) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = "refusing to replace " + path_ + ": it is not a symbolic link";
                return false;
            }
            // Swapped in whole, so that nobody finds the name missing.
            const std::string tmp = path_ + ".ferrovane-sim." + std::to_string(::getpid());
            ::unlink(tmp.c_str());
            if (::symlink(target.c_str(), tmp.c_str()) != 0 ||
                ::rename(tmp.c_str(), path_.c_str()) != 0) {
                error = "cannot link " + path_ + ": " + std::strerror(errno);
                ::unlink(tmp.c_str());
                return false;
            }
        } else if (::symlink(target.c_str(), path_.c_str()) != 0) {
            error = "cannot link " + path_ + ": " + std::strerror(errno);
            return false;
        }
        target_ = target;
        return true;
    }

    // Removes the link if it still names this simulator's port.
    void remove() {
        if (target_.empty()) return;
        char buf[4096];
        const ssize_t n = ::readlink(path_.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target_)
            ::unlink(path_.c_str());
        target_.clear();
    }

private:
    std::string path_;
    std::string target_;
};

int fail_usage(const std::string& message) {
    std::fprintf(stderr, "ferrovane-sim: %s\nTry 'ferrovane-sim --help'.\n", message.c_str());
    return 2;
}

// The run's settings from the arguments; the exit status instead when they end the run
// (--help, --version, --list-faults, a usage error).
std::optional<int> parse(int argc, char** argv, ferrovane::tools::sim_settings& settings) {
    namespace cli = ferrovane::tools::cli;
    settings.bus.log_capacity = 10'000; // the program prints the log as it goes and keeps little
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto& table = ferrovane::tools::sim_table();
    const auto end = table.parse(args, settings, [](std::string_view a) -> cli::outcome {
        return "unexpected argument '" + ferrovane::msg::printable(a) + "'";
    });
    if (end.help) {
        std::fputs((std::string(usage_head) + cli::format_help(table.list())).c_str(), stdout);
        return 0;
    }
    if (end.error) return fail_usage(*end.error);
    if (settings.version) {
        std::printf("ferrovane-sim %s\n", std::string(ferrovane::project_version).c_str());
        return 0;
    }
    if (settings.list_faults) {
        list_faults();
        return 0;
    }
    if (settings.replay_tuned && settings.replay.path.empty())
        return fail_usage("--speed and --loop need --replay");
    return std::nullopt;
}

// Keeps the symbolic link on the port as it comes and goes. Listeners run on threads of
// their own; the link follows the port apart from the printing, which a slow terminal may
// hold up.
void follow_port(sim::bus& bus, std::optional<port_link>& link, std::size_t first_entry) {
    if (!link) return;
    bus.on_log(
        [&link](const sim::log_entry& e) {
            if (e.kind != sim::log_kind::port) return;
            std::string error;
            if (e.note.empty())
                link->remove();
            else if (!link->point_to(e.note, error))
                std::fprintf(stderr, "ferrovane-sim: %s\n", error.c_str());
        },
        first_entry);
}

// Prints the log as -v and -vv ask; what a client did before, such as opening the port at
// once, is delivered first.
void print_log(sim::bus& bus, int verbose, std::size_t first_entry) {
    auto show = [verbose](const sim::log_entry& e) {
        const bool bytes = e.kind == sim::log_kind::byte_in || e.kind == sim::log_kind::byte_out;
        // A recording that went bad while it played is said whatever the verbosity.
        if (e.kind == sim::log_kind::event && e.note.starts_with("replay stopped: "))
            std::fprintf(stderr, "ferrovane-sim: %s\n", e.note.c_str());
        if (e.kind != sim::log_kind::port && (verbose == 0 || (bytes && verbose < 2))) return;
        const double seconds = std::chrono::duration<double>(e.at).count();
        std::printf("%12.6f %s\n", seconds, sim::to_text(e).c_str());
        std::fflush(stdout);
    };
    bus.on_log(show, first_entry);
}

// Waits for a stop signal. The recording plays from when a client first has the port open,
// so that it sees all of it, after a moment for the client to set the port up: a driver
// empties its input once it has opened the port.
void wait_for_stop(const ferrovane::tools::signal_watch& signals, sim::bus& bus,
                   std::unique_ptr<sim::replay> recording) {
    pollfd pfd{signals.fd(), POLLIN, 0};
    for (int n = 0; (n = ::poll(&pfd, 1, recording ? 10 : -1)) <= 0;) {
        if (n < 0 && errno != EINTR) break;
        if (recording && bus.client_open())
            bus.play(std::move(recording), std::chrono::milliseconds{100});
    }
    signals.take();
}

// Serves the bus until a stop signal; the exit status.
int serve(const ferrovane::tools::sim_settings& settings, std::unique_ptr<sim::replay> recording) {
    // Before the bus starts its thread, so that no thread ever runs a handler.
    const ferrovane::tools::signal_watch signals;
    if (signals.fd() < 0) {
        std::fprintf(stderr, "ferrovane-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    std::optional<port_link> link; // outlives the bus, whose thread may move it
    sim::bus bus(settings.bus);
    const std::size_t first_entry = bus.log_end(); // after the port's, shown as the path
    bus.set_prog_track(settings.track);
    for (const sim::fault_rule& f : settings.faults)
        bus.add_fault(f);
    const std::string path = bus.slave_path();
    if (!settings.link_path.empty()) {
        link.emplace(settings.link_path);
        std::string error;
        if (!link->point_to(path, error)) {
            std::fprintf(stderr, "ferrovane-sim: %s\n", error.c_str());
            return 1;
        }
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    follow_port(bus, link, first_entry);
    print_log(bus, settings.verbose, first_entry);
    wait_for_stop(signals, bus, std::move(recording));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ferrovane::tools::sim_settings settings;
    if (const auto status = parse(argc, argv, settings)) return *status;
    // A bad recording is refused before the port is offered.
    std::unique_ptr<sim::replay> recording;
    if (!settings.replay.path.empty()) {
        sim::replay_error error;
        recording = sim::replay::open(settings.replay, error);
        if (!recording) {
            std::fprintf(stderr, "ferrovane-sim: %s\n", error.what.c_str());
            return error.content ? 2 : 1;
        }
    }
    try {
        return serve(settings, std::move(recording));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ferrovane-sim: %s\n", e.what());
        return 1;
    }
}
