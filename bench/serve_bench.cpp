// The LbServer protocol server (ferrovane-mon serve) over the simulated bus with wire pacing,
// clients on loopback in this process, figures as ratios:
// - SEND to SENT OK as the sender sees it, with 1, 10 and 50 clients connected, against the
//   message's own wire time;
// - the server thread's CPU time per bus message per client on a saturated bus, against the
//   mean wire time of a message, over the same run with no client; and the memory each client
//   costs, against the output bound a client that stops reading may fill;
// - a saturated bus for FERROVANE_BENCH_LOAD_S seconds (default 60) with 50 clients that read:
//   messages lost and out of order for any client, against the messages the bus carried;
// - lag: from a message's last byte on the simulated wire (the bus's own log time) to its
//   RECEIVE line at each of 1, 10 and 50 clients, median and p99, against one byte's wire
//   time, and the server's and driver's CPU per bus second meanwhile;
// - an idle server after traffic: its CPU per second of an idle bus.
#include "bench/bench_support.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "platform/socket.hpp"
#include "sim/bus.hpp"
#include "tools/lb_server.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using ferrovane::bench::byte_wire_s;
using ferrovane::bench::median;
using ferrovane::bench::thread_cpu_s;

namespace sim = ferrovane::sim;
namespace pf = ferrovane::platform;
namespace tl = ferrovane::tools;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Resident memory of the process.
double rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096.0;
}

tl::serve_limits limits() {
    tl::serve_limits l;
    l.max_clients = 64; // the 50 of the largest run and one more
    return l;
}

// The bus, the driver and the server on a thread of its own, which records its CPU time.
class rig {
public:
    explicit rig(sim::options o = {}) : bus_(o) {
        server_ = std::make_unique<tl::lb_server>(hub_.driver(), pf::tcp_listener("127.0.0.1", 0),
                                                  limits(), "bench");
        hub_.connect(bus_.slave_path());
        thread_ = std::thread([this] {
            server_->run(stop_.fd(), failed_);
            cpu_s_ = thread_cpu_s();
        });
    }
    ~rig() {
        stop_.set();
        thread_.join();
        hub_.close();
    }
    std::uint16_t port() const {
        const std::string& a = server_->address();
        return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }
    sim::bus& bus() { return bus_; }
    vrk_loconet_drv& driver() { return hub_.driver(); }
    // Only once stopped.
    double stop_and_cpu() {
        stop_.set();
        thread_.join();
        thread_ = std::thread([] {});
        return cpu_s_;
    }
    tl::serve_stats stats() const { return server_->stats(); }
    // The processor time of the server thread and the driver's threads so far.
    double cpu_now() {
        const auto d = hub_.driver().stats();
        return thread_cpu_s(thread_.native_handle()) +
               std::chrono::duration<double>(d.io_cpu + d.parse_cpu).count();
    }

private:
    sim::bus bus_;
    vrk_loconet_hub hub_;
    pf::event stop_{pf::reset_mode::manual};
    pf::event failed_{pf::reset_mode::manual};
    std::unique_ptr<tl::lb_server> server_;
    std::thread thread_;
    double cpu_s_ = 0;
};

// Clients that read everything on a thread of their own, keeping the RECEIVE lines if asked.
class readers {
public:
    readers(std::uint16_t port, std::size_t n, bool keep)
        : keep_(keep), lines_(n), times_(n), partial_(n), counts_(n) {
        for (std::size_t i = 0; i < n; ++i)
            socks_.push_back(pf::tcp_stream::connect("127.0.0.1", port, 2s));
        thread_ = std::thread([this] { pump(); });
    }
    ~readers() {
        done_ = true;
        thread_.join();
    }
    // Waits until every client has `n` RECEIVE lines, or the limit.
    bool wait_all(std::size_t n, std::chrono::seconds limit) {
        const auto deadline = steady::now() + limit;
        while (steady::now() < deadline) {
            if (std::all_of(counts_.begin(), counts_.end(), [&](const auto& c) { return c >= n; }))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void stop() {
        done_ = true;
        thread_.join();
        thread_ = std::thread([] {});
    }
    const std::vector<std::string>& lines(std::size_t i) const { return lines_[i]; }
    // When each kept line arrived.
    const std::vector<steady::time_point>& times(std::size_t i) const { return times_[i]; }
    std::size_t count(std::size_t i) const { return counts_[i]; }

private:
    void pump() {
        std::vector<pollfd> fds;
        for (const auto& s : socks_)
            fds.push_back({s.fd(), POLLIN, 0});
        std::uint8_t buf[65536];
        while (!done_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < socks_.size(); ++i) {
                if (fds[i].revents == 0) continue;
                pf::read_result r;
                try {
                    r = socks_[i].read_some(buf);
                } catch (const std::system_error&) {
                    r.closed = true; // reset: what it got is what it keeps
                }
                const auto now = steady::now();
                std::string& p = partial_[i];
                p.append(reinterpret_cast<const char*>(buf), r.bytes);
                std::size_t at = 0;
                for (std::size_t end; (end = p.find("\r\n", at)) != std::string::npos;
                     at = end + 2) {
                    if (p.compare(at, 8, "RECEIVE ") != 0) continue;
                    if (keep_) {
                        lines_[i].emplace_back(p, at, end - at);
                        times_[i].push_back(now);
                    }
                    ++counts_[i];
                }
                p.erase(0, at);
                if (r.closed) fds[i].events = 0;
            }
        }
    }

    bool keep_;
    std::vector<pf::tcp_stream> socks_;
    std::vector<std::vector<std::string>> lines_;
    std::vector<std::vector<steady::time_point>> times_;
    std::vector<std::string> partial_;
    std::vector<std::atomic<std::size_t>> counts_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// SEND 83 7C to SENT OK, 200 times, from one client while `others` read everything.
void BM_SendToSentOk(benchmark::State& state) {
    const auto others = static_cast<std::size_t>(state.range(0)) - 1;
    rig r;
    readers rest(r.port(), others, false);
    pf::tcp_stream c = pf::tcp_stream::connect("127.0.0.1", r.port(), 2s);
    const std::string send = "SEND 83 7C\r\n";
    std::vector<double> took;
    std::size_t failed = 0;
    std::string in;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const auto t0 = steady::now();
            c.write_some(
                std::span(reinterpret_cast<const std::uint8_t*>(send.data()), send.size()));
            for (;;) {
                const auto ok = in.find("SENT OK\r\n"), err = in.find("SENT ERROR");
                if (ok != std::string::npos || err != std::string::npos) {
                    if (ok == std::string::npos) ++failed;
                    in.clear();
                    break;
                }
                pollfd p{c.fd(), POLLIN, 0};
                ::poll(&p, 1, 1000);
                std::uint8_t buf[4096];
                const pf::read_result got = c.read_some(buf);
                in.append(reinterpret_cast<const char*>(buf), got.bytes);
                if (got.closed) break;
            }
            took.push_back(std::chrono::duration<double>(steady::now() - t0).count());
        }
    }
    const double wire = 2 * byte_wire_s;
    state.counters["median_to_wire"] = median(took) / wire;
    state.counters["worst_to_wire"] = *std::max_element(took.begin(), took.end()) / wire;
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SendToSentOk)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

sim::options saturated_bus(std::size_t log_capacity = 100'000) {
    sim::options o;
    o.background_rate = sim::saturated;
    o.log_capacity = log_capacity;
    return o;
}

double idle_server_cpu_per_msg = -1; // the run with no client, which the others subtract

// A saturated bus for 10 s with N clients reading: the server's CPU per message per client.
void BM_FanOut(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    rig r(saturated_bus(1000));
    const double rss0 = rss_bytes();
    std::optional<readers> clients;
    if (n > 0) clients.emplace(r.port(), n, false);
    for (auto _ : state)
        std::this_thread::sleep_for(10s);
    if (clients) clients->stop();
    const double rss1 = rss_bytes();
    const double cpu = r.stop_and_cpu();
    const auto messages = r.stats().messages;
    const double per_msg = cpu / static_cast<double>(std::max<std::uint64_t>(1, messages));
    // The mean wire time of the messages the bus carried.
    const double wire = static_cast<double>(r.driver().stats().bytes) * byte_wire_s /
                        static_cast<double>(std::max<std::uint64_t>(1, messages));
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["cpu_per_msg_to_wire"] = per_msg / wire;
    if (n == 0) {
        idle_server_cpu_per_msg = per_msg;
    } else if (idle_server_cpu_per_msg >= 0) {
        state.counters["cpu_per_msg_per_client_to_wire"] =
            (per_msg - idle_server_cpu_per_msg) / static_cast<double>(n) / wire;
        state.counters["rss_per_client_to_output_bound"] =
            (rss1 - rss0) / static_cast<double>(n) /
            static_cast<double>(tl::serve_limits{}.output_limit);
    }
    state.counters["clients_dropped"] = static_cast<double>(r.stats().dropped);
}
BENCHMARK(BM_FanOut)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Other nodes' messages at a steady 20 a second for 10 s with N clients reading: each RECEIVE
// line's lag behind the last byte of its message on the wire.
void BM_ReceiveLag(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    sim::options o;
    o.background_rate = 20;
    rig r(o);
    readers clients(r.port(), n, true);
    std::this_thread::sleep_for(200ms); // every client connected
    const std::size_t from = r.bus().log_end();
    // The bus's clock is the steady clock from its start.
    const auto bus_t0 = steady::now() - r.bus().now();
    const auto t0 = steady::now();
    const double cpu0 = r.cpu_now();
    for (auto _ : state)
        std::this_thread::sleep_for(10s);
    const double bus_s = std::chrono::duration<double>(steady::now() - t0).count();
    const double cpu = r.cpu_now() - cpu0;
    r.bus().set_background_rate(0);
    std::this_thread::sleep_for(200ms);
    clients.stop();
    // Each message's end on the wire, by its line; a line repeated keeps the times in order.
    std::vector<std::pair<std::string, steady::time_point>> ends;
    for (const sim::log_entry& e : r.bus().log(from))
        if (e.kind == sim::log_kind::message && e.who != sim::party::client && e.valid)
            ends.emplace_back("RECEIVE " + sim::to_hex(e.bytes),
                              std::chrono::time_point_cast<steady::duration>(bus_t0 + e.at));
    std::vector<double> lags;
    std::size_t unmatched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = 0;
        for (std::size_t k = 0; k < clients.lines(i).size(); ++k) {
            const std::string& line = clients.lines(i)[k];
            while (j < ends.size() && ends[j].first != line)
                ++j;
            if (j == ends.size()) {
                ++unmatched;
                j = 0;
                continue;
            }
            lags.push_back(
                std::chrono::duration<double>(clients.times(i)[k] - ends[j].second).count());
            ++j;
        }
    }
    state.counters["lines"] = static_cast<double>(lags.size());
    state.counters["unmatched"] = static_cast<double>(unmatched);
    state.counters["lag_median_to_byte"] = median(lags) / byte_wire_s;
    state.counters["lag_p99_to_byte"] = percentile(lags, 0.99) / byte_wire_s;
    state.counters["cpu_per_bus_s"] = cpu / bus_s;
}
BENCHMARK(BM_ReceiveLag)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One SEND answered, then 5 s of a quiet bus: the CPU the server and the driver take per
// second of it, which is next to nothing unless a loop spins.
void BM_IdleAfterSend(benchmark::State& state) {
    sim::options o;
    o.station = false;
    rig r(o);
    pf::tcp_stream c = pf::tcp_stream::connect("127.0.0.1", r.port(), 2s);
    const std::string send = "SEND 83 7C\r\n";
    c.write_some(std::span(reinterpret_cast<const std::uint8_t*>(send.data()), send.size()));
    std::string in;
    for (int i = 0; i < 100 && in.find("SENT ") == std::string::npos; ++i) {
        pollfd p{c.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        std::uint8_t buf[4096];
        in.append(reinterpret_cast<const char*>(buf), c.read_some(buf).bytes);
    }
    std::this_thread::sleep_for(200ms);
    const auto t0 = steady::now();
    const double cpu0 = r.cpu_now();
    for (auto _ : state)
        std::this_thread::sleep_for(5s);
    const double idle_s = std::chrono::duration<double>(steady::now() - t0).count();
    const double cpu = r.cpu_now() - cpu0;
    state.counters["answered"] = in.find("SENT OK") != std::string::npos ? 1 : 0;
    state.counters["cpu_per_idle_s"] = cpu / idle_s;
}
BENCHMARK(BM_IdleAfterSend)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int load_seconds() {
    const char* s = std::getenv("FERROVANE_BENCH_LOAD_S");
    const int v = s ? std::atoi(s) : 60;
    return v > 0 ? v : 60;
}

// A saturated bus for a minute with 50 clients that read: each must have every message the bus
// carried to the PC, in the bus's order.
void BM_SaturatedBus50Clients(benchmark::State& state) {
    constexpr std::size_t n = 50;
    rig r(saturated_bus(4'000'000));
    readers clients(r.port(), n, true);
    const std::size_t from = r.bus().log_end();
    // Each client's lines are matched against the bus from where its first 20 lines meet it:
    // a client accepted a little after `from` starts later, which is no loss.
    constexpr std::size_t window = 20;
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(load_seconds()));
    r.bus().set_background_rate(0);
    std::this_thread::sleep_for(500ms); // what is on its way arrives
    clients.stop();
    // What the bus delivered to the PC, as RECEIVE lines.
    std::vector<std::string> carried;
    for (const sim::log_entry& e : r.bus().log(from))
        if (e.kind == sim::log_kind::message && e.who != sim::party::client && e.valid)
            carried.push_back("RECEIVE " + sim::to_hex(e.bytes));
    std::size_t lost = 0, reordered = 0, extra = 0, late_starts = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& got = clients.lines(i);
        // Where got and carried first run together for `window` lines: got may begin before
        // `from` (lines skipped) or a little after it (a late accept).
        std::size_t j = carried.size(), a = 0;
        const auto meets = [&](std::size_t at_got, std::size_t at_carried) {
            return got.size() >= at_got + window && carried.size() >= at_carried + window &&
                   std::equal(got.begin() + static_cast<long>(at_got),
                              got.begin() + static_cast<long>(at_got + window),
                              carried.begin() + static_cast<long>(at_carried));
        };
        for (std::size_t k = 0; k < 2000 && j == carried.size(); ++k) {
            if (meets(k, 0))
                a = k, j = 0;
            else if (meets(0, k))
                a = 0, j = k;
        }
        if (j == carried.size()) {
            lost += carried.size(); // never met the bus's order at all
            continue;
        }
        if (j > 100) ++late_starts;
        for (const std::string& line : std::span(got).subspan(a)) {
            if (j < carried.size() && line == carried[j]) {
                ++j;
                continue;
            }
            if (std::find(carried.begin() + static_cast<long>(j), carried.end(), line) !=
                carried.end())
                ++reordered;
            else
                ++extra;
        }
        lost += carried.size() - j;
    }
    state.counters["carried"] = static_cast<double>(carried.size());
    state.counters["lost_to_carried"] =
        static_cast<double>(lost) / static_cast<double>(n * carried.size());
    state.counters["reordered"] = static_cast<double>(reordered);
    state.counters["late_starts"] = static_cast<double>(late_starts);
    state.counters["not_carried"] = static_cast<double>(extra);
    state.counters["clients_dropped"] = static_cast<double>(r.stats().dropped);
    state.counters["feed_dropped"] = static_cast<double>(r.stats().feed_dropped);
}
BENCHMARK(BM_SaturatedBus50Clients)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
