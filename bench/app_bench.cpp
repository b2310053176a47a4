// The console's monitor under load: what a drain of 1000 entries costs with a long history
// shown against a short one, the memory a shown entry takes, the memory of a bounded box
// after a million messages, and the console connected to a
// saturated simulated bus (entries shown against messages sent, and the longest time the
// user-interface thread went without processing events).
//
// The bus monitor window under load: the processor time its thread takes per second of a
// saturated simulated bus (the share of one core), filtering and searching a history of
// 100,000 rows as a multiple of one 16 ms frame, and the heap after a million messages
// against after the first 100,000 with the default bound. Before the window opens, what
// keeping the bus for it costs on the same saturated bus.
//
// Environment: FERROVANE_BENCH_SATURATED_S sets the saturated runs' length (default 60 for
// the dialog, 20 for the window).
#include "app/bus_history.hpp"
#include "app/console_window.hpp"
#include "app/monitor_window.hpp"
#include "app/resources.hpp"
#include "bench/bench_support.hpp"
#include "drv/vrk_loconet_drv.hpp"
#include "sim/bus.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <mutex>
#include <vector>

namespace {

using namespace ferrovane;
namespace fs = std::filesystem;

// Traffic of a busy layout: throttles, sensors, switches, a slot read of five lines.
std::vector<vrk_loconet_msg> sample_records() {
    const std::vector<std::vector<std::uint8_t>> wire = {
        {0xA0, 0x03, 0x50, 0x0C},
        {0xB2, 0x10, 0x50, 0x0D},
        {0xB0, 0x04, 0x30, 0x7B},
        {0xA1, 0x03, 0x20, 0x7D},
        {0xE7, 0x0E, 0x03, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11},
    };
    std::vector<vrk_loconet_msg> out;
    for (const auto& w : wire) {
        vrk_loconet_msg m;
        std::copy(w.begin(), w.end(), m.raw);
        m.len = static_cast<std::int32_t>(w.size());
        if (!decode_msg(m)) std::abort();
        out.push_back(m);
    }
    return out;
}

app::window_options bench_options(const fs::path& settings) {
    app::window_options o;
    o.settings = settings;
    o.ports = {"COM1", "SIM"};
    o.warn = [](const std::string&, const std::string&) {};
    return o;
}

// As the parse thread offers them to the monitor context, accept-all as connecting makes it.
void queue_records(vrk_loconet_ctx& ctx, const std::vector<vrk_loconet_msg>& sample, int n) {
    ctx.accept_all = true;
    for (int i = 0; i < n; ++i) {
        vrk_loconet_msg m = sample[static_cast<std::size_t>(i) % sample.size()];
        ctx.on_receive(m);
    }
}

// The box's first `blocks` lines removed again, so that every drain meets the same history.
void remove_top(QPlainTextEdit* box, int blocks) {
    QTextCursor c(box->document());
    c.movePosition(QTextCursor::Start);
    c.setPosition(box->document()->findBlockByNumber(blocks).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

// Heap in use, the large blocks malloc maps on their own included.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// One drain of 1000 records, in microseconds, with `shown` lines already in the box.
std::vector<double> drain_times(int shown, int drains, double* bytes_per_line) {
    const fs::path settings = fs::temp_directory_path() / "ferrovane-bench.ini";
    app::console_window w(bench_options(settings));
    w.set_monitor_limit(app::max_monitor_lines); // the whole history stays, as measured
    w.show();
    QPlainTextEdit* box = w.monitor();
    const std::size_t before = heap_in_use();
    {
        QString history;
        const QString line = QStringLiteral("OPC_LOCO_SPD    ;set slot(  3) speed( 80)\n");
        history.reserve(line.size() * shown);
        for (int i = 0; i < shown; ++i)
            history += line;
        box->setPlainText(history);
    }
    QCoreApplication::processEvents();
    if (bytes_per_line) *bytes_per_line = static_cast<double>(heap_in_use() - before) / shown;

    const auto sample = sample_records();
    std::vector<double> us;
    for (int i = 0; i < drains; ++i) {
        queue_records(w.dlg().m_ctxMonitor, sample, 1000);
        const int blocks = box->document()->blockCount();
        QElapsedTimer t;
        t.start();
        w.dlg().on_timer();
        QCoreApplication::processEvents(); // layout and paint of what the user sees
        us.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
        remove_top(box, box->document()->blockCount() - blocks);
    }
    std::sort(us.begin(), us.end());
    return us;
}

void BM_MonitorDrain(benchmark::State& state) {
    double short_us = 0, long_us = 0, bytes_per_line = 0;
    for (auto _ : state) {
        const auto a = drain_times(10'000, 15, nullptr);
        const auto b = drain_times(1'000'000, 15, &bytes_per_line);
        short_us = a[a.size() / 2];
        long_us = b[b.size() / 2];
    }
    state.counters["drain_1000_at_10k_us"] = short_us;
    state.counters["drain_1000_at_1M_us"] = long_us;
    state.counters["ratio_1M_to_10k"] = long_us / short_us;
    state.counters["heap_bytes_per_shown_line"] = bytes_per_line;
}
BENCHMARK(BM_MonitorDrain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap taken by the entries the drain shows, per entry of the sample mix.
void BM_MonitorMemory(benchmark::State& state) {
    double per_entry = 0;
    for (auto _ : state) {
        const fs::path settings = fs::temp_directory_path() / "ferrovane-bench.ini";
        app::console_window w(bench_options(settings));
        w.set_monitor_limit(app::max_monitor_lines);
        const auto sample = sample_records();
        const int n = 100'000;
        const std::size_t before = heap_in_use();
        for (int done = 0; done < n; done += 1000) {
            queue_records(w.dlg().m_ctxMonitor, sample, 1000);
            w.dlg().on_timer();
        }
        per_entry = static_cast<double>(heap_in_use() - before) / n;
    }
    state.counters["heap_bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_MonitorMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bounded history: heap after 1 M messages with the default bound of 100,000 lines,
// against the heap after the first 100,000 (a ratio near 1 is a bounded box).
void BM_MonitorBounded(benchmark::State& state) {
    double at_bound = 0, at_million = 0, lines = 0;
    for (auto _ : state) {
        const fs::path settings = fs::temp_directory_path() / "ferrovane-bench-bounded.ini";
        fs::remove(settings);
        app::console_window w(bench_options(settings));
        const auto sample = sample_records();
        const std::size_t before = heap_in_use();
        for (int done = 0; done < 1'000'000; done += 1000) {
            queue_records(w.dlg().m_ctxMonitor, sample, 1000);
            w.dlg().on_timer();
            if (done + 1000 == 100'000) at_bound = static_cast<double>(heap_in_use() - before);
        }
        at_million = static_cast<double>(heap_in_use() - before);
        lines = w.monitor()->document()->blockCount();
    }
    state.counters["lines_kept"] = lines;
    state.counters["heap_MB_after_100k"] = at_bound / 1e6;
    state.counters["heap_MB_after_1M"] = at_million / 1e6;
    state.counters["ratio_1M_to_100k"] = at_bound > 0 ? at_million / at_bound : 0;
}
BENCHMARK(BM_MonitorBounded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaturatedBus(benchmark::State& state) {
    const char* env = std::getenv("FERROVANE_BENCH_SATURATED_S");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    double shown = 0, delivered = 0, longest_gap_ms = 0, drained_per_tick = 0;
    for (auto _ : state) {
        sim::options so;
        so.paced = true;
        so.background_rate = sim::saturated;
        sim::bus bus(so);
        const fs::path settings = fs::temp_directory_path() / "ferrovane-bench.ini";
        app::window_options o = bench_options(settings);
        o.preselect = "SIM";
        o.resolve = [&bus](const std::string& name) -> std::optional<std::string> {
            if (name == "SIM") return bus.slave_path();
            return std::nullopt;
        };
        app::console_window w(std::move(o));
        w.show();
        w.dlg().on_connect();
        if (!w.dlg().connected()) {
            state.SkipWithError("could not connect to the simulated bus");
            return;
        }
        // Bytes on the wire before the port was opened are purged with the input; count
        // only the messages whose first byte came after.
        const sim::sim_time opened = bus.now();
        const std::size_t start = bus.log_end();

        // The probe runs whenever the event loop does; its longest gap is the longest time
        // the user-interface thread spent without processing events.
        QElapsedTimer since;
        since.start();
        qint64 last = 0, worst = 0;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = since.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        probe.start();
        QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        probe.stop();

        // Let the traffic on the wire arrive, then show what is left.
        bus.set_background_rate(0);
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < quiet)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        w.dlg().on_timer();
        std::size_t sent = 0;
        for (const auto& e : bus.log(start))
            if (e.kind == sim::log_kind::message && e.who != sim::party::client && e.valid &&
                e.at - sim::byte_time(true) * static_cast<long>(e.bytes.size()) >= opened)
                ++sent;
        shown = static_cast<double>(w.dlg().entries_shown());
        delivered = static_cast<double>(sent);
        longest_gap_ms = static_cast<double>(worst) / 1e6;
        drained_per_tick = shown / (seconds * 1000.0 / app::monitor_interval_ms);
        w.dlg().on_connect();
    }
    state.counters["messages_sent"] = delivered;
    state.counters["entries_shown"] = shown;
    state.counters["shown_per_sent"] = delivered > 0 ? shown / delivered : 0;
    state.counters["longest_ui_gap_ms"] = longest_gap_ms;
    state.counters["entries_per_tick"] = drained_per_tick;
}
BENCHMARK(BM_SaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

using bytes = std::vector<std::uint8_t>;
constexpr double frame_ms = 16.0;

using ferrovane::bench::thread_cpu_s;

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

// A driver connected to a simulated bus that another node keeps full.
struct saturated_link {
    static sim::options full() {
        sim::options so;
        so.paced = true;
        so.background_rate = sim::saturated;
        return so;
    }
    saturated_link() { driver.conn_loconet("SIM"); }
    ~saturated_link() { driver.close_loconet(); }

    sim::bus bus{full()};
    vrk_loconet_drv driver{
        [this](const std::string&) -> std::optional<std::string> { return bus.slave_path(); }};
};

// The saturated window runs' length in seconds.
int window_run_seconds() {
    const char* env = std::getenv("FERROVANE_BENCH_SATURATED_S");
    return env ? std::max(1, std::atoi(env)) : 20;
}

// Turns the event loop for that long.
void run_loop(int seconds) {
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}

void BM_WindowOnSaturatedBus(benchmark::State& state) {
    const int seconds = window_run_seconds();
    double cpu_share = 0, rows = 0, lost = 0, per_second = 0, load = 0;
    for (auto _ : state) {
        saturated_link link;
        app::monitor_window w(link.driver, static_cast<std::size_t>(app::default_monitor_lines));
        w.show();
        const double cpu0 = thread_cpu_s();
        run_loop(seconds);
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
    }
    state.counters["ui_thread_core_share"] = cpu_share;
    state.counters["rows"] = rows;
    state.counters["rows_per_bus_second"] = per_second;
    state.counters["feed_lost_any"] = lost;
    state.counters["bus_load_percent"] = load;
}
BENCHMARK(BM_WindowOnSaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the console spends keeping the bus for a monitor window not yet opened: the processor
// time its polls take per second of a saturated simulated bus (the share of one core, the
// same measure as the window's above), and the rows kept against the bound.
void BM_KeptHistoryOnSaturatedBus(benchmark::State& state) {
    const int seconds = window_run_seconds();
    double share = 0, per_second = 0, kept = 0, lost = 0, per_row_us = 0;
    for (auto _ : state) {
        saturated_link link;
        app::bus_history h(link.driver, static_cast<std::size_t>(app::default_monitor_lines));
        double in_poll = 0;
        QTimer tick; // the dialog's timer, which polls it
        tick.setInterval(app::monitor_interval_ms);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const double c0 = thread_cpu_s();
            h.poll();
            in_poll += thread_cpu_s() - c0;
        });
        tick.start();
        run_loop(seconds);
        tick.stop();
        const double messages = static_cast<double>(h.rows.counts().messages);
        share = in_poll / seconds;
        per_second = messages / seconds;
        per_row_us = messages > 0 ? in_poll / messages * 1e6 : 0;
        kept = static_cast<double>(h.rows.size());
        lost = static_cast<double>(h.lost);
    }
    state.counters["poll_core_share"] = share;
    state.counters["rows_per_bus_second"] = per_second;
    state.counters["us_per_row"] = per_row_us;
    state.counters["rows_kept"] = kept;
    state.counters["lost"] = lost;
}
BENCHMARK(BM_KeptHistoryOnSaturatedBus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One filter or search over 100,000 rows, in 16 ms frames (the median of five): the whole
// work in one go, as the window once did it, against the longest the window is held now
// that it works in slices between its events (input and painting have their turns).
void BM_FilterAndSearch100k(benchmark::State& state) {
    double term_frames = 0, text_frames = 0, search_frames = 0, shown = 0;
    double term_slice = 0, text_slice = 0, search_slice = 0;
    double term_total = 0, text_total = 0, search_total = 0;
    for (auto _ : state) {
        vrk_loconet_drv closed;
        app::monitor_window w(closed, 100'000);
        w.show();
        w.add_rows(traffic(100'000));
        QCoreApplication::processEvents();
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto elapsed_frames = [](const QElapsedTimer& t) {
            return static_cast<double>(t.nsecsElapsed()) / 1e6 / frame_ms;
        };
        // The work and the view's layout and paint after it, timed; then the undo, not timed.
        auto frames = [&](auto&& work, auto&& undo) {
            std::vector<double> v;
            for (int i = 0; i < 5; ++i) {
                QElapsedTimer t;
                t.start();
                work();
                QCoreApplication::processEvents();
                v.push_back(elapsed_frames(t));
                undo();
                QCoreApplication::processEvents();
            }
            return median(v);
        };
        // As the user starts it: each turn of the event loop timed; the longest turn and the
        // time to the end.
        auto sliced = [&](auto&& start, auto&& undo, double& longest, double& total) {
            std::vector<double> longs, totals;
            for (int i = 0; i < 5; ++i) {
                QElapsedTimer all, turn;
                all.start();
                turn.start();
                start();
                double most = elapsed_frames(turn);
                while (w.busy()) {
                    turn.restart();
                    QCoreApplication::processEvents();
                    most = std::max(most, elapsed_frames(turn));
                }
                turn.restart();
                QCoreApplication::processEvents();
                most = std::max(most, elapsed_frames(turn));
                longs.push_back(most);
                totals.push_back(elapsed_frames(all));
                undo();
            }
            longest = median(longs);
            total = median(totals);
        };
        std::string error;
        auto in_one_go = [&](const char* line) {
            w.model().set_filter(line, error);
            while (w.model().refilter_step(100'000)) {
            }
        };
        auto unfiltered = [&] { in_one_go(""); };
        term_frames = frames([&] { in_one_go("OPC_SW_REQ !switch=3"); }, unfiltered);
        text_frames = frames([&] { in_one_go("closed"); }, unfiltered);
        in_one_go("OPC_SW_REQ");
        shown = static_cast<double>(w.model().rowCount());
        unfiltered();
        // A text no row holds: the search looks at every row once.
        search_frames =
            frames([&] { benchmark::DoNotOptimize(w.model().history().find(0, "OPC_GPON", true)); },
                   [] {});
        auto typed = [&](const char* line) {
            return [&w, line] {
                w.filter_line()->setText(line);
                Q_EMIT w.filter_line()->returnPressed();
            };
        };
        auto typed_none = [&] {
            typed("")();
            while (w.busy())
                QCoreApplication::processEvents();
        };
        sliced(typed("OPC_SW_REQ !switch=3"), typed_none, term_slice, term_total);
        sliced(typed("closed"), typed_none, text_slice, text_total);
        w.table()->setCurrentIndex(w.model().index(0, 0));
        w.search_line()->setText("OPC_GPON");
        sliced([&] { w.find_next(true); }, [] {}, search_slice, search_total);
    }
    state.counters["term_filter_frames"] = term_frames;
    state.counters["text_filter_frames"] = text_frames;
    state.counters["search_frames"] = search_frames;
    state.counters["term_filter_longest_turn_frames"] = term_slice;
    state.counters["text_filter_longest_turn_frames"] = text_slice;
    state.counters["search_longest_turn_frames"] = search_slice;
    state.counters["term_filter_sliced_total_frames"] = term_total;
    state.counters["text_filter_sliced_total_frames"] = text_total;
    state.counters["search_sliced_total_frames"] = search_total;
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
