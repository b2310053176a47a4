// The bus state window on the offscreen platform, driven by a real driver on the simulated
// bus: what other nodes say shows up in its tables, lit for a moment; "Read all slots" reads
// every slot, spaced, and can be cancelled; a command station that clears its slots empties
// the table and has them read again.
#include "app/console_window.hpp"
#include "app/state_window.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/bus.hpp"
#include "tests/app/console_fixture.hpp"
#include "tests/drv/wire_fixture.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono_literals;
using ferrovane::app::state_window;
using tab = state_window::tab;
namespace sim = ferrovane::sim;

sim::options options() {
    sim::options o = drvtest::fast();
    o.other_throttles = 10;
    return o;
}

// Runs the event loop until `done` holds or the limit passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(10);
    }
    return true;
}

std::vector<std::uint8_t> with_checksum(std::vector<std::uint8_t> m) {
    std::uint8_t x = 0xFF;
    for (const auto b : m)
        x ^= b;
    m.push_back(x);
    return m;
}

class StateWindow : public ::testing::Test {
protected:
    StateWindow() : bus(options()) {}

    void SetUp() override {
        hub.connect(bus.slave_path());
        window = std::make_unique<state_window>(hub);
        window->show();
    }
    void TearDown() override {
        window.reset(); // before the hub it reads
        hub.close();
    }

    // The read requests the window wrote, with their times on the bus's clock.
    std::vector<sim::log_entry> reads() const {
        std::vector<sim::log_entry> out;
        for (const auto& e : bus.log())
            if (e.kind == sim::log_kind::message && e.who == sim::party::client &&
                !e.bytes.empty() && e.bytes[0] == OPC_RQ_SL_DATA &&
                (out.empty() || out.back().bytes != e.bytes))
                out.push_back(e);
        return out;
    }

    QString cell(tab t, int key, int column) const {
        const int r = window->row_of(t, key);
        return r < 0 ? QString() : window->model(t)->item(r, column)->text();
    }

    bool scan_done() {
        return wait_for([&] { return !window->scanning(); }, 30s);
    }

    sim::bus bus;
    vrk_loconet_hub hub;
    std::unique_ptr<state_window> window;
};

TEST_F(StateWindow, ReadAllSlotsShowsTheSlotsInUseSpacedToAFifthOfTheBus) {
    QTest::mouseClick(window->scan_button(), Qt::LeftButton);
    ASSERT_TRUE(window->scanning());
    EXPECT_FALSE(window->scan_button()->isEnabled());
    EXPECT_TRUE(window->progress()->isVisible());
    ASSERT_TRUE(scan_done());
    window->refresh();
    EXPECT_EQ(window->status_line()->text(), QStringLiteral("Read 122 slots."));
    EXPECT_FALSE(window->progress()->isVisible());

    // Only the slots other throttles hold, by default.
    QStandardItemModel* slots = window->model(tab::slots);
    ASSERT_EQ(slots->rowCount(), 10);
    for (int n = 110; n <= 119; ++n)
        EXPECT_EQ(cell(tab::slots, n, 2), QStringLiteral("in_use")) << n;
    EXPECT_EQ(cell(tab::slots, 119, 1), QStringLiteral("3"));
    EXPECT_EQ(cell(tab::slots, 110, 1), QStringLiteral("4014"));
    window->free_slots()->setChecked(true);
    EXPECT_EQ(slots->rowCount(), 119);
    EXPECT_EQ(cell(tab::slots, 1, 2), QStringLiteral("free"));

    // Every slot once, each read's 18 wire bytes a fifth at most of the time between reads.
    const auto r = reads();
    ASSERT_EQ(r.size(), 122u);
    const double read_s = 18 * 10 / 16457.0;
    const double span_s = std::chrono::duration<double>(r.back().at - r.front().at).count();
    EXPECT_LE(121 * read_s / span_s, state_window::scan_share);

    // The system tab has the track power and the clock the scan read.
    EXPECT_TRUE(cell(tab::system, 1, 1).startsWith(QStringLiteral("on (track byte 07)")))
        << cell(tab::system, 1, 1).toStdString();
    EXPECT_TRUE(cell(tab::system, 2, 1).contains(QStringLiteral("rate 1")));
}

TEST_F(StateWindow, CancelStopsTheScan) {
    ASSERT_TRUE(window->start_scan());
    ASSERT_TRUE(wait_for([&] { return window->progress()->value() >= 3; }));
    QTest::mouseClick(window->cancel_button(), Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    window->refresh();
    const std::size_t read = reads().size();
    EXPECT_LT(read, 20u);
    EXPECT_TRUE(window->status_line()->text().startsWith(
        QStringLiteral("Reading the slots was cancelled after")))
        << window->status_line()->text().toStdString();
    QTest::qWait(300);
    EXPECT_EQ(reads().size(), read) << "nothing more is read";
    EXPECT_TRUE(window->scan_button()->isEnabled());
}

TEST_F(StateWindow, OtherNodesTrafficIsShownLitAndSortedByNumber) {
    bus.inject(with_checksum({OPC_INPUT_REP, 0x04, 0x50})); // sensor 9 hi
    bus.inject(with_checksum({OPC_INPUT_REP, 0x00, 0x70})); // sensor 2 hi
    bus.inject(with_checksum({OPC_SW_REQ, 0x0B, 0x10}));    // switch 12 thrown, on
    ASSERT_TRUE(wait_for([&] {
        window->refresh();
        return window->model(tab::sensors)->rowCount() == 2 &&
               window->model(tab::switches)->rowCount() == 1;
    }));
    EXPECT_EQ(cell(tab::switches, 12, 1), QStringLiteral("thrown"));
    EXPECT_EQ(cell(tab::switches, 12, 3), QStringLiteral("other"));
    EXPECT_TRUE(window->highlighted(tab::sensors, 9));
    ASSERT_TRUE(wait_for([&] { return !window->highlighted(tab::sensors, 9); }, 5s));

    // A change lights the row again and counts.
    bus.inject(with_checksum({OPC_INPUT_REP, 0x04, 0x40}));
    ASSERT_TRUE(wait_for([&] {
        window->refresh();
        return cell(tab::sensors, 9, 1) == QStringLiteral("lo");
    }));
    EXPECT_TRUE(window->highlighted(tab::sensors, 9));
    EXPECT_FALSE(window->highlighted(tab::sensors, 2));
    EXPECT_EQ(cell(tab::sensors, 9, 2), QStringLiteral("1"));

    // Numbers sort as numbers: 2 before 9 either way round, not as text.
    QTableView* view = window->table(tab::sensors);
    view->sortByColumn(0, Qt::DescendingOrder);
    EXPECT_EQ(view->model()->index(0, 0).data().toInt(), 9);
    view->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(view->model()->index(0, 0).data().toInt(), 2);

    // The filter narrows every table to the rows that mention it.
    window->filter()->setText(QStringLiteral("thrown"));
    EXPECT_EQ(window->table(tab::switches)->model()->rowCount(), 1);
    EXPECT_EQ(window->table(tab::sensors)->model()->rowCount(), 0);
    window->filter()->clear();
    EXPECT_EQ(window->table(tab::sensors)->model()->rowCount(), 2);
}

TEST_F(StateWindow, ASlotHeardOnlyInPartShowsWhatIsNotKnownAsUnknown) {
    bus.inject(with_checksum({OPC_LOCO_SPD, 0x05, 0x30})); // slot 5 speed 48, never read
    ASSERT_TRUE(wait_for([&] {
        window->refresh();
        return cell(tab::slots, 5, 3) == QStringLiteral("48");
    }));
    EXPECT_EQ(cell(tab::slots, 5, 1), QStringLiteral("?")); // address
    EXPECT_EQ(cell(tab::slots, 5, 4), QStringLiteral("?")); // steps
    EXPECT_EQ(cell(tab::slots, 5, 5), QStringLiteral("?")); // direction
    bus.inject(with_checksum({OPC_LOCO_DIRF, 0x05, 0x20})); // reverse
    ASSERT_TRUE(wait_for([&] {
        window->refresh();
        return cell(tab::slots, 5, 5) == QStringLiteral("reverse");
    }));
    EXPECT_EQ(cell(tab::slots, 5, 4), QStringLiteral("?"));
}

TEST_F(StateWindow, CommandStationResetEmptiesTheSlotsAndReadsThemAgain) {
    ASSERT_TRUE(window->start_scan());
    ASSERT_TRUE(scan_done());
    window->refresh();
    ASSERT_EQ(window->model(tab::slots)->rowCount(), 10);
    const std::size_t before = reads().size();

    bus.inject(with_checksum({0x8A}));
    ASSERT_TRUE(wait_for([&] { return window->scanning(); }));
    EXPECT_EQ(window->model(tab::slots)->rowCount(), 0) << "what the station forgot goes";
    ASSERT_TRUE(scan_done());
    window->refresh();
    EXPECT_EQ(window->model(tab::slots)->rowCount(), 10);
    EXPECT_EQ(reads().size(), before + 122);
    EXPECT_EQ(cell(tab::system, 5, 1), QStringLiteral("1"));
}

TEST_F(StateWindow, HeadingMenuHidesAColumnAndShowsItAgain) {
    QTableView* view = window->table(tab::slots);
    QHeaderView* header = view->horizontalHeader();
    auto toggle = [&](const QString& column) {
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            for (QAction* a : menu->actions())
                if (a->text() == column) a->trigger();
            menu->close();
        });
        Q_EMIT header->customContextMenuRequested(QPoint(5, 5));
    };
    toggle(QStringLiteral("Speed"));
    EXPECT_TRUE(view->isColumnHidden(3));
    toggle(QStringLiteral("Slot")); // the row's name stays
    EXPECT_FALSE(view->isColumnHidden(0));
    toggle(QStringLiteral("Speed"));
    EXPECT_FALSE(view->isColumnHidden(3));
}

TEST(StateWindowUnconnected, SaysWhyItCannotRead) {
    vrk_loconet_hub hub;
    state_window window(hub);
    EXPECT_FALSE(window.start_scan());
    EXPECT_FALSE(window.scanning());
    EXPECT_TRUE(window.status_line()->text().startsWith(QStringLiteral("Not connected")));
}

// The console opens it from its menu's entry, on the dialog's own connection, and closing the
// console takes it along before the connection goes.
class ConsoleStateWindow : public ferrovane::app::testing::Console {
protected:
    ConsoleStateWindow() : Console(options()) {}
};

TEST_F(ConsoleStateWindow, OpensOnTheDialogsConnection) {
    open_connected();
    window->show_state_window();
    state_window* w = window->bus_state();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    window->show_state_window();
    EXPECT_EQ(window->bus_state(), w) << "one window, brought forward";
    ASSERT_TRUE(w->start_scan());
    ASSERT_TRUE(wait_for([&] { return w->progress()->value() >= 2; }));
    window.reset(); // mid-scan: the window stops its reads before the hub goes
}

} // namespace
