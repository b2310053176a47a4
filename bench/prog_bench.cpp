// Programming on the main through the simulated bus (paced wire, byte-echo adapter): from
// send to the task's final answer, against the bytes the task puts on the wire (the request,
// B4 6F and, where the decoder's answer is awaited, the E7) and against those plus the
// station's own time (its processing delay before each answer, and the ops task's step).
// A blind write ends on B4 6F 40; a read ends on the detector's E7.
#include "bench/bench_support.hpp"
#include "drv/console_commands.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/bus.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace {

using ferrovane::bench::byte_wire_s;
using ferrovane::bench::median;

namespace sim = ferrovane::sim;
namespace con = ferrovane::console;
using steady = std::chrono::steady_clock;

void time_tasks(benchmark::State& state, con::command c, con::prog_mode mode, int wire_bytes,
                int answers) {
    const int rounds = 100;
    sim::options o;
    o.main_decoders = {{1234, {{3, 7}}}};
    sim::bus bus(o);
    vrk_loconet_ctx ctx(false);
    vrk_loconet_hub hub;
    hub.connect(bus.slave_path());
    hub.attach(ctx);

    con::values v;
    v.mode = mode;
    v.ops_loco = 1234;
    v.cv = 3;
    v.cv_value = 7;
    const double wire = wire_bytes * byte_wire_s;
    const double station =
        answers * std::chrono::duration<double>(o.processing_delay).count() +
        (answers > 1 ? std::chrono::duration<double>(o.programmer.step).count() : 0.0);
    std::vector<double> took;
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            vrk_loconet_msg cmd = con::build(c, v);
            const auto t0 = steady::now();
            try {
                const auto reply = con::send(ctx, cmd);
                if (!con::judge(cmd, reply).ok()) ++failed;
            } catch (const vrk_exception&) {
                ++failed;
            }
            took.push_back(std::chrono::duration<double>(steady::now() - t0).count());
        }
    }
    state.counters["median_to_wire"] = median(took) / wire;
    state.counters["median_to_wire_and_station"] = median(took) / (wire + station);
    state.counters["failed"] = failed;
    hub.detach(ctx);
}

// EF (14) + B4 6F 40 (4).
void BM_OpsWriteBlind(benchmark::State& state) {
    time_tasks(state, con::command::cv_write, con::prog_mode::ops, 18, 1);
}
BENCHMARK(BM_OpsWriteBlind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// EF (14) + B4 6F 01 (4) + E7 (14).
void BM_OpsRead(benchmark::State& state) {
    time_tasks(state, con::command::cv_read, con::prog_mode::ops, 32, 2);
}
BENCHMARK(BM_OpsRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpsWriteWithFeedback(benchmark::State& state) {
    time_tasks(state, con::command::cv_write, con::prog_mode::ops_feedback, 32, 2);
}
BENCHMARK(BM_OpsWriteWithFeedback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
