// The MQTT bridge (ferrovane-mon bridge) over the simulated bus with wire pacing, against
// Debian's mosquitto broker on loopback, with a subscriber in this process; figures as ratios:
// - lag: from a message's last byte on the simulated wire (the bus's own log time) to its
//   arrival at a subscriber of PREFIX/message, median and p99, against one byte's wire time;
// - a saturated bus: the bridge's CPU (its thread and the driver's) per bus second, and per
//   message against the mean wire time of a message.
#include "bench/bench_support.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/event.hpp"
#include "sim/bus.hpp"
#include "tests/tools/mqtt_broker.hpp"
#include "tools/mqtt_bridge.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <memory>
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
namespace ft = ferrovane::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Bus, driver, broker and bridge; the bridge's loop on a thread of its own.
class rig {
public:
    explicit rig(sim::options o) : bus_(o) {
        tl::mqtt_settings s;
        s.host = "127.0.0.1";
        s.port = broker_.port();
        link_ = std::make_unique<tl::mqtt_link>(s, "bridge_bench");
        tl::bridge_settings b;
        b.prefix = "bench";
        bridge_ = std::make_unique<tl::mqtt_bridge>(hub_, *link_, b);
        hub_.connect(bus_.slave_path());
        thread_ = std::thread([this] { bridge_->run(stop_.fd(), failed_); });
    }
    ~rig() {
        stop_.set();
        thread_.join();
        hub_.close();
    }
    sim::bus& bus() { return bus_; }
    const ft::mqtt_broker& broker() const { return broker_; }
    vrk_loconet_drv& driver() { return hub_.driver(); }
    const tl::bridge_stats& stats() const { return bridge_->stats(); }
    // The processor time of the bridge's thread and the driver's threads so far.
    double cpu_now() {
        const auto d = hub_.driver().stats();
        return thread_cpu_s(thread_.native_handle()) +
               std::chrono::duration<double>(d.io_cpu + d.parse_cpu).count();
    }

private:
    ft::mqtt_broker broker_;
    sim::bus bus_;
    vrk_loconet_hub hub_;
    std::unique_ptr<tl::mqtt_link> link_;
    std::unique_ptr<tl::mqtt_bridge> bridge_;
    pf::event stop_{pf::reset_mode::manual};
    pf::event failed_{pf::reset_mode::manual};
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string hex_of(const std::string& json) {
    const std::string key = R"("hex":")";
    const auto at = json.find(key);
    if (at == std::string::npos) return {};
    const auto end = json.find('"', at + key.size());
    return json.substr(at + key.size(), end - at - key.size());
}

// Other nodes' messages at a steady 20 a second for 10 s: each one's lag from its last byte on
// the wire to the subscriber.
void BM_MqttLag(benchmark::State& state) {
    sim::options o;
    o.background_rate = 20;
    rig r(o);
    ft::mqtt_subscriber sub(r.broker().port(), "bench/message");
    std::this_thread::sleep_for(300ms); // the bridge connected
    const std::size_t seen0 = sub.count();
    const std::size_t from = r.bus().log_end();
    const auto bus_t0 = steady::now() - r.bus().now();
    for (auto _ : state)
        std::this_thread::sleep_for(10s);
    r.bus().set_background_rate(0);
    std::this_thread::sleep_for(300ms);
    std::vector<std::pair<std::string, steady::time_point>> ends;
    for (const sim::log_entry& e : r.bus().log(from))
        if (e.kind == sim::log_kind::message && e.who != sim::party::client && e.valid)
            ends.emplace_back(sim::to_hex(e.bytes),
                              std::chrono::time_point_cast<steady::duration>(bus_t0 + e.at));
    const std::vector<ft::mqtt_message> got = sub.all();
    std::vector<double> lags;
    std::size_t unmatched = 0, j = 0;
    for (std::size_t k = seen0; k < got.size(); ++k) {
        const std::string hex = hex_of(got[k].payload);
        std::size_t i = j;
        while (i < ends.size() && ends[i].first != hex)
            ++i;
        if (i == ends.size()) {
            ++unmatched;
            continue;
        }
        lags.push_back(std::chrono::duration<double>(got[k].at - ends[i].second).count());
        j = i + 1;
    }
    state.counters["messages"] = static_cast<double>(lags.size());
    state.counters["unmatched"] = static_cast<double>(unmatched);
    state.counters["lag_median_to_byte"] = median(lags) / byte_wire_s;
    state.counters["lag_p99_to_byte"] = percentile(lags, 0.99) / byte_wire_s;
}
BENCHMARK(BM_MqttLag)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A saturated bus for 10 s: the bridge's CPU per bus second and per message.
void BM_MqttSaturated(benchmark::State& state) {
    sim::options o;
    o.background_rate = sim::saturated;
    o.log_capacity = 1000;
    rig r(o);
    std::this_thread::sleep_for(300ms);
    const auto m0 = r.stats().messages;
    const auto b0 = r.driver().stats().bytes;
    const double cpu0 = r.cpu_now();
    const auto t0 = steady::now();
    for (auto _ : state)
        std::this_thread::sleep_for(10s);
    const double bus_s = std::chrono::duration<double>(steady::now() - t0).count();
    const double cpu = r.cpu_now() - cpu0;
    const auto messages = std::max<std::uint64_t>(1, r.stats().messages - m0);
    const double wire = static_cast<double>(r.driver().stats().bytes - b0) * byte_wire_s /
                        static_cast<double>(messages);
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["cpu_per_bus_s"] = cpu / bus_s;
    state.counters["cpu_per_msg_to_wire"] = cpu / static_cast<double>(messages) / wire;
    state.counters["feed_lost"] = static_cast<double>(r.stats().feed_lost);
}
BENCHMARK(BM_MqttSaturated)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
