// Cost of keeping the bus state: every message of a busy layout's mix applied to the model,
// against the same messages only checked for validity (which the model does first) as the
// baseline. Reports the time per message, its share of one message's wire time at the bus's
// top rate, and the ratio to the baseline.
#include "bench/bench_support.hpp"
#include "msg/bus_state.hpp"
#include "msg/full_decode.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using u8 = std::uint8_t;
using message = std::vector<u8>;

message finish(message m) {
    u8 x = 0xFF;
    for (const u8 b : m)
        x ^= b;
    m.push_back(x);
    return m;
}

// Throttles turning knobs and pressing keys, sensors and switches at block boundaries, slot
// reads and writes, clock pings, transponding and the odd LNCV reply.
std::vector<message> make_mix() {
    std::mt19937 rng(20261225);
    auto draw = [&rng](unsigned n) { return static_cast<u8>(rng() % n); };
    std::vector<message> out;
    out.reserve(4096);
    while (out.size() < 4096) {
        const u8 slot = static_cast<u8>(1 + draw(119));
        switch (draw(12)) {
        case 0:
        case 1:
        case 2:
            out.push_back(finish({0xA0, slot, draw(128)}));
            break;
        case 3:
            out.push_back(finish({0xA1, slot, draw(0x40)}));
            break;
        case 4:
        case 5:
            out.push_back(finish({0xB2, draw(128), static_cast<u8>(0x40 | draw(0x40))}));
            break;
        case 6:
            out.push_back(finish({0xB0, draw(128), static_cast<u8>(draw(0x40))}));
            break;
        case 7:
            out.push_back(
                finish({0xE7, 0x0E, slot, static_cast<u8>(0x03 | (draw(4) << 4)), draw(128),
                        draw(128), draw(0x40), 0x07, 0, draw(4), draw(16), 0, 0}));
            break;
        case 8:
            out.push_back(
                finish({0xE7, 0x0E, 0x7B, 0x04, 0x6D, 0x78, static_cast<u8>(0x43 + draw(60)), 0x07,
                        static_cast<u8>(0x68 + draw(24)), 0, 0x40, 0, 0}));
            break;
        case 9:
            out.push_back(
                finish({0xD0, static_cast<u8>(draw(2) << 5), draw(128), 0x7D, draw(128)}));
            break;
        case 10:
            out.push_back(finish({0xB1, draw(128), draw(0x80)}));
            break;
        default:
            out.push_back(finish({0xB4, 0x3C, 0x30}));
            break;
        }
    }
    return out;
}

const std::vector<message>& mix() {
    static const std::vector<message> m = make_mix();
    return m;
}

// Mean wire time of a message of the mix, at the bus's top rate.
double wire_seconds_per_message() {
    double bytes = 0;
    for (const auto& m : mix())
        bytes += static_cast<double>(m.size());
    return bytes / static_cast<double>(mix().size()) * ferrovane::bench::byte_wire_s;
}

void BM_ValidityOnly(benchmark::State& st) {
    std::size_t valid = 0;
    for (auto _ : st)
        for (const auto& m : mix())
            valid += ferrovane::msg::is_valid_message(m) ? 1u : 0u;
    benchmark::DoNotOptimize(valid);
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(mix().size()));
}
BENCHMARK(BM_ValidityOnly);

void BM_ApplyToState(benchmark::State& st) {
    auto state = std::make_unique<ferrovane::msg::bus_state>();
    ferrovane::msg::state_time t = 0;
    for (auto _ : st)
        for (const auto& m : mix())
            state->apply(m, ++t);
    benchmark::DoNotOptimize(state->messages());
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(mix().size()));
    // Seconds per message, and the wire time of a message to hold it against.
    st.counters["s_per_msg"] = benchmark::Counter(static_cast<double>(mix().size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
    st.counters["wire_s_per_msg"] = wire_seconds_per_message();
}
BENCHMARK(BM_ApplyToState);

} // namespace

BENCHMARK_MAIN();
