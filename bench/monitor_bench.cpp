// ferrovane-mon's view of a 1 M message capture: the plain monitor text (as decode prints
// today), --full and --json, each as a multiple of the rate at which the bus can deliver the
// same messages; and the cost of recording (live --record's line per message, written to
// /dev/null) beside the plain view's. The capture goes in as decode reads a file, a piece at
// a time, into one view that has seen it once already, so that the heap allocations counted
// per message are the steady state's: the plain view must make none.
#include "bench/alloc_count.hpp"
#include "tools/capture_decoder.hpp"
#include "tools/capture_file.hpp"
#include "tools/monitor_view.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ostream>
#include <span>
#include <streambuf>
#include <unistd.h>
#include <vector>

namespace {

using namespace ferrovane::tools;
using u8 = std::uint8_t;

constexpr std::size_t message_count = 1'000'000;
constexpr double bus_bytes_per_second = 16457.0 / 10.0; // 8N1: ten bit times a byte
constexpr std::size_t read_size = 64 * 1024;            // what decode reads from a file at once

// A layout's traffic and the extensions the full view reads, each a real bus message.
const std::vector<std::vector<u8>> mix = {
    {0xB2, 0x05, 0x50, 0x18},
    {0xA0, 0x03, 0x40, 0x1C},
    {0xB0, 0x04, 0x30, 0x7B},
    {0xA1, 0x03, 0x10, 0x4D},
    {0xB4, 0x3C, 0x30, 0x47},
    {0xBB, 0x03, 0x00, 0x47},
    {0x83, 0x7C},
    {0xE7, 0x0E, 0x03, 0x33, 0x03, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22},
    {0xE7, 0x0E, 0x7B, 0x04, 0x6D, 0x78, 0x66, 0x07, 0x76, 0x02, 0x40, 0x00, 0x00, 0x29},
    {0xD0, 0x20, 0x0F, 0x19, 0x6F, 0x76},
    {0xA3, 0x1F, 0x01, 0x42},
    {0xD4, 0x20, 0x1F, 0x08, 0x01, 0x1D},
    {0xE5, 0x0F, 0x05, 0x49, 0x4B, 0x1F, 0x01, 0x4D, 0x1A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x58},
    {0xED, 0x0F, 0x01, 0x05, 0x00, 0x21, 0x41, 0x4D, 0x1A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x2F},
};

struct capture {
    std::vector<u8> bytes;
    std::size_t messages = 0;
};

const capture& the_capture() {
    static const capture c = [] {
        capture out;
        for (std::size_t i = 0; i < message_count; ++i) {
            const auto& m = mix[(i * 7) % mix.size()];
            out.bytes.insert(out.bytes.end(), m.begin(), m.end());
        }
        out.messages = message_count;
        return out;
    }();
    return c;
}

// Output that costs nothing beyond the formatting.
class null_buffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void report(benchmark::State& state, const capture& c) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(c.messages) * runs, benchmark::Counter::kIsRate);
    // The bus needs bytes / rate seconds for this capture; how many times faster we are.
    const double bus_seconds = static_cast<double>(c.bytes.size()) / bus_bytes_per_second;
    state.counters["x_bus"] = benchmark::Counter(bus_seconds * runs, benchmark::Counter::kIsRate);
}

void feed_in_reads(capture_decoder& framer, const capture& c) {
    for (std::size_t off = 0; off < c.bytes.size(); off += read_size)
        framer.feed(std::span(c.bytes).subspan(off, std::min(read_size, c.bytes.size() - off)));
    framer.finish();
}

void BM_view(benchmark::State& state, view_options options, bool must_not_allocate) {
    const capture& c = the_capture();
    null_buffer sink;
    std::ostream out(&sink);
    monitor_view view(out, options);
    capture_decoder framer(view);
    feed_in_reads(framer, c); // brings the queue and the buffers to their working sizes
    const std::uint64_t before = heap_allocations();
    for (auto _ : state)
        feed_in_reads(framer, c);
    const std::uint64_t allocated = heap_allocations() - before;
    state.counters["allocs/msg"] =
        static_cast<double>(allocated) /
        (static_cast<double>(state.iterations()) * static_cast<double>(c.messages));
    if (must_not_allocate && allocated != 0) state.SkipWithError("heap allocation per message");
    report(state, c);
}

// live --record writes one line per message with its time; here to /dev/null, so that the
// figure is the program's own work.
void BM_record(benchmark::State& state) {
    const capture& c = the_capture();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const event_info info{std::chrono::system_clock::now(), false};
    for (auto _ : state) {
        capture_writer writer(fd);
        capture_decoder framer(writer);
        framer.feed(c.bytes, info);
        framer.finish();
    }
    ::close(fd);
    report(state, c);
}

BENCHMARK_CAPTURE(BM_view, plain, view_options{}, true)
    ->Name("decode")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_view, hex, view_options{.hex = true}, true)
    ->Name("decode --hex")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_view, full, view_options{.full = true}, false)
    ->Name("decode --full")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_view, json, view_options{.full = true, .json = true}, false)
    ->Name("decode --full --json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_record)->Name("record")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
