// The serial driver over the simulated bus with wire pacing, figures as ratios:
// - send_cmd's time to return for OPC_GPON (completes on its echo; back to back, and each
//   from a line quiet for 10 ms) and for a 14-byte OPC_WR_SL_DATA (completes on the
//   station's acknowledgement), against the command's own wire time (median, mean, worst),
//   and the writes each took;
// - the floor under the OPC_GPON figures: the same hand-offs with nothing but the system's
//   own parts, on this machine, in the same run;
// - commands confirmed on their first write: on a quiet bus, on a saturated bus, and on a
//   quiet bus with every core kept busy by spinning threads;
// - CPU time per second of a connected driver on a quiet bus, against the same bus with no
//   driver connected;
// - a saturated bus for FERROVANE_BENCH_LOAD_S seconds (default 60): messages dispatched
//   against messages sent, the receive byte queue's peak against the longest message, and
//   CPU time per second against the saturated bus with no driver connected; per message
//   received, the driver's CPU and its threads' wake-ups (voluntary context switches of the
//   process, against the bus alone; and the driver's own count of its threads' wake-ups).
#include "bench/bench_support.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "platform/thread.hpp"
#include "platform/wake_lead.hpp"
#include "sim/bus.hpp"
#include "sim/pty_port.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ferrovane::bench::byte_wire_s;
using ferrovane::bench::median;

namespace pf = ferrovane::platform;
namespace sim = ferrovane::sim;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of the whole process: each is a thread going to sleep.
double sleeps() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
}

// Threads that keep every core busy until they go.
class spinners {
public:
    spinners() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([](const std::stop_token& stop) {
                volatile unsigned long x = 0;
                while (!stop.stop_requested())
                    x = x + 1;
            });
    }

private:
    std::vector<std::jthread> threads_;
};

std::size_t client_writes(const sim::bus& bus, std::size_t from) {
    std::size_t n = 0;
    for (const sim::log_entry& e : bus.log(from))
        if (e.kind == sim::log_kind::message && e.who == sim::party::client) ++n;
    return n;
}

// Sends `cmd` `rounds` times, back to back or each after `quiet` of silence on the line;
// counters give the median, mean and worst return time over its wire time.
void time_sends(benchmark::State& state, const vrk_loconet_msg& cmd, std::size_t wire_bytes,
                std::chrono::milliseconds quiet = 0ms) {
    const int rounds = 200;
    sim::bus bus;
    vrk_loconet_ctx ctx(false);
    vrk_loconet_hub hub;
    hub.connect(bus.slave_path());
    hub.attach(ctx);
    const double wire = static_cast<double>(wire_bytes) * byte_wire_s;
    std::vector<double> took;
    std::size_t failures = 0;
    const std::size_t from = bus.log_end();
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            vrk_loconet_msg m = cmd;
            if (quiet > 0ms) std::this_thread::sleep_for(quiet);
            const auto t0 = steady::now();
            try {
                ctx.send_cmd(m);
            } catch (const vrk_exception&) {
                ++failures;
            }
            took.push_back(std::chrono::duration<double>(steady::now() - t0).count());
            ctx.take_all();
        }
    }
    double total = 0;
    for (double t : took)
        total += t;
    state.counters["median_to_wire"] = median(took) / wire;
    state.counters["mean_to_wire"] = total / rounds / wire;
    state.counters["worst_to_wire"] = *std::max_element(took.begin(), took.end()) / wire;
    state.counters["writes_per_command"] = static_cast<double>(client_writes(bus, from)) / rounds;
    state.counters["failed"] = static_cast<double>(failures);
    hub.detach(ctx);
}

void BM_SendGpon(benchmark::State& state) {
    vrk_loconet_msg m;
    m.opc = OPC_GPON;
    time_sends(state, m, 2);
}
BENCHMARK(BM_SendGpon)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a quiet line a command can be written at once: nothing to wait for but its own echo.
void BM_SendGponQuietLine(benchmark::State& state) {
    vrk_loconet_msg m;
    m.opc = OPC_GPON;
    time_sends(state, m, 2, 10ms);
}
BENCHMARK(BM_SendGponQuietLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the two figures above: the same chain of hand-offs built of nothing but
// the system's parts that the driver and the simulated bus use (a pseudo-terminal, eventfd
// wake-ups, timed waits with 1 ns slack and a learnt lead watched on the clock, the same
// thread priorities), each link doing the least its step needs. The sender wakes an I/O
// thread, which writes two bytes to the pty once 1.2 ms have passed since it read the last
// one and waits out their wire time, as the driver's write does; a bus thread reads them and
// writes each back as its byte time from that read ends; the I/O thread reads the second
// and wakes the sender. What the driver and the simulator take beyond this is their own;
// what this takes beyond the ideal is the machine's: two pty crossings (each a kernel worker
// and a reader woken) and, from a quiet line, two thread wake-ups more.
class bare_chain {
public:
    bare_chain() {
        client_ = ::open(port_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        ::tcgetattr(client_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(client_, TCSANOW, &t);
        bus_ = std::jthread([this](const std::stop_token& stop) { run_bus(stop); });
        io_ = std::jthread([this](const std::stop_token& stop) { run_io(stop); });
    }
    ~bare_chain() {
        bus_.request_stop();
        io_.request_stop();
        stop_.set();
        bus_.join();
        io_.join();
        ::close(client_);
    }
    bare_chain(const bare_chain&) = delete;
    bare_chain& operator=(const bare_chain&) = delete;

    // What one command's hand-offs took: the two pty crossings (a write until the reader on
    // the other side runs) and the two thread wake-ups (an event set until its waiter runs).
    struct hand_offs {
        std::chrono::nanoseconds crossings, wake_ups;
    };

    // One command, from the sender's side.
    hand_offs send() {
        const auto go = steady::now();
        go_.set();
        done_.wait(pf::forever);
        const auto back = steady::now();
        auto at = [](const std::atomic<steady::rep>& t) {
            return steady::time_point(steady::duration(t.load()));
        };
        return {(at(bus_woke_) - at(wrote_)) + (at(io_read_) - at(last_out_)),
                (at(io_woke_) - go) + (back - at(done_at_))};
    }

private:
    static constexpr auto gap = 1200us;
    static constexpr std::chrono::nanoseconds byte{sim::byte_time(true)};

    static void sleep_until(steady::time_point t) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - steady::now());
        if (left <= 0ns) return;
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        ::ppoll(nullptr, 0, &ts, nullptr);
    }

    // On time as the simulated bus is: woken a learnt lead early, the rest on the clock.
    static void be_at(steady::time_point t, pf::wake_lead& lead) {
        const auto wake_at = t - lead.lead();
        if (wake_at > steady::now()) {
            sleep_until(wake_at);
            lead.woke(steady::now() - wake_at);
        }
        while (steady::now() < t) {
        }
    }

    void run_bus(const std::stop_token& stop) {
        pf::set_this_thread_priority(pf::thread_priority::above_normal);
        pf::set_this_thread_timer_slack(1ns);
        pf::wake_lead lead(50us);
        std::uint8_t in[16];
        std::size_t have = 0;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {port_.master_fd(), POLLIN, 0}};
            ::ppoll(fds, 2, nullptr, nullptr);
            const auto start = steady::now();
            if (have == 0) stamp(bus_woke_, start);
            have += port_.read(in + have, sizeof in - have);
            if (have < 2) continue;
            for (std::size_t i = 0; i < 2; ++i) {
                be_at(start + byte * static_cast<long>(i + 1), lead);
                stamp(last_out_, steady::now());
                port_.write(in + i, 1);
            }
            have = 0;
        }
    }

    void run_io(const std::stop_token& stop) {
        pf::set_this_thread_priority(pf::thread_priority::above_normal);
        pf::set_this_thread_timer_slack(1ns);
        pf::event* on_go[] = {&stop_, &go_};
        pf::event* on_stop[] = {&stop_};
        pf::wake_lead lead(200us);
        steady::time_point last_read{};
        while (!stop.stop_requested()) {
            if (pf::wait_any(on_go, pf::forever) != std::size_t{1}) return;
            stamp(io_woke_, steady::now());
            be_at(last_read + gap, lead);
            const std::uint8_t gpon[] = {0x83, 0x7C};
            const auto wrote = steady::now();
            stamp(wrote_, wrote);
            if (::write(client_, gpon, sizeof gpon) != 2) return;
            // As the driver's write, which returns once the bytes' wire time has passed.
            sleep_until(wrote + 2 * byte);
            for (std::size_t got = 0; got < 2;) {
                if (pf::wait_any(on_stop, pf::forever, client_, POLLIN) == std::size_t{0}) return;
                last_read = steady::now();
                std::uint8_t echo[16];
                const ssize_t n = ::read(client_, echo, sizeof echo);
                if (n > 0) got += static_cast<std::size_t>(n);
            }
            stamp(io_read_, last_read);
            stamp(done_at_, steady::now());
            done_.set();
        }
    }

    static void stamp(std::atomic<steady::rep>& into, steady::time_point t) {
        into.store(t.time_since_epoch().count());
    }

    std::atomic<steady::rep> io_woke_{0}, wrote_{0}, bus_woke_{0}, last_out_{0}, io_read_{0},
        done_at_{0};
    sim::pty_port port_;
    int client_ = -1;
    pf::event stop_{pf::reset_mode::manual};
    pf::event go_{pf::reset_mode::automatic};
    pf::event done_{pf::reset_mode::automatic};
    std::jthread bus_;
    std::jthread io_;
};

// The bare chain's medians over the wire time of two bytes, back to back and from a line
// quiet for 10 ms: the floors of BM_SendGpon and BM_SendGponQuietLine (the ideals are 1.988
// and 1), and what its two pty crossings and, from a quiet line, its two thread wake-ups
// took of that.
void BM_FloorGpon(benchmark::State& state) {
    const int rounds = 200;
    const double wire = 2 * byte_wire_s;
    struct figures {
        std::vector<double> total, crossings, wake_ups;
    } back_to_back, quiet;
    for (auto _ : state) {
        bare_chain chain;
        auto timed = [&](figures& into) {
            const auto t0 = steady::now();
            const bare_chain::hand_offs h = chain.send();
            into.total.push_back(std::chrono::duration<double>(steady::now() - t0).count());
            into.crossings.push_back(std::chrono::duration<double>(h.crossings).count());
            into.wake_ups.push_back(std::chrono::duration<double>(h.wake_ups).count());
        };
        for (int i = 0; i < rounds; ++i)
            timed(back_to_back);
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(10ms);
            timed(quiet);
        }
    }
    state.counters["back_to_back_median_to_wire"] = median(back_to_back.total) / wire;
    state.counters["back_to_back_pty_crossings_to_wire"] = median(back_to_back.crossings) / wire;
    state.counters["quiet_line_median_to_wire"] = median(quiet.total) / wire;
    state.counters["quiet_line_pty_crossings_to_wire"] = median(quiet.crossings) / wire;
    state.counters["quiet_line_wake_ups_to_wire"] = median(quiet.wake_ups) / wire;
}
BENCHMARK(BM_FloorGpon)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendSlotWrite(benchmark::State& state) {
    vrk_loconet_msg m;
    m.opc = OPC_WR_SL_DATA;
    m.u.sl_data.slot = 3;
    m.u.sl_data.adr = 3;
    time_sends(state, m, 14);
}
BENCHMARK(BM_SendSlotWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Commands confirmed with one write, of `rounds` OPC_GPON and read-slot commands in turn.
enum class load { quiet, saturated_bus, busy_cores };

void first_writes(benchmark::State& state, load kind) {
    const int rounds = kind == load::saturated_bus ? 500 : 1000;
    sim::bus bus;
    if (kind == load::saturated_bus) bus.set_background_rate(sim::saturated);
    std::optional<spinners> spin;
    if (kind == load::busy_cores) spin.emplace();
    vrk_loconet_ctx ctx(false);
    vrk_loconet_hub hub;
    hub.connect(bus.slave_path());
    hub.attach(ctx);
    int first = 0, failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            vrk_loconet_msg m;
            m.opc = i % 2 == 0 ? OPC_GPON : OPC_RQ_SL_DATA;
            m.u.rq_sl_data.slot = 3;
            const std::size_t from = bus.log_end();
            try {
                ctx.send_cmd(m);
            } catch (const vrk_exception&) {
                ++failed;
                continue;
            }
            if (client_writes(bus, from) == 1) ++first;
            ctx.take_all();
        }
    }
    state.counters["first_write_ratio"] = static_cast<double>(first) / rounds;
    state.counters["failed_ratio"] = static_cast<double>(failed) / rounds;
    hub.detach(ctx);
}

void BM_FirstWriteQuiet(benchmark::State& state) {
    first_writes(state, load::quiet);
}
BENCHMARK(BM_FirstWriteQuiet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstWriteSaturatedBus(benchmark::State& state) {
    first_writes(state, load::saturated_bus);
}
BENCHMARK(BM_FirstWriteSaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstWriteBusyCores(benchmark::State& state) {
    first_writes(state, load::busy_cores);
}
BENCHMARK(BM_FirstWriteBusyCores)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Process CPU over `span` with the bus quiet, with or without a driver on it.
double quiet_cpu_per_second(bool connected, std::chrono::seconds span) {
    sim::bus bus;
    vrk_loconet_ctx monitor(true);
    vrk_loconet_hub hub;
    if (connected) {
        hub.connect(bus.slave_path());
        hub.attach(monitor);
    }
    std::this_thread::sleep_for(200ms); // past the connection's own work
    const double c0 = cpu_seconds();
    const auto t0 = steady::now();
    std::this_thread::sleep_for(span);
    const double used = cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(steady::now() - t0).count();
    if (connected) hub.detach(monitor);
    return used / wall;
}

void BM_QuietBusCpu(benchmark::State& state) {
    double with = 0, without = 0;
    for (auto _ : state) {
        without = quiet_cpu_per_second(false, 5s);
        with = quiet_cpu_per_second(true, 5s);
    }
    state.counters["cpu_s_per_s_connected"] = with;
    state.counters["cpu_s_per_s_bus_only"] = without;
    state.counters["driver_cpu_s_per_s"] = std::max(0.0, with - without);
}
BENCHMARK(BM_QuietBusCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SaturatedBus(benchmark::State& state) {
    const char* env = std::getenv("FERROVANE_BENCH_LOAD_S");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    double dispatched = 0, sent = 0, peak = 0, cpu = 0, bus_only = 0;
    double sleeps_per_s = 0, sleeps_bus_only = 0;
    vrk_loconet_drv::counters stats;
    for (auto _ : state) {
        {
            sim::bus alone;
            alone.set_background_rate(sim::saturated);
            const int span = std::min(seconds, 10);
            const double c0 = cpu_seconds(), s0 = sleeps();
            std::this_thread::sleep_for(std::chrono::seconds(span));
            bus_only = (cpu_seconds() - c0) / span;
            sleeps_bus_only = (sleeps() - s0) / span;
        }
        sim::bus bus;
        vrk_loconet_ctx monitor(true);
        vrk_loconet_hub hub;
        hub.connect(bus.slave_path());
        hub.attach(monitor);
        const std::size_t from = bus.log_end();
        bus.set_background_rate(sim::saturated);
        const double c0 = cpu_seconds(), s0 = sleeps();
        const vrk_loconet_drv::counters begin = hub.driver().stats();
        std::size_t seen = 0;
        auto drain = [&] { seen += monitor.take_all().size(); };
        const auto end = steady::now() + std::chrono::seconds(seconds);
        while (steady::now() < end) {
            drain();
            // A reader that looks ten times a second, as the console's timer does.
            std::this_thread::sleep_for(100ms);
        }
        sleeps_per_s = (sleeps() - s0) / seconds;
        bus.set_background_rate(0);
        bus.inject({0x82, 0x7D}); // behind everything still on its way
        bus.wait_message(sim::party::node, {0x82, 0x7D}, from, 10s);
        std::size_t on_wire = 0;
        for (const sim::log_entry& e : bus.log(from))
            if (e.kind == sim::log_kind::message && e.valid) ++on_wire;
        const auto settle = steady::now() + 2s;
        while (seen < on_wire && steady::now() < settle) {
            drain();
            monitor.wait_until([](const auto& q) { return !q.empty(); }, steady::now() + 50ms);
        }
        drain();
        cpu = (cpu_seconds() - c0) / seconds;
        stats = hub.driver().stats();
        stats.io_cpu -= begin.io_cpu;
        stats.parse_cpu -= begin.parse_cpu;
        dispatched = static_cast<double>(seen);
        sent = static_cast<double>(on_wire);
        peak = static_cast<double>(hub.driver().rx_queue_peak());
        hub.detach(monitor);
    }
    state.counters["seconds"] = seconds;
    state.counters["messages_sent"] = sent;
    state.counters["dispatched_per_sent"] = sent > 0 ? dispatched / sent : 0;
    state.counters["rx_queue_peak_bytes"] = peak;
    state.counters["rx_peak_per_longest_msg"] = peak / 14.0;
    state.counters["cpu_s_per_s"] = cpu;
    state.counters["cpu_s_per_s_bus_only"] = bus_only;
    state.counters["driver_cpu_s_per_s"] = std::max(0.0, cpu - bus_only);
    const double per_s = sent / seconds;
    if (per_s > 0) {
        state.counters["sleeps_per_msg"] = std::max(0.0, sleeps_per_s - sleeps_bus_only) / per_s;
        state.counters["driver_wakeups_per_msg"] =
            static_cast<double>(stats.io_wakeups + stats.parse_wakeups) / sent;
        state.counters["reads_per_msg"] = static_cast<double>(stats.reads) / sent;
        // The driver's own threads, against the bus time they served.
        state.counters["driver_threads_cpu_s_per_s"] =
            std::chrono::duration<double>(stats.io_cpu + stats.parse_cpu).count() / seconds;
    }
    state.counters["bytes_dropped"] = static_cast<double>(stats.dropped);
}
BENCHMARK(BM_SaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
