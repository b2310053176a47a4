// Send to confirmed through the simulated buffered interface (LocoBuffer kind, paced wire):
// from send_cmd until the monitor context holds the command's whole echo, against what the
// interface itself needs: the message's wire time at 16457 baud, the interface's own delay
// and the echo's transfer at the host rate. 2-byte OPC_GPON and 14-byte OPC_WR_SL_DATA;
// median and worst, and writes per command (1 is the rule for a buffered interface).
#include "bench/bench_support.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/bus.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <vector>

namespace {

using ferrovane::bench::byte_wire_s;
using ferrovane::bench::median;

namespace sim = ferrovane::sim;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

void time_confirmations(benchmark::State& state, const vrk_loconet_msg& cmd) {
    const int rounds = 200;
    sim::options o;
    o.adapter = sim::adapter_kind::locobuffer;
    sim::bus bus(o);
    vrk_loconet_ctx monitor(true);
    vrk_loconet_ctx ctx(false);
    vrk_loconet_hub hub;
    vrk_link_settings s;
    s.adapter = "locobuffer";
    hub.driver().set_link_settings(s);
    hub.connect(bus.slave_path());
    hub.attach(monitor);
    hub.attach(ctx);

    vrk_loconet_msg encoded = cmd;
    encode_msg(encoded);
    const auto len = static_cast<std::size_t>(encoded.len);
    const double own = static_cast<double>(len) * byte_wire_s +
                       std::chrono::duration<double>(o.adapter_delay).count() +
                       static_cast<double>(len) * 10.0 / o.host_baud;
    const auto is_echo = [&](const std::deque<vrk_loconet_msg>& q) {
        return std::any_of(q.begin(), q.end(), [&](const vrk_loconet_msg& m) {
            return m.len == encoded.len && std::equal(m.raw, m.raw + m.len, encoded.raw);
        });
    };
    std::vector<double> took;
    int failed = 0;
    const std::size_t from = bus.log_end();
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            monitor.take_all();
            const auto t0 = steady::now();
            auto done = std::async(std::launch::async, [&ctx, cmd] {
                vrk_loconet_msg m = cmd;
                try {
                    return ctx.send_cmd(m);
                } catch (const vrk_exception&) {
                    return false;
                }
            });
            if (monitor.wait_until(is_echo, t0 + 2s))
                took.push_back(std::chrono::duration<double>(steady::now() - t0).count());
            if (!done.get()) ++failed;
            ctx.take_all();
        }
    }
    std::size_t writes = 0;
    for (const sim::log_entry& e : bus.log(from))
        writes += e.kind == sim::log_kind::message && e.who == sim::party::client;
    state.counters["median_to_own"] = median(took) / own;
    state.counters["worst_to_own"] =
        took.empty() ? 0 : *std::max_element(took.begin(), took.end()) / own;
    state.counters["own_to_wire"] = own / (static_cast<double>(len) * byte_wire_s);
    state.counters["writes_per_command"] = static_cast<double>(writes) / rounds;
    state.counters["failed"] = failed;
    hub.detach(ctx);
    hub.detach(monitor);
}

void BM_LocoBufferGpon(benchmark::State& state) {
    vrk_loconet_msg m;
    m.opc = OPC_GPON;
    time_confirmations(state, m);
}
BENCHMARK(BM_LocoBufferGpon)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocoBufferSlotWrite(benchmark::State& state) {
    vrk_loconet_msg m;
    m.opc = OPC_WR_SL_DATA;
    m.u.sl_data.slot = 3;
    m.u.sl_data.adr = 3;
    time_confirmations(state, m);
}
BENCHMARK(BM_LocoBufferSlotWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
