// ferrovane-sim: serves a simulated LocoNet on a pseudo-terminal until Ctrl-C or SIGTERM.
//
//   $ ferrovane-sim --link /tmp/loconet -v
//   /dev/pts/4
//       1.204331 client wrote 83 7C
//       1.205546 adapter echoed 83 7C
#include "ferrovane/version.hpp"
#include "sim/bus.hpp"
#include "sim/replay.hpp"
#include "tools/link_options.hpp"
#include "tools/signal_watch.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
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

constexpr const char* usage_text =
    "Usage: ferrovane-sim [OPTION]...\n"
    "Serves a simulated LocoNet on a pseudo-terminal: an adapter that echoes every byte,\n"
    "a command station with its programming track, other nodes' traffic, and faults on\n"
    "demand. Prints the port to open, then runs until interrupted.\n"
    "\n"
    "  -l, --link PATH          keep a symbolic link PATH to the port while running\n"
    "      --adapter KIND       the client's interface: ms100 (default: every byte echoed as it\n"
    "                           crosses), locobuffer or pr3 (the whole message echoed once\n"
    "                           it has crossed; pr3 also takes the mode message D3 10 mm)\n"
    "      --unpaced            bytes and line gaps take no time (default: wire time at 16457 "
    "baud)\n"
    "      --delay MS           the station's processing delay (default 2)\n"
    "      --programmer PRESET  programming task times: fast, realistic or slow (default fast)\n"
    "      --prog-track WHAT    on the programming track: decoder, empty or deaf (default "
    "decoder)\n"
    "      --seed N             seed of the faults' and the background's choices (default 1)\n"
    "      --background RATE    other nodes' messages per second, or 'saturated'\n"
    "      --no-station         no command station: echo only\n"
    "      --loco-slots N       loco slots 1..N (default 119)\n"
    "      --switch-reports     turnout decoders report each move with OPC_SW_REP\n"
    "      --switch-when-off    accept OPC_SW_REQ while track power is off\n"
    "      --fault RULE         inject a fault; repeatable; see --list-faults\n"
    "      --list-faults        list the faults and how to select them\n"
    "      --replay FILE        play a recording (ferrovane-mon live --record) onto the bus as\n"
    "                           other nodes' traffic with its recorded gaps, from when a\n"
    "                           client first opens the port: its own-marked commands too,\n"
    "                           and refused input as the bytes it was\n"
    "      --speed X            play the recording X times as fast (0.01 to 1000, default 1)\n"
    "      --loop               start the recording again once it has played\n"
    "  -v, --verbose            print every message; twice: every byte as well\n"
    "  -h, --help               show this help\n"
    "  -V, --version            show the version\n";

enum option_id {
    opt_unpaced = 256,
    opt_adapter,
    opt_delay,
    opt_programmer,
    opt_prog_track,
    opt_seed,
    opt_background,
    opt_no_station,
    opt_loco_slots,
    opt_switch_reports,
    opt_switch_when_off,
    opt_fault,
    opt_list_faults,
    opt_replay,
    opt_speed,
    opt_loop,
};

const option long_options[] = {
    {"link", required_argument, nullptr, 'l'},
    {"adapter", required_argument, nullptr, opt_adapter},
    {"unpaced", no_argument, nullptr, opt_unpaced},
    {"delay", required_argument, nullptr, opt_delay},
    {"programmer", required_argument, nullptr, opt_programmer},
    {"prog-track", required_argument, nullptr, opt_prog_track},
    {"seed", required_argument, nullptr, opt_seed},
    {"background", required_argument, nullptr, opt_background},
    {"no-station", no_argument, nullptr, opt_no_station},
    {"loco-slots", required_argument, nullptr, opt_loco_slots},
    {"switch-reports", no_argument, nullptr, opt_switch_reports},
    {"switch-when-off", no_argument, nullptr, opt_switch_when_off},
    {"fault", required_argument, nullptr, opt_fault},
    {"list-faults", no_argument, nullptr, opt_list_faults},
    {"replay", required_argument, nullptr, opt_replay},
    {"speed", required_argument, nullptr, opt_speed},
    {"loop", no_argument, nullptr, opt_loop},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

template <typename T>
bool parse_number(std::string_view s, T& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// A number within [lo, hi] (which also keeps out NaN); out is left alone otherwise.
template <typename T>
bool parse_within(std::string_view s, T lo, T hi, T& out) {
    T v{};
    if (!parse_number(s, v) || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// The number options' bounds, said whenever a value is refused. The station's delay stays
// far below what a duration can hold; no bus carries more than a few hundred messages a
// second, saturated being its own word.
constexpr long max_delay_ms = 60'000;
constexpr double max_background_rate = 10'000;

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

} // namespace

int main(int argc, char** argv) {
    sim::options opts;
    opts.log_capacity = 10'000; // the program prints the log as it goes and keeps little
    std::vector<sim::fault_rule> faults;
    std::string link_path;
    sim::prog_track track = sim::prog_track::decoder;
    sim::replay_options replay;
    bool replay_tuned = false; // --speed or --loop given
    int verbose = 0;

    for (int c; (c = ::getopt_long(argc, argv, "l:vhV", long_options, nullptr)) != -1;) {
        const std::string_view arg = optarg ? optarg : "";
        std::string error;
        switch (c) {
        case 'l':
            link_path = arg;
            break;
        case opt_unpaced:
            opts.paced = false;
            break;
        case opt_adapter: {
            std::string kind;
            if (!ferrovane::tools::parse_adapter_kind(arg, kind, error)) return fail_usage(error);
            opts.adapter = ferrovane::tools::sim_adapter_of(kind);
            break;
        }
        case opt_delay: {
            long ms = 0;
            if (!parse_within(arg, 0L, max_delay_ms, ms))
                return fail_usage("bad --delay '" + std::string(arg) + "' (0 to " +
                                  std::to_string(max_delay_ms) + " ms)");
            opts.processing_delay = std::chrono::milliseconds{ms};
            break;
        }
        case opt_programmer:
            if (arg == "fast")
                opts.programmer = sim::prog_timing::fast();
            else if (arg == "realistic")
                opts.programmer = sim::prog_timing::realistic();
            else if (arg == "slow")
                opts.programmer = sim::prog_timing::slow();
            else
                return fail_usage("bad --programmer '" + std::string(arg) + "'");
            break;
        case opt_prog_track:
            if (arg == "decoder")
                track = sim::prog_track::decoder;
            else if (arg == "empty")
                track = sim::prog_track::empty;
            else if (arg == "deaf")
                track = sim::prog_track::deaf;
            else
                return fail_usage("bad --prog-track '" + std::string(arg) + "'");
            break;
        case opt_seed:
            if (!parse_number(arg, opts.seed))
                return fail_usage("bad --seed '" + std::string(arg) + "' (0 to " +
                                  std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")");
            break;
        case opt_background:
            if (arg == "saturated")
                opts.background_rate = sim::saturated;
            else if (!parse_within(arg, 0.0, max_background_rate, opts.background_rate))
                return fail_usage("bad --background '" + std::string(arg) +
                                  "' (0 to 10000 messages a second, or saturated)");
            break;
        case opt_no_station:
            opts.station = false;
            break;
        case opt_loco_slots:
            if (!parse_within(arg, 1, 119, opts.loco_slots))
                return fail_usage("bad --loco-slots '" + std::string(arg) + "' (1 to 119)");
            break;
        case opt_switch_reports:
            opts.switch_reports = true;
            break;
        case opt_switch_when_off:
            opts.switch_refused_when_off = false;
            break;
        case opt_fault: {
            auto rule = sim::parse_fault(arg, error);
            if (!rule) return fail_usage(error);
            faults.push_back(*rule);
            break;
        }
        case opt_list_faults:
            list_faults();
            return 0;
        case opt_replay:
            replay.path = arg;
            break;
        case opt_speed:
            if (!parse_within(arg, replay.min_speed, replay.max_speed, replay.speed))
                return fail_usage("bad --speed '" + std::string(arg) + "' (0.01 to 1000)");
            replay_tuned = true;
            break;
        case opt_loop:
            replay.loop = true;
            replay_tuned = true;
            break;
        case 'v':
            ++verbose;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return 0;
        case 'V':
            std::printf("ferrovane-sim %s\n", std::string(ferrovane::project_version).c_str());
            return 0;
        default:
            return 2; // getopt has said what was wrong
        }
    }
    if (optind < argc) return fail_usage(std::string("unexpected argument '") + argv[optind] + "'");
    if (replay_tuned && replay.path.empty()) return fail_usage("--speed and --loop need --replay");

    // A bad recording is refused before the port is offered.
    std::unique_ptr<sim::replay> recording;
    if (!replay.path.empty()) {
        sim::replay_error error;
        recording = sim::replay::open(replay, error);
        if (!recording) {
            std::fprintf(stderr, "ferrovane-sim: %s\n", error.what.c_str());
            return error.content ? 2 : 1;
        }
    }

    // Before the bus starts its thread, so that no thread ever runs a handler.
    const ferrovane::tools::signal_watch signals;
    if (signals.fd() < 0) {
        std::fprintf(stderr, "ferrovane-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    int status = 0;
    try {
        std::optional<port_link> link; // outlives the bus, whose thread may move it
        sim::bus bus(opts);
        const std::size_t first_entry = bus.log_end(); // after the port's, shown as the path
        bus.set_prog_track(track);
        for (const sim::fault_rule& f : faults)
            bus.add_fault(f);

        const std::string path = bus.slave_path();
        if (!link_path.empty()) {
            link.emplace(link_path);
            std::string error;
            if (!link->point_to(path, error)) {
                std::fprintf(stderr, "ferrovane-sim: %s\n", error.c_str());
                return 1;
            }
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);

        // Listeners run on threads of their own; the main thread only waits for a signal
        // meanwhile. What a client did before this, such as opening the port at once, is
        // delivered first. The link follows the port apart from the printing, which a slow
        // terminal may hold up.
        if (link)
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
        auto show = [verbose](const sim::log_entry& e) {
            const bool bytes =
                e.kind == sim::log_kind::byte_in || e.kind == sim::log_kind::byte_out;
            // A recording that went bad while it played is said whatever the verbosity.
            if (e.kind == sim::log_kind::event && e.note.starts_with("replay stopped: "))
                std::fprintf(stderr, "ferrovane-sim: %s\n", e.note.c_str());
            if (e.kind != sim::log_kind::port && (verbose == 0 || (bytes && verbose < 2))) return;
            const double seconds = std::chrono::duration<double>(e.at).count();
            std::printf("%12.6f %s\n", seconds, sim::to_text(e).c_str());
            std::fflush(stdout);
        };
        bus.on_log(show, first_entry);

        // The recording plays from when a client first has the port open, so that it sees
        // all of it, after a moment for the client to set the port up: a driver empties its
        // input once it has opened the port.
        pollfd pfd{signals.fd(), POLLIN, 0};
        for (int n = 0; (n = ::poll(&pfd, 1, recording ? 10 : -1)) <= 0;) {
            if (n < 0 && errno != EINTR) break;
            if (recording && bus.client_open())
                bus.play(std::move(recording), std::chrono::milliseconds{100});
        }
        signals.take();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ferrovane-sim: %s\n", e.what());
        status = 1;
    }
    return status;
}
