// The bus monitor window as a user drives it, with real key events on the offscreen
// platform: freezing, filtering, searching, copying, saving and opening recordings, the
// bound, the statistics, and the window opened from the dialog over the simulated bus, with
// what the bus carried before it opened.
#include "app/monitor_plot.hpp"
#include "app/monitor_window.hpp"
#include "tests/app/console_fixture.hpp"

#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QUrl>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ferrovane::app::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::int64_t t0 = 1'767'225'600'000; // 2026-01-01T00:00:00Z

const bytes gpon = {0x83, 0x7C};
const bytes gpoff = {0x82, 0x7D};
const bytes sw5_thrown = {0xB0, 0x04, 0x10, 0x5B}; // OPC_SW_REQ switch 5 thrown, on
const bytes sw9_closed = {0xB0, 0x08, 0x30, 0x77}; // OPC_SW_REQ switch 9 closed, on
const bytes stray = {0x7F};

monitor_row row(std::int64_t at, const bytes& b, monitor_source s = monitor_source::other) {
    return {t0 + at, s, b};
}

class MonitorWindow : public ::testing::Test {
protected:
    void open(std::size_t limit = 1000) {
        window = std::make_unique<monitor_window>(driver, limit);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void add(std::vector<monitor_row> rows) { window->add_rows(std::move(rows)); }
    // The standard traffic: five messages, one own, one refused byte.
    void add_traffic() {
        std::vector<monitor_row> rows;
        rows.push_back(row(0, gpon));
        rows.push_back(row(12, sw5_thrown, monitor_source::own));
        rows.push_back(row(30, stray, monitor_source::refused));
        rows.push_back(row(1'250, sw9_closed));
        rows.push_back(row(1'300, gpoff));
        add(std::move(rows));
    }
    int rows() { return window->model().rowCount(); }
    QString cell(int r, int c) {
        return window->model().data(window->model().index(r, c), Qt::DisplayRole).toString();
    }
    std::vector<std::string> hexes() {
        std::vector<std::string> out;
        for (int r = 0; r < rows(); ++r)
            out.push_back(cell(r, monitor_model::col_hex).toStdString());
        return out;
    }
    void filter(const char* text) {
        QLineEdit* f = window->filter_line();
        f->setFocus();
        f->selectAll();
        QTest::keyClick(f, Qt::Key_Backspace);
        QTest::keyClicks(f, text);
        QTest::keyClick(f, Qt::Key_Return);
    }
    std::string current_hex() {
        const QModelIndex i = window->table()->currentIndex();
        return i.isValid() ? cell(i.row(), monitor_model::col_hex).toStdString() : "";
    }

    ferrovane::test::scratch_dir dir;
    vrk_loconet_drv driver; // closed: the window subscribes all the same
    std::unique_ptr<monitor_window> window;
};

TEST_F(MonitorWindow, RowsShowTimeGapSourceHexAndText) {
    open();
    add_traffic();
    ASSERT_EQ(rows(), 5);
    EXPECT_EQ(cell(0, monitor_model::col_time).size(), 12); // HH:MM:SS.mmm
    EXPECT_TRUE(cell(0, monitor_model::col_time).endsWith(".000"));
    EXPECT_TRUE(cell(1, monitor_model::col_time).endsWith(".012"));
    EXPECT_EQ(cell(1, monitor_model::col_gap).toStdString(), "+12 ms");
    EXPECT_EQ(cell(3, monitor_model::col_gap).toStdString(), "+1.220 s");
    EXPECT_EQ(cell(1, monitor_model::col_source).toStdString(), "own");
    EXPECT_EQ(cell(2, monitor_model::col_source).toStdString(), "refused");
    EXPECT_EQ(cell(3, monitor_model::col_source).toStdString(), "other");
    EXPECT_EQ(cell(1, monitor_model::col_hex).toStdString(), "B0 04 10 5B");
    EXPECT_TRUE(cell(0, monitor_model::col_text).startsWith("OPC_GPON"));
    EXPECT_TRUE(cell(1, monitor_model::col_text).startsWith("OPC_SW_REQ"));

    // Full decoding on and off: a message the console does not decode has its name only,
    // and its decoded text with full decoding.
    const bytes lncv = {0xE5, 0x0F, 0x05, 0x49, 0x4B, 0x1F, 0x01, 0x4D,
                        0x1A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x58};
    add({row(2'000, lncv)});
    EXPECT_EQ(cell(5, monitor_model::col_text).toStdString(), "OPC_PEER_XFER");
    window->model().set_full(true);
    EXPECT_NE(cell(5, monitor_model::col_text).indexOf("LNCV read reply"), -1);

    // Newest on top, as the user chooses.
    window->model().set_newest_on_top(true);
    EXPECT_EQ(cell(0, monitor_model::col_hex).toStdString(),
              "E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58");
    EXPECT_EQ(cell(5, monitor_model::col_hex).toStdString(), "83 7C");
}

TEST_F(MonitorWindow, SpaceFreezesAndResumesLosingNothing) {
    open();
    add_traffic();
    window->table()->setFocus();
    QTest::keyClick(window->table(), Qt::Key_Space);
    ASSERT_TRUE(window->frozen());
    EXPECT_EQ(window->freeze_button()->text().toStdString(), "&Resume");
    add({row(2'000, gpon), row(2'001, gpoff)});
    EXPECT_EQ(rows(), 5) << "the table stands still while frozen";
    EXPECT_EQ(window->waiting(), 2u);
    QTest::keyClick(window->table(), Qt::Key_Space);
    EXPECT_FALSE(window->frozen());
    EXPECT_EQ(rows(), 7);
    EXPECT_EQ(window->waiting(), 0u);
    // The button does the same.
    QTest::mouseClick(window->freeze_button(), Qt::LeftButton);
    EXPECT_TRUE(window->frozen());
    add({row(3'000, gpon)});
    QTest::mouseClick(window->freeze_button(), Qt::LeftButton);
    EXPECT_EQ(rows(), 8);
}

TEST_F(MonitorWindow, AutoScrollFollowsTheNewestOnlyAtTheEnd) {
    open();
    std::vector<monitor_row> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(row(i, i % 2 ? gpon : gpoff));
    add(std::move(many));
    QScrollBar* bar = window->table()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "at the end: following";
    bar->setValue(10); // reading older rows
    add({row(400, gpon), row(401, gpon)});
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(bar->maximum()); // back at the end: it follows again
    add({row(402, gpon)});
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(MonitorWindow, FilterTakesOnlyAndNotTermsAndFreeText) {
    open();
    add_traffic();
    struct row_case {
        const char* filter;
        std::vector<std::string> shown;
    };
    const row_case cases[] = {
        {"OPC_GPON", {"83 7C"}},
        {"OPC_GPON,OPC_GPOFF", {"83 7C", "82 7D"}},
        {"!OPC_SW_REQ", {"83 7C", "7F", "82 7D"}},
        {"--not OPC_SW_REQ", {"83 7C", "7F", "82 7D"}},
        {"switch=5", {"B0 04 10 5B"}},
        {"OPC_SW_REQ !switch=5", {"B0 08 30 77"}},
        {"thrown", {"B0 04 10 5B"}},     // free text, any case
        {"B0 !THROWN", {"B0 08 30 77"}}, // text in the hex too
        {"", {"83 7C", "B0 04 10 5B", "7F", "B0 08 30 77", "82 7D"}},
    };
    for (const row_case& c : cases) {
        filter(c.filter);
        EXPECT_EQ(hexes(), c.shown) << c.filter;
    }
    // A bad term leaves the rows as they were and says why.
    filter("OPC_GPON");
    filter("switch=x");
    EXPECT_EQ(hexes(), std::vector<std::string>{"83 7C"});
    EXPECT_FALSE(window->filter_line()->toolTip().isEmpty());
    // New rows meet the filter as they arrive.
    filter("OPC_GPOFF");
    add({row(5'000, gpoff), row(5'001, gpon)});
    EXPECT_EQ(hexes(), (std::vector<std::string>{"82 7D", "82 7D"}));
}

TEST_F(MonitorWindow, SearchFindsNextAndPreviousAndHighlightsMatches) {
    open();
    add_traffic();
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), window->search_line());
    QTest::keyClicks(window->search_line(), "sw_req");
    QTest::keyClick(window->search_line(), Qt::Key_Return);
    EXPECT_EQ(current_hex(), "B0 04 10 5B");
    QTest::keyClick(window->search_line(), Qt::Key_Return);
    EXPECT_EQ(current_hex(), "B0 08 30 77");
    QTest::keyClick(window->search_line(), Qt::Key_Return); // wraps around
    EXPECT_EQ(current_hex(), "B0 04 10 5B");
    QTest::keyClick(window->search_line(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(current_hex(), "B0 08 30 77");
    QTest::keyClick(window.get(), Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(current_hex(), "B0 04 10 5B");
    auto highlighted = [&](int r) {
        return window->model()
            .data(window->model().index(r, monitor_model::col_text), Qt::BackgroundRole)
            .isValid();
    };
    EXPECT_TRUE(highlighted(1));
    EXPECT_TRUE(highlighted(3));
    EXPECT_FALSE(highlighted(0));
    EXPECT_FALSE(highlighted(4));
    // Nothing found: the current row stays.
    window->search_line()->setText("OPC_LOCO_SPD");
    EXPECT_FALSE(window->find_next());
    EXPECT_EQ(current_hex(), "B0 04 10 5B");
}

TEST_F(MonitorWindow, LongFilterAndSearchWorkBetweenEventsTakingRowsThatArriveMeanwhile) {
    open();
    std::vector<monitor_row> many;
    for (int i = 0; i < 600; ++i)
        many.push_back(row(i, i % 2 ? sw9_closed : sw5_thrown));
    add(std::move(many));
    window->set_slice(std::chrono::microseconds(0), 50); // one step of 50 rows a turn
    filter("thrown");
    EXPECT_TRUE(window->busy());
    EXPECT_LT(rows(), 300); // only the rows judged so far
    add({row(700, sw5_thrown), row(701, gpon)});
    QTRY_VERIFY(!window->busy());
    EXPECT_EQ(rows(), 301);
    const std::vector<std::string> shown = hexes();
    EXPECT_TRUE(
        std::ranges::all_of(shown, [](const std::string& h) { return h == "B0 04 10 5B"; }));
    // A search from the first row looks at every other before it finds the last, the
    // window's events going on between; a row that comes meanwhile does not upset it.
    filter("");
    QTRY_VERIFY(!window->busy());
    ASSERT_EQ(rows(), 602);
    window->table()->setCurrentIndex(window->model().index(0, 0));
    window->search_line()->setText("OPC_GPON");
    EXPECT_FALSE(window->find_next());
    EXPECT_TRUE(window->busy());
    add({row(800, gpoff)});
    QTRY_VERIFY(!window->busy());
    EXPECT_EQ(current_hex(), "83 7C");
    // A search asked for while a filter works runs when the filter is done.
    filter("OPC_SW_REQ,OPC_GPON");
    EXPECT_TRUE(window->busy());
    window->find_next(false);
    QTRY_VERIFY(!window->busy());
    EXPECT_EQ(current_hex(), "83 7C");
}

TEST_F(MonitorWindow, CopyOfSelectedRowsAsTextHexAndJson) {
    open();
    add_traffic();
    QItemSelectionModel* sel = window->table()->selectionModel();
    for (int r : {1, 0, 2})
        sel->select(window->model().index(r, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(window->selection_text(monitor_window::copy_form::hex).toStdString(),
              "83 7C\nB0 04 10 5B\n7F\n");
    std::istringstream json(window->selection_text(monitor_window::copy_form::json).toStdString());
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(json, line);)
        objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["opcode"], "OPC_GPON");
    EXPECT_EQ(objects[0]["time"], "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(objects[1]["own"], true);
    EXPECT_EQ(objects[2]["kind"], "refused");
    EXPECT_EQ(objects[2]["hex"], "7F");
    window->table()->setFocus();
    QTest::keyClick(window->table(), Qt::Key_C, Qt::ControlModifier);
    const std::string text = QApplication::clipboard()->text().toStdString();
    EXPECT_NE(text.find("  own      B0 04 10 5B  OPC_SW_REQ"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(MonitorWindow, SavedHistoryOpensAgainAsItWasInAWindowOfItsOwn) {
    open();
    add_traffic();
    // A switch request the next opcode broke off, refused by framing as one piece.
    add({row(1'400, {0xB0, 0x04}, monitor_source::refused)});
    const std::filesystem::path file = dir.path() / "session.rec";
    std::string error;
    ASSERT_TRUE(window->save(file, false, error)) << error;
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_NE(text.str().find("broken"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("cut"), std::string::npos) << text.str();
    std::unique_ptr<monitor_window> again = monitor_window::open_file(file, 1000, error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_TRUE(again->windowTitle().startsWith("session.rec"));
    const monitor_history& a = window->model().history();
    const monitor_history& b = again->model().history();
    ASSERT_EQ(b.size(), a.size());
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        const monitor_row& x = a.row(a.first_seq() + i);
        const monitor_row& y = b.row(b.first_seq() + i);
        EXPECT_EQ(y.time_ms, x.time_ms) << i;
        EXPECT_EQ(y.source, x.source) << i;
        EXPECT_TRUE(std::ranges::equal(y.bytes(), x.bytes())) << i;
    }
    // The selection alone, and what the filter shows.
    window->table()->selectionModel()->select(
        window->model().index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::filesystem::path part = dir.path() / "part.rec";
    ASSERT_TRUE(window->save(part, true, error)) << error;
    auto one = monitor_window::open_file(part, 1000, error);
    ASSERT_NE(one, nullptr) << error;
    ASSERT_EQ(one->model().rowCount(), 1);
    EXPECT_EQ(one->model().data(one->model().index(0, monitor_model::col_hex)).toString(),
              "B0 08 30 77");
    // A file that is no recording is refused with why.
    const std::filesystem::path junk = dir.path() / "junk.txt";
    std::ofstream(junk) << "hello\n";
    EXPECT_EQ(monitor_window::open_file(junk, 1000, error), nullptr);
    EXPECT_NE(error.find("junk.txt"), std::string::npos) << error;
}

TEST_F(MonitorWindow, ARecordingCutShortOpensWithWhatWasWrittenWhole) {
    // A crash or a full disk while recording leaves the last line unfinished: what came
    // before it is shown, and the window says where the recording ends.
    const std::filesystem::path file = dir.path() / "cut.rec";
    std::ofstream(file) << "# ferrovane capture 1\n"
                           "2024-05-01T12:02:07.315Z 83 7C\n"
                           "2024-05-01T12:02:07.402Z own B0 05 30 7A\n"
                           "2024-05-01T12:02:07.5";
    std::string error;
    auto w = monitor_window::open_file(file, 1000, error);
    ASSERT_NE(w, nullptr) << error;
    EXPECT_EQ(w->model().history().size(), 2u);
    bool told = false;
    for (const QLabel* l : w->findChildren<QLabel*>())
        told = told || l->text().contains("stops early at line 4: cut off: the line has no end");
    EXPECT_TRUE(told) << "the window says where the recording ends";
    // A recording that goes wrong before any whole entry is still refused.
    const std::filesystem::path bad = dir.path() / "bad.rec";
    std::ofstream(bad) << "# ferrovane capture 1\n2024-05-01T12:02:07.315Z 8";
    EXPECT_EQ(monitor_window::open_file(bad, 1000, error), nullptr);
    EXPECT_NE(error.find("bad.rec:2"), std::string::npos) << error;
}

TEST_F(MonitorWindow, RecordingTakesEveryRowFromThenOn) {
    open();
    add({row(0, gpon)});
    const std::filesystem::path file = dir.path() / "rec.rec";
    std::string error;
    ASSERT_TRUE(window->record(file, error)) << error;
    window->set_frozen(true); // frozen or not, the recording takes it all
    add({row(10, gpoff), row(20, sw5_thrown, monitor_source::own)});
    ASSERT_TRUE(window->record({}, error));
    add({row(30, gpon)});
    auto back = monitor_window::open_file(file, 1000, error);
    ASSERT_NE(back, nullptr) << error;
    EXPECT_EQ(back->model().history().size(), 2u);
    EXPECT_EQ(back->model().data(back->model().index(1, monitor_model::col_source)).toString(),
              "own");
}

TEST_F(MonitorWindow, DroppedRecordingOpensInAWindowOfItsOwn) {
    open();
    add_traffic();
    const std::filesystem::path file = dir.path() / "dropped.rec";
    std::string error;
    ASSERT_TRUE(window->save(file, false, error));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    for (int i = 0; i < 2; ++i) { // each drop after its drag has entered
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);
    }
    ASSERT_EQ(window->opened().size(), 2u);
    monitor_window* w = window->opened()[0];
    EXPECT_TRUE(w->windowTitle().startsWith("dropped.rec"));
    EXPECT_EQ(w->model().rowCount(), 5);
    // One closed by the user goes; the other is still open when its opener is destroyed
    // at the fixture's end, which must not touch the opener half-way through its end.
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(window->opened().size(), 1u);
    EXPECT_NE(window->opened()[0], w);
}

TEST_F(MonitorWindow, BoundKeepsTheNewestRowsAndStatisticsCountThemAll) {
    open(3);
    add_traffic();
    EXPECT_EQ(hexes(), (std::vector<std::string>{"7F", "B0 08 30 77", "82 7D"}));
    const monitor_history::totals& c = window->model().history().counts();
    EXPECT_EQ(c.messages, 4u);
    EXPECT_EQ(c.own, 1u);
    EXPECT_EQ(c.refused_bytes, 1u);
    EXPECT_EQ(c.per_opcode[0xB0], 2u);
    // The first second carried 2 + 4 + 1 bytes, the second 4 + 2: load as a share of the
    // wire's 16457 bits per second, ten bits a byte.
    const auto& s = window->model().history().samples();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].messages, 2u);
    EXPECT_EQ(s[0].bytes, 7u);
    EXPECT_NEAR(monitor_history::load_percent(s[0]), 100.0 * 70 / 16457, 1e-9);
    const std::string stats = window->stats_label()->text().toStdString();
    EXPECT_NE(stats.find("Messages: 4 (own 1)"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Refused bytes: 1"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Rate: 2 messages/s"), std::string::npos) << stats;
    EXPECT_EQ(window->plot()->samples().size(), 2u);
    // A minute of silence runs on in the plot.
    window->model().advance_clock(t0 + 61'000);
    EXPECT_EQ(window->model().history().samples().size(), 62u);
}

TEST_F(MonitorWindow, ResizesWithTheTableTakingTheRoom) {
    open();
    const QSize table = window->table()->size();
    window->resize(window->size() + QSize(200, 150));
    QCoreApplication::processEvents();
    EXPECT_GT(window->table()->width(), table.width());
    EXPECT_EQ(window->table()->height(), table.height() + 150);
}

// Opened from the dialog, over the simulated bus: another node's message and the console's
// own command arrive, each marked as what it is, with the command's outcome in the counts.
class ConsoleMonitor : public Console {};

TEST_F(ConsoleMonitor, OpensFromTheDialogAndShowsTheBusBesideIt) {
    open_connected();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier);
    monitor_window* m = window->bus_monitor();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isVisible());
    bus.inject({0x85, 0x7A});
    click(IDC_POWER_ON);
    auto has = [&](const char* hex, const char* source) {
        for (int r = 0; r < m->model().rowCount(); ++r)
            if (m->model().data(m->model().index(r, monitor_model::col_hex)).toString() == hex &&
                m->model().data(m->model().index(r, monitor_model::col_source)).toString() ==
                    source)
                return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(has("85 7A", "other") && has("83 7C", "own")) &&
           std::chrono::steady_clock::now() < until)
        QTest::qWait(20);
    EXPECT_TRUE(has("85 7A", "other"));
    EXPECT_TRUE(has("83 7C", "own"));
    EXPECT_EQ(m->model().history().counts().own, 1u);
}

// A sensor report of input n, each told apart by its bytes.
bytes sensor_report(int n) {
    bytes b = {0xB2, static_cast<std::uint8_t>(n & 0x7F),
               static_cast<std::uint8_t>(0x50 | ((n >> 7) & 0x0F)), 0};
    b[3] = static_cast<std::uint8_t>(0xFF ^ b[0] ^ b[1] ^ b[2]);
    return b;
}

// The sensor reports a history holds, oldest first, by input number.
std::vector<int> sensors_in(const monitor_history& h) {
    std::vector<int> out;
    for (std::uint64_t s = h.first_seq(); s < h.end_seq(); ++s) {
        const auto b = h.row(s).bytes();
        if (b.size() == 4 && b[0] == 0xB2) out.push_back(b[1] | ((b[2] & 0x0F) << 7));
    }
    return out;
}

std::vector<int> run(int first, int last) {
    std::vector<int> out;
    for (int n = first; n <= last; ++n)
        out.push_back(n);
    return out;
}

// Waits, turning the event loop (the dialog's timer keeps the history), until `done`.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QTest::qWait(20);
    }
    return true;
}

TEST_F(ConsoleMonitor, TrafficBeforeTheWindowOpensAppearsInItInOrderWithNothingLostAtTheSeam) {
    open_connected();
    for (int n = 1; n <= 40; ++n)
        bus.inject(sensor_report(n));
    ASSERT_TRUE(wait_for([&] { return sensors_in(window->kept()->rows).size() == 40; }));
    // More arrive while the window opens, some of them kept by the dialog and the rest by the
    // window itself.
    for (int n = 41; n <= 80; ++n)
        bus.inject(sensor_report(n), std::chrono::milliseconds(3 * (n - 41)));
    QTest::qWait(40);
    window->show_bus_monitor();
    monitor_window* m = window->bus_monitor();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(window->kept(), nullptr); // handed over: nothing kept twice
    ASSERT_TRUE(wait_for([&] { return sensors_in(m->model().history()).size() >= 80; }));
    QTest::qWait(300); // nothing more than the bus carried
    EXPECT_EQ(sensors_in(m->model().history()), run(1, 80));
    // The table shows every row in arrival order and follows the newest at its end.
    const monitor_history& h = m->model().history();
    EXPECT_EQ(m->model().rowCount(), static_cast<int>(h.size()));
    for (std::uint64_t s = h.first_seq() + 1; s < h.end_seq(); ++s)
        EXPECT_LE(h.row(s - 1).time_ms, h.row(s).time_ms);
    QScrollBar* bar = m->table()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ConsoleMonitor, KeptHistoryHasTheMonitorBoundBeforeAndAfterTheWindowOpens) {
    { std::ofstream(ini) << "[SETTING]\nMONITORLINES=25\n"; }
    open_connected();
    for (int n = 1; n <= 60; ++n)
        bus.inject(sensor_report(n));
    ASSERT_TRUE(wait_for([&] {
        const auto s = sensors_in(window->kept()->rows);
        return !s.empty() && s.back() == 60;
    }));
    // Never opened, it holds the newest rows within the bound and counts them all.
    EXPECT_EQ(window->kept()->rows.size(), 25u);
    EXPECT_EQ(sensors_in(window->kept()->rows), run(36, 60));
    EXPECT_GE(window->kept()->rows.counts().messages, 60u);

    window->show_bus_monitor();
    monitor_window* m = window->bus_monitor();
    EXPECT_EQ(m->model().rowCount(), 25);
    EXPECT_GE(m->model().history().counts().messages, 60u);
    for (int n = 61; n <= 70; ++n)
        bus.inject(sensor_report(n));
    ASSERT_TRUE(wait_for([&] {
        const auto s = sensors_in(m->model().history());
        return !s.empty() && s.back() == 70;
    }));
    EXPECT_EQ(sensors_in(m->model().history()), run(46, 70));
    EXPECT_EQ(m->model().rowCount(), 25);
}

} // namespace
} // namespace ferrovane::app::testing
