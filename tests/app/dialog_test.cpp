// The dialog as a desktop window: each command's outcome in the line under the controls, a
// window that grows and shrinks, stays alive while a command waits, connects on Enter in the
// port box, says when its port is gone, and takes the toolkit's own options.
#include "app/console_app.hpp"
#include "tests/app/console_fixture.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace ferrovane::app::testing {
namespace {

std::string status(console_window& w) {
    return w.status_line()->text().toStdString();
}

// One slot only, in use by another throttle: a request for any other address finds none free.
sim::options one_busy_slot() {
    sim::options o = drvtest::fast();
    o.loco_slots = 1;
    return o;
}

class Outcome : public Console {
protected:
    Outcome() : Console(one_busy_slot()) {}
};

TEST_F(Outcome, EveryCommandWithAnOutcomeSaysItWithoutABox) {
    sim::slot_image busy;
    busy.stat1 = 0x33;
    busy.adr = 7;
    bus.set_slot(1, busy);
    open_connected();
    click(IDC_POWER_ON);
    EXPECT_EQ(status(*window), "Power On: sent, its echo confirmed.");

    struct row {
        const char* what;
        std::function<void()> set_up;
        int button;
        std::string expected;
        bool failure;
    };
    const row rows[] = {
        {"no free slot", [&] { type(IDC_LOCO_ADR, "3"); }, IDC_REQ_LOCO,
         "Req LocoAdr: no free slot for address 3 (OPC_LONG_ACK 3Fh, code 00h).", true},
        {"switch refused",
         [&] {
             bus.add_fault(sim::fault_rule{sim::fault::switch_fifo_full, std::nullopt});
             type(IDC_SW_ADR, "5");
         },
         IDC_REQ_SW_ACK,
         "Req SW with ACK: switch 5 refused by the command station (OPC_LONG_ACK 3Dh, code 00h).",
         true},
        {"CV write refused",
         [&] {
             bus.clear_faults();
             bus.add_fault(sim::fault_rule{sim::fault::prog_busy, std::nullopt});
             type(IDC_CV, "17");
             type(IDC_CV_VALUE, "42");
         },
         IDC_CV_WRITE,
         "CV WRITE(pg) of CV 17: refused by the command station (OPC_LONG_ACK 6Fh, code 00h).",
         true},
        {"CV write failed on the track",
         [&] {
             bus.clear_faults();
             bus.set_prog_track(sim::prog_track::empty);
         },
         IDC_CV_WRITE,
         "CV WRITE(pg) of CV 17 failed on the programming track: no decoder detected (status "
         "0x01).",
         true},
        {"CV write that works", [&] { bus.set_prog_track(sim::prog_track::decoder); }, IDC_CV_WRITE,
         "CV WRITE(pg) of CV 17: value 42 written.", false},
        {"CV read", [] {}, IDC_CV_READ, "CV READ(pg) of CV 17: value 42.", false},
    };
    for (const row& r : rows) {
        r.set_up();
        click(r.button);
        EXPECT_EQ(status(*window), r.expected) << r.what;
        // A failure is drawn apart from a success.
        EXPECT_EQ(window->status_line()->palette().color(QPalette::WindowText) !=
                      window->palette().color(QPalette::WindowText),
                  r.failure)
            << r.what;
    }
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(bus.cv(17), 42);
}

TEST_F(Console, TimeOutKeepsItsBoxAndTheLineSaysItToo) {
    bus.set_station(false);
    open_connected();
    click(IDC_SW_STATE);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(status(*window),
              "SW State: vrk_loconet_ctx::send_cmdSend(OPC_SW_STATE) Timeout Error");
}

// While a command waits for its reply, the monitor timer goes on draining: another node's
// message shows before the command has ended.
TEST_F(Console, MonitorKeepsUpdatingWhileACommandWaits) {
    sim::fault_rule slow{sim::fault::slow_reply, std::nullopt};
    slow.delay = std::chrono::milliseconds(1500);
    bus.add_fault(slow);
    open_connected();
    std::string seen_during_wait;
    bool waiting = false;
    QTimer::singleShot(200, [&] { bus.inject({0x85, 0x7A}); });
    QTimer::singleShot(1200, [&] {
        waiting = QApplication::overrideCursor() != nullptr;
        seen_during_wait = monitor_text();
    });
    type(IDC_SLOT, "3");
    click(IDC_READ_SLOT);
    EXPECT_TRUE(waiting) << "the check ran inside the wait";
    EXPECT_NE(seen_during_wait.find("OPC_IDLE"), std::string::npos) << seen_during_wait;
    EXPECT_EQ(seen_during_wait.find("OPC_SL_RD_DATA"), std::string::npos);
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(status(*window).rfind("READ SLOT: OPC_SL_RD_DATA", 0), 0u) << status(*window);
}

TEST_F(Console, WindowGrowsWithTheMonitorBoxAndScrollsWhenSmallerThanTheTemplate) {
    open("");
    const dialog_units& u = window->units();
    const QRect monitor = window->monitor()->geometry();
    const QRect connect = window->item(IDC_CONNECT)->geometry();
    EXPECT_EQ(monitor, u.rect(7, 144, 388, 146));
    window->resize(window->size() + QSize(300, 200));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->monitor()->geometry(), monitor.adjusted(0, 0, 300, 200));
    EXPECT_EQ(window->item(IDC_CONNECT)->geometry(), connect);
    EXPECT_FALSE(window->scroll_area()->horizontalScrollBar()->isVisible());

    // Half the template's size: everything keeps its place on the canvas, which scrolls.
    window->resize(u.x(201), u.y(150));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->monitor()->geometry(), monitor);
    EXPECT_EQ(window->item(IDC_CONNECT)->geometry(), connect);
    EXPECT_GT(window->scroll_area()->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(window->scroll_area()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(window->status_line()->isVisible());
    // The field the focus moves to comes into view: the Value field at the far right.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    edit(IDC_CV_VALUE)->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QRect shown(-window->canvas()->pos(), window->scroll_area()->viewport()->size());
    EXPECT_TRUE(shown.contains(edit(IDC_CV_VALUE)->geometry())) << "the field in the viewport";
}

TEST_F(Console, EnterInThePortBoxConnectsAndClosesWithTheTypedName) {
    open("COM1");
    QComboBox* box = port_box();
    box->setFocus();
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), "SIM");
    QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(caption(), close_caption);
    EXPECT_TRUE(bus.client_open());
    QTest::keyClick(box->lineEdit(), Qt::Key_Enter);
    EXPECT_EQ(caption(), connect_caption);
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Console, InterfaceKindChosenBesideThePortIsUsedAndSaved) {
    open("SIM");
    ASSERT_EQ(window->adapter_box()->currentText().toStdString(), "auto");
    window->adapter_box()->setCurrentText("ms100");
    Q_EMIT window->adapter_box()->textActivated("ms100");
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    EXPECT_EQ(window->dlg().m_hub.driver().link_kind(), "ms100");
    window.reset();
    open("SIM"); // a new start reads it back
    EXPECT_EQ(window->adapter_box()->currentText().toStdString(), "ms100");
}

TEST_F(Console, PortThatWentAwayIsSaidByTheButtonAndTheCommands) {
    open_connected();
    bus.vanish();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!window->dlg().m_hub.driver().io_failure() && std::chrono::steady_clock::now() < until)
        QTest::qWait(10);
    ASSERT_TRUE(window->dlg().m_hub.driver().io_failure());
    boxes.clear(); // the I/O thread's own box
    window->dlg().on_timer();
    EXPECT_EQ(caption(), port_gone_caption);
    click(IDC_POWER_ON);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text.rfind("Power On not sent: the port is gone (", 0), 0u)
        << boxes.boxes()[0].text;
    click(IDC_CONNECT); // closes
    EXPECT_EQ(caption(), connect_caption);
}

TEST(ConsoleArguments, TheToolkitsOwnOptionsAreLeftToIt) {
    struct row {
        std::vector<std::string> args;
        std::string port;
        std::string error;
    };
    const row rows[] = {
        {{"-style", "Fusion", "--port", "SIM"}, "SIM", ""},
        {{"--style=Fusion", "-reverse", "--port", "COM2"}, "COM2", ""},
        {{"-platform", "offscreen", "-stylesheet", "a.qss"}, "", ""},
        {{"-stile", "Fusion"}, "", "-stile"},
        {{"--port", "SIM", "-reverse=1"}, "SIM", "-reverse=1"},
    };
    for (const row& r : rows) {
        std::vector<char*> argv;
        std::vector<std::string> copy = r.args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        const app_args a = parse_args(argv);
        EXPECT_EQ(std::string(a.port), r.port) << r.args[0];
        EXPECT_EQ(std::string(a.error), r.error) << r.args[0];
    }
}

} // namespace
} // namespace ferrovane::app::testing
