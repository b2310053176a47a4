// Throughput of the receive path on a mixed 1 MiB capture: framing alone, framing and decoding,
// and framing, decoding and monitor text, as the parse thread runs them. Besides bytes and
// messages per second it reports the ratio to the bus's own top rate and the heap allocations
// per message once the queue has reached its working size, which must be none.
#include "bench/alloc_count.hpp"
#include "msg/byte_queue.hpp"
#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using u8 = std::uint8_t;

bool allocation_seen = false;

constexpr std::size_t capture_size = 1 << 20;
constexpr double bus_bytes_per_second = 16457.0 / 10.0; // 8N1: ten bit times a byte
constexpr std::size_t read_size = 2048;                 // what the port reader takes at once

// A deterministic mix modelled on a busy layout: mostly 4-byte throttle, switch and sensor
// traffic, slot reads and writes, a little power and idle traffic, and the damage a real
// bus shows: stray bytes, bad checksums, the 6-byte class and opcodes nobody decodes.
struct capture {
    std::vector<u8> bytes;
    std::size_t framed = 0;        // messages framing takes
    std::size_t valid = 0;         // of which decoding accepts
    std::size_t strays = 0;        // bytes framing discards
    std::size_t refused = 0;       // framed but refused: bad checksum, 6-byte class, unknown opcode
    std::size_t by_length[3] = {}; // valid 2-, 4- and 14-byte messages
};

capture make_capture() {
    std::mt19937 rng(20240601); // the engine's sequence is fixed by the standard
    auto draw = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto data = [&] { return static_cast<u8>(draw(0x80)); };

    capture c;
    c.bytes.reserve(capture_size);
    std::vector<u8> m;
    auto finish = [&](bool good_checksum) {
        u8 x = 0;
        for (const u8 b : m)
            x ^= b;
        m.push_back(static_cast<u8>(~x ^ (good_checksum ? 0 : 1 + draw(0x7F))));
    };
    while (true) {
        m.clear();
        bool valid = true, stray = false;
        const unsigned pick = draw(1000);
        if (pick < 60) { // power, idle, busy
            static constexpr u8 ops[] = {0x82, 0x83, 0x85, 0x81};
            m = {ops[draw(4)]};
            finish(true);
        } else if (pick < 810) { // 4-byte traffic, weighted as a layout produces it
            static constexpr u8 ops[] = {0xB2, 0xB2, 0xB2, 0xB2, 0xA0, 0xA0, 0xA0, 0xB0, 0xB0,
                                         0xB0, 0xA1, 0xA1, 0xB1, 0xB1, 0xB4, 0xBB, 0xA2, 0xBD,
                                         0xBC, 0xBF, 0xB5, 0xBA, 0xB6, 0xB8, 0xB9};
            m = {ops[draw(static_cast<unsigned>(std::size(ops)))], data(), data()};
            finish(true);
        } else if (pick < 930) { // slot reads and writes: ordinary slots, fast clock, programmer
            const unsigned kind = draw(12);
            const u8 slot = kind == 0   ? u8{0x7B}
                            : kind == 1 ? u8{0x7C}
                                        : static_cast<u8>(1 + draw(120));
            m = {kind < 10 ? u8{0xE7} : u8{0xEF}, 0x0E, slot};
            while (m.size() < 13)
                m.push_back(data());
            finish(true);
        } else if (pick < 960) { // a message with a bad checksum
            m = {static_cast<u8>(0xA0 + draw(0x20)), data(), data()};
            finish(false);
            valid = false;
        } else if (pick < 970) { // the 6-byte class: framed, never decoded
            m = {static_cast<u8>(0xC0 + draw(0x20)), data(), data(), data(), data()};
            finish(true);
            valid = false;
        } else if (pick < 980) { // peer transfer and immediate packets: named, not decoded
            const bool peer = draw(2) == 0;
            m = {peer ? u8{0xE5} : u8{0xED}, peer ? u8{0x10} : u8{0x0B}};
            while (m.size() + 1 < m[1])
                m.push_back(data());
            finish(true);
            valid = false;
        } else { // stray bytes: the tail of a broken message, noise
            const unsigned n = 1 + draw(3);
            for (unsigned i = 0; i < n; ++i)
                m.push_back(data());
            stray = true;
        }
        if (c.bytes.size() + m.size() > capture_size) break;
        c.bytes.insert(c.bytes.end(), m.begin(), m.end());
        if (stray) {
            c.strays += m.size();
            continue;
        }
        ++c.framed;
        if (!valid) {
            ++c.refused;
            continue;
        }
        ++c.valid;
        ++c.by_length[m.size() == 2 ? 0 : m.size() == 4 ? 1 : 2];
    }
    // Fill to the exact size with stray bytes, so that every pass leaves the queue empty.
    c.strays += capture_size - c.bytes.size();
    c.bytes.resize(capture_size, 0);
    return c;
}

const capture& the_capture() {
    static const capture c = make_capture();
    return c;
}

enum class stage { frame, decode, format };

struct pass_counts {
    std::size_t framed = 0;
    std::size_t valid = 0;
};

// One pass over the capture, read by read, stepping framing until the head is incomplete.
template <stage S>
pass_counts receive(vrk_byte_queue& queue, const std::vector<u8>& bytes) {
    pass_counts n;
    std::array<char, monitor_text_size> text;
    for (std::size_t off = 0; off < bytes.size(); off += read_size) {
        queue.append(bytes.data() + off, std::min(read_size, bytes.size() - off));
        while (!queue.empty()) {
            vrk_loconet_msg msg;
            const take_result r = take_msg(queue, msg);
            if (r == take_result::incomplete) break;
            if (r != take_result::taken) continue;
            ++n.framed;
            if constexpr (S == stage::frame) {
                benchmark::DoNotOptimize(msg.raw);
            } else {
                if (!decode_msg(msg)) continue;
                ++n.valid;
                if constexpr (S == stage::format) {
                    format_msg(msg, text);
                    benchmark::DoNotOptimize(text.data());
                } else {
                    benchmark::DoNotOptimize(msg.u);
                }
            }
        }
    }
    return n;
}

template <stage S>
void BM_receive(benchmark::State& state) {
    const capture& c = the_capture();
    vrk_byte_queue queue;

    // The first pass brings the queue to its working size and checks what the mix holds.
    const pass_counts first = receive<S>(queue, c.bytes);
    if (first.framed != c.framed || (S != stage::frame && first.valid != c.valid) ||
        !queue.empty()) {
        state.SkipWithError("the pass did not frame and decode the capture as built");
        return;
    }

    const std::uint64_t allocations_before = heap_allocations();
    const std::clock_t cpu_before = std::clock();
    for (auto _ : state)
        benchmark::DoNotOptimize(receive<S>(queue, c.bytes));
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
    const std::uint64_t allocated = heap_allocations() - allocations_before;

    const auto passes = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes.size()));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(c.framed),
                                                  benchmark::Counter::kIsIterationInvariantRate);
    // A plain ratio rather than a rate counter, which would print as "per second".
    state.counters["x_bus"] =
        passes * static_cast<double>(c.bytes.size()) / cpu_seconds / bus_bytes_per_second;
    state.counters["allocs/msg"] =
        static_cast<double>(allocated) / (passes * static_cast<double>(c.framed));
    if (allocated != 0) {
        allocation_seen = true;
        state.SkipWithError("heap allocation in steady state");
    }
}

BENCHMARK(BM_receive<stage::frame>)->Name("frame")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_receive<stage::decode>)->Name("frame+decode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_receive<stage::format>)->Name("frame+decode+format")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const capture& c = the_capture();
    char mix[200];
    std::snprintf(
        mix, sizeof mix,
        "%zu bytes: %zu messages (%zu of 2, %zu of 4, %zu of 14 bytes valid, %zu refused), "
        "%zu stray bytes",
        c.bytes.size(), c.framed, c.by_length[0], c.by_length[1], c.by_length[2], c.refused,
        c.strays);
    benchmark::AddCustomContext("capture", mix);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A steady-state allocation is a failure, not a figure.
    return allocation_seen ? 1 : 0;
}
