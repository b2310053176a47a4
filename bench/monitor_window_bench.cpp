// The bus monitor window under load: the processor time its thread takes per second of a
// saturated simulated bus (the share of one core), filtering and searching a history of
// 100,000 rows as a multiple of one 16 ms frame, and the heap after a million messages
// against after the first 100,000 with the default bound.
//
// Environment: FERROVANE_BENCH_WINDOW_S sets the saturated run's length (default 20).
#include "app/monitor_window.hpp"
#include "app/resources.hpp"
#include "drv/vrk_loconet_drv.hpp"
#include "sim/bus.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <vector>

namespace {

using namespace ferrovane;
using bytes = std::vector<std::uint8_t>;

constexpr double frame_ms = 16.0;

std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Traffic of a busy layout: throttles, sensors, switches of many addresses, a slot read.
std::vector<app::monitor_row> traffic(std::size_t n) {
    const std::vector<bytes> mix = {
        {0xA0, 0x03, 0x50, 0x0C},
        {0xB2, 0x10, 0x50, 0x0D},
        {0xA1, 0x03, 0x20, 0x7D},
        {0xE7, 0x0E, 0x03, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11},
    };
    std::vector<app::monitor_row> rows;
    rows.reserve(n);
    const std::int64_t t0 = 1'767'225'600'000;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5 == 4) { // a switch request, its address running over 1..128
            const auto adr = static_cast<std::uint8_t>(i / 5 % 128);
            bytes b = {0xB0, adr, 0x30, 0};
            b[3] = static_cast<std::uint8_t>(0xFF ^ b[0] ^ b[1] ^ b[2]);
            rows.emplace_back(t0 + static_cast<std::int64_t>(i * 3), app::monitor_source::other, b);
        } else {
            rows.emplace_back(t0 + static_cast<std::int64_t>(i * 3), app::monitor_source::other,
                              mix[i % 5 % mix.size()]);
        }
    }
    return rows;
}

void BM_WindowOnSaturatedBus(benchmark::State& state) {
    const char* env = std::getenv("FERROVANE_BENCH_WINDOW_S");
    const int seconds = env ? std::max(1, std::atoi(env)) : 20;
    double cpu_share = 0, rows = 0, lost = 0, per_second = 0, load = 0;
    for (auto _ : state) {
        sim::options so;
        so.paced = true;
        so.background_rate = sim::saturated;
        sim::bus bus(so);
        vrk_loconet_drv driver(
            [&bus](const std::string&) -> std::optional<std::string> { return bus.slave_path(); });
        driver.conn_loconet("SIM");
        app::monitor_window w(driver, static_cast<std::size_t>(app::default_monitor_lines));
        w.show();
        const double cpu0 = thread_cpu_s();
        QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        const double cpu = thread_cpu_s() - cpu0;
        w.poll();
        cpu_share = cpu / seconds;
        rows = static_cast<double>(w.model().history().counts().messages +
                                   w.model().history().counts().refused_bytes);
        per_second = rows / seconds;
        lost = w.stats_label()->text().contains("Lost") ? 1 : 0;
        // The median second's load, as the window's statistics give it: the bus was full.
        std::vector<double> loads;
        for (const app::monitor_sample& s : w.model().history().samples())
            loads.push_back(app::monitor_history::load_percent(s));
        std::sort(loads.begin(), loads.end());
        load = loads.empty() ? 0 : loads[loads.size() / 2];
        driver.close_loconet();
    }
    state.counters["ui_thread_core_share"] = cpu_share;
    state.counters["rows"] = rows;
    state.counters["rows_per_bus_second"] = per_second;
    state.counters["feed_lost_any"] = lost;
    state.counters["bus_load_percent"] = load;
}
BENCHMARK(BM_WindowOnSaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One filter or search over 100,000 rows, in 16 ms frames (the median of five).
void BM_FilterAndSearch100k(benchmark::State& state) {
    double term_frames = 0, text_frames = 0, search_frames = 0, shown = 0;
    for (auto _ : state) {
        vrk_loconet_drv closed;
        app::monitor_window w(closed, 100'000);
        w.show();
        w.add_rows(traffic(100'000));
        QCoreApplication::processEvents();
        auto frames = [&](auto&& work) {
            std::vector<double> v;
            for (int i = 0; i < 5; ++i) {
                QElapsedTimer t;
                t.start();
                work();
                QCoreApplication::processEvents(); // the view's layout and paint
                v.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6 / frame_ms);
            }
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::string error;
        term_frames = frames([&] {
                          w.model().set_filter("OPC_SW_REQ !switch=3", error);
                          w.model().set_filter("", error);
                      }) /
                      2;
        text_frames = frames([&] {
                          w.model().set_filter("closed", error);
                          w.model().set_filter("", error);
                      }) /
                      2;
        w.model().set_filter("OPC_SW_REQ", error);
        shown = static_cast<double>(w.model().rowCount());
        w.model().set_filter("", error);
        // A text no row holds: the search looks at every row once.
        search_frames = frames(
            [&] { benchmark::DoNotOptimize(w.model().history().find(0, "OPC_GPON", true)); });
    }
    state.counters["term_filter_frames"] = term_frames;
    state.counters["text_filter_frames"] = text_frames;
    state.counters["search_frames"] = search_frames;
    state.counters["sw_req_rows"] = shown;
}
BENCHMARK(BM_FilterAndSearch100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap the window holds after 1 M messages, with the default bound of 100,000, against
// after the first 100,000 (a ratio near 1 is a bounded window).
void BM_WindowMemory(benchmark::State& state) {
    double at_bound = 0, at_million = 0, kept = 0;
    for (auto _ : state) {
        vrk_loconet_drv closed;
        const std::size_t before = heap_in_use();
        {
            app::monitor_window w(closed, static_cast<std::size_t>(app::default_monitor_lines));
            w.show();
            for (int done = 0; done < 1'000'000; done += 1000) {
                w.add_rows(traffic(1000));
                if (done % 20'000 == 0) QCoreApplication::processEvents();
                if (done + 1000 == 100'000) at_bound = static_cast<double>(heap_in_use() - before);
            }
            QCoreApplication::processEvents();
            at_million = static_cast<double>(heap_in_use() - before);
            kept = static_cast<double>(w.model().rowCount());
        }
    }
    state.counters["rows_kept"] = kept;
    state.counters["heap_MB_after_100k"] = at_bound / 1e6;
    state.counters["heap_MB_after_1M"] = at_million / 1e6;
    state.counters["ratio_1M_to_100k"] = at_bound > 0 ? at_million / at_bound : 0;
}
BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
