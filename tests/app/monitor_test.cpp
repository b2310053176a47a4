// The monitor box: every message on the bus, newest on top, drained from the monitor
// context as the 500 ms timer does.
#include "tests/app/console_fixture.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <string_view>

namespace ferrovane::app::testing {
namespace {

constexpr const char* gpon = "OPC_GPON        \n";
constexpr const char* gpoff = "OPC_GPOFF       \n";
constexpr const char* idle = "OPC_IDLE        \n";

class Monitor : public Console {
protected:
    // Another node sends these messages; returns once the monitor context holds them all.
    void node_sends(std::initializer_list<bytes> messages) {
        const std::size_t before = queued(window->dlg().m_ctxMonitor);
        for (const bytes& m : messages)
            bus.inject(m);
        ASSERT_TRUE(wait_monitored(before + messages.size()));
    }
    void drain() { window->dlg().on_timer(); }
};

TEST_F(Monitor, NoTrafficLeavesTheBoxAsItWas) {
    open_connected();
    window->monitor()->setPlainText("kept");
    drain();
    EXPECT_EQ(monitor_text(), "kept");
}

TEST_F(Monitor, BatchIsShownNewestFirstAboveTheOldText) {
    open_connected();
    node_sends({{0x83, 0x7C}});
    drain();
    node_sends({{0x83, 0x7C}, {0x82, 0x7D}, {0x85, 0x7A}});
    drain();
    EXPECT_EQ(monitor_text(), std::string(idle) + gpoff + gpon + gpon);
    EXPECT_EQ(queued(window->dlg().m_ctxMonitor), 0u);
}

TEST_F(Monitor, TextEndingInALineBreakIsFollowedByAnEmptyLine) {
    open_connected();
    node_sends({{0x83, 0x7C}, {0xA1, 0x03, 0x20, 0x7D}});
    drain();
    EXPECT_EQ(monitor_text(),
              "OPC_LOCO_DIRF   ;loco dirf slot(  3) (<--backward) light(off) f1-4(0000)\n\n" +
                  std::string(gpon));
}

TEST_F(Monitor, CommandShowsItsEchoWithTheReplyAbove) {
    open_connected();
    type(IDC_SLOT, "3");
    click(IDC_READ_SLOT);
    drain();
    // On a loaded machine the echo may miss its window and the request go out again, so
    // more lines can follow; the first echo is always at the bottom with a reply above it.
    const QString text = window->monitor()->toPlainText();
    QStringList lines = text.split('\n');
    ASSERT_GE(lines.size(), 3) << text.toStdString();
    EXPECT_EQ(lines.takeLast(), "");
    EXPECT_EQ(lines.takeLast().toStdString(), "OPC_RQ_SL_DATA  ;req slot(  3) data");
    const auto is_reply = [](const QString& l) { return l.startsWith("OPC_SL_RD_DATA  "); };
    EXPECT_TRUE(std::ranges::any_of(lines, is_reply)) << text.toStdString();
}

TEST_F(Monitor, TheTimerDrainsWhileConnected) {
    open_connected();
    click(IDC_POWER_ON);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (monitor_text().find("OPC_GPON") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // One line per GPON on the bus: a late echo (loaded machine) sends it again.
    const std::string text = monitor_text();
    ASSERT_FALSE(text.empty());
    const std::string_view line = gpon;
    for (std::size_t at = 0; at < text.size(); at += line.size())
        EXPECT_EQ(text.substr(at, line.size()), line) << text;
}

TEST_F(Monitor, ClearScreenEmptiesTheBoxAndLeavesTheQueue) {
    open_connected();
    node_sends({{0x83, 0x7C}});
    drain();
    node_sends({{0x82, 0x7D}});
    click(IDC_CLEAR);
    EXPECT_EQ(monitor_text(), "");
    drain();
    EXPECT_EQ(monitor_text(), gpoff);
    click(IDC_CONNECT); // disconnected, clearing still works
    click(IDC_CLEAR);
    EXPECT_EQ(monitor_text(), "");
}

TEST_F(Monitor, RecordsLeftAtCloseAreShownAtTheNextConnection) {
    open_connected();
    node_sends({{0x83, 0x7C}});
    drain();
    node_sends({{0x82, 0x7D}, {0x85, 0x7A}});
    click(IDC_CONNECT); // close before the timer came
    EXPECT_EQ(monitor_text(), gpon);
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    drain();
    EXPECT_EQ(monitor_text(), std::string(idle) + gpoff + gpon);
}

TEST_F(Monitor, BoxTakesNoTypingButItsTextIsSelectedAndCopied) {
    open_connected();
    window->monitor()->setFocus();
    QTest::keyClicks(window->monitor(), "my note");
    node_sends({{0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), std::string(gpon));
    QTest::keyClick(window->monitor(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->monitor(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), std::string(gpon));
}

TEST_F(Monitor, BoxKeepsTheNewestLinesOfItsBoundAndDropsTheOldest) {
    { std::ofstream(ini) << "[SETTING]\nMONITORLINES=5\n"; }
    open_connected();
    EXPECT_EQ(window->dlg().monitor_limit(), 5);
    node_sends({{0x83, 0x7C}, {0x82, 0x7D}, {0x85, 0x7A}});
    drain();
    node_sends({{0x83, 0x7C}, {0x82, 0x7D}, {0x85, 0x7A}, {0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), std::string(gpon) + idle + gpoff + gpon + idle);
    // a batch beyond the bound on its own
    const bytes gpoff_msg = {0x82, 0x7D};
    node_sends({gpoff_msg, gpoff_msg, gpoff_msg, gpoff_msg, gpoff_msg, gpoff_msg, {0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), std::string(gpon) + gpoff + gpoff + gpoff + gpoff);
    EXPECT_EQ(window->monitor()->document()->blockCount(), 6); // and the empty last line
}

TEST_F(Monitor, BoundIsAHundredThousandLinesUnlessTheSettingsSayOtherwise) {
    open("");
    EXPECT_EQ(window->dlg().monitor_limit(), 100'000);
    window.reset();
    { std::ofstream(ini) << "[SETTING]\nMONITORLINES=lots\n"; }
    open("");
    EXPECT_EQ(window->dlg().monitor_limit(), 100'000);
    EXPECT_EQ(monitor_text(), "Settings: MONITORLINES=lots in " + ini.string() +
                                  " is not a number of lines from 1 to 10000000; the monitor "
                                  "keeps 100000.\n");
}

// The monitor's own menu: the editing entries, the full decoding switch (off until asked
// for) and the About entry.
TEST_F(Monitor, MenuSwitchesFullDecodingWhichShowsWhatTheTableDoesNotKnow) {
    open_connected();
    const bytes lncv = {0xE5, 0x0F, 0x05, 0x49, 0x4B, 0x1F, 0x01, 0x4D,
                        0x1A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x58};
    bus.inject(lncv);
    node_sends({{0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), gpon); // as the Parts' monitor shows it: the table's only

    std::vector<std::string> entries;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions()) {
            entries.push_back(a->text().toStdString());
            if (a->text() == "&Full decoding") {
                EXPECT_FALSE(a->isChecked());
                a->trigger();
            }
        }
        menu->close();
    });
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5),
                         window->monitor()->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(window->monitor()->viewport(), &ev);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "&Full decoding"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Ferrovane のﾊﾞｰｼﾞｮﾝ情報(&A)..."),
              entries.end());
    ASSERT_TRUE(window->dlg().full_decoding());

    window->monitor()->clear();
    bus.inject(lncv); // the table does not know it, so only the GPON behind it is waited for
    node_sends({{0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), "OPC_GPON        ;global power on\n"
                              "OPC_PEER_XFER   ;LNCV read reply module(6861) lncv(1) value(2)\n");
}

// An entry of two lines (a text that ends in a line break) goes whole when the bound is
// reached, never cut to its first line.
TEST_F(Monitor, BoundDropsWholeEntries) {
    { std::ofstream(ini) << "[SETTING]\nMONITORLINES=3\n"; }
    open_connected();
    node_sends({{0xA1, 0x03, 0x10, 0x4D}}); // OPC_LOCO_DIRF: its text ends in "\r\n"
    drain();
    ASSERT_EQ(window->monitor()->document()->blockCount(), 3) << monitor_text();
    node_sends({{0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text().rfind(gpon, 0), 0u);
    EXPECT_EQ(window->monitor()->document()->blockCount(), 4); // three lines, all kept
    node_sends({{0x83, 0x7C}});
    drain();
    EXPECT_EQ(monitor_text(), std::string(gpon) + gpon);
}

TEST_F(Monitor, LongLinesCanBeScrolledToTheirEnd) {
    open("");
    window->prepend_monitor(std::string(400, 'x') + "\n");
    QCoreApplication::processEvents();
    EXPECT_GT(window->monitor()->horizontalScrollBar()->maximum(), 0);
}

TEST_F(Monitor, ReaderScrolledDownKeepsWhatTheyRead) {
    open("");
    std::string old;
    for (int i = 0; i < 400; ++i)
        old += "old line " + std::to_string(i) + "\n";
    window->monitor()->setPlainText(QString::fromStdString(old));
    QScrollBar* bar = window->monitor()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    bar->setValue(200);
    const QString first_seen = window->monitor()->cursorForPosition(QPoint(2, 2)).block().text();
    window->set_monitor_limit(400); // the bottom lines fall off, out of the reader's way
    window->prepend_monitor("new 1\nnew 2\nnew 3\n");
    EXPECT_EQ(window->monitor()->document()->blockCount(), 401);
    EXPECT_EQ(bar->value(), 203);
    EXPECT_EQ(window->monitor()->cursorForPosition(QPoint(2, 2)).block().text(), first_seen);

    bar->setValue(0); // at the top, the newest entries come into view
    window->prepend_monitor("newest\n");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(window->monitor()->cursorForPosition(QPoint(2, 2)).block().text().toStdString(),
              "newest");
}

} // namespace
} // namespace ferrovane::app::testing
