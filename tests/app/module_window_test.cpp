// The module programming window on the offscreen platform, opened from the console's menu and
// sending through the dialog's connection to the simulated bus's LNCV module and SV2 devices:
// discovery, sessions, reads and writes with the tools' verdicts, refusals and silence, an
// address changed, bad input refused before anything is sent, and the window live while a
// module keeps it waiting.
#include "app/module_window.hpp"
#include "tests/app/console_fixture.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <map>

namespace ferrovane::app::testing {
namespace {

using namespace std::chrono_literals;

sim::options with_modules() {
    sim::options o = drvtest::fast();
    sim::lncv_module_spec m;
    m.article = 6312;
    m.address = 3;
    m.values = {{15, 100}, {2, 500}};
    o.lncv_modules = {m};
    sim::sv2_device_spec a;
    a.address = 5;
    a.product = 7;
    a.serial = 1001;
    sim::sv2_device_spec b;
    b.address = 6;
    b.product = 7;
    b.serial = 1002;
    o.sv2_devices = {a, b};
    return o;
}

class ModuleWindow : public Console {
protected:
    explicit ModuleWindow(sim::options o = with_modules()) : Console(std::move(o)) {}

    void SetUp() override {
        Console::SetUp();
        open_connected();
        window->show_modules();
        w = window->modules();
        ASSERT_NE(w, nullptr);
    }

    // Runs a button's job to its end; the log's lines it added, without its title.
    std::vector<std::string> run(bool (module_window::*press)()) {
        const QString text = w->log()->toPlainText();
        const qsizetype before = text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1;
        EXPECT_TRUE((w->*press)()) << w->status_line()->text().toStdString();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (w->busy() && std::chrono::steady_clock::now() < until)
            QTest::qWait(5);
        EXPECT_FALSE(w->busy());
        std::vector<std::string> lines;
        const QStringList all = w->log()->toPlainText().split(QLatin1Char('\n'));
        for (qsizetype i = before + 1; i < all.size(); ++i) // after the job's title
            lines.push_back(all[i].toStdString());
        return lines;
    }
    std::string status() { return w->status_line()->text().toStdString(); }
    // The client's messages from log position `from` on.
    std::size_t sent_since(std::size_t from) { return client_messages(from).size(); }

    module_window* w = nullptr;
};

using lines = std::vector<std::string>;

TEST_F(ModuleWindow, OpensFromTheConsolesMenuAsOneWindow) {
    window->modules()->close();
    window->activateWindow();
    QTimer::singleShot(0, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions())
            if (a->text() == QStringLiteral("&Modules...")) a->trigger();
        menu->close();
    });
    QContextMenuEvent ev(QContextMenuEvent::Keyboard, QPoint(10, 10),
                         window->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(window.get(), &ev);
    EXPECT_EQ(window->modules(), w) << "one window, brought forward";
    EXPECT_TRUE(w->isVisible());
}

TEST_F(ModuleWindow, LncvDiscoverSessionsReadsAndWritesInTheToolsWords) {
    EXPECT_EQ(run(&module_window::lncv_discover), lines{"module 6312/3"});
    EXPECT_EQ(status(), "Discover LNCV modules of article 6312: done.");
    EXPECT_FALSE(w->status_failed());
    // Choosing what was found fills in its article and address.
    ASSERT_EQ(w->found_list()->count(), 1);
    w->found_list()->setCurrentRow(0);
    EXPECT_EQ(w->module_field()->text(), "3");
    w->all_articles_box()->setChecked(true);
    EXPECT_EQ(run(&module_window::lncv_discover), lines{"module 6312/3"});
    w->all_articles_box()->setChecked(false);
    w->article_field()->setText("1234");
    EXPECT_EQ(run(&module_window::lncv_discover), lines{"no module of article 1234 answered"});
    EXPECT_TRUE(w->status_failed());
    w->article_field()->setText("6312");

    w->lncv_field()->setText("0, 2 15-16");
    EXPECT_EQ(run(&module_window::lncv_read),
              (lines{"LNCV 0: 3", "LNCV 2: 500", "LNCV 15: 100",
                     "LNCV 16: refused by the module (no such LNCV)"}));
    EXPECT_EQ(status(), "LNCV 16: refused by the module (no such LNCV)");
    EXPECT_TRUE(w->status_failed());

    w->lncv_field()->setText("2");
    w->lncv_value_field()->setText("77");
    w->verify_box()->setChecked(true);
    EXPECT_EQ(run(&module_window::lncv_write), lines{"LNCV 2 = 77: verified"});
    EXPECT_FALSE(w->status_failed());
    w->lncv_field()->setText("15");
    w->lncv_value_field()->setText("1");
    EXPECT_EQ(run(&module_window::lncv_write),
              lines{"LNCV 15 = 1: refused by the module (read-only)"});
    w->verify_box()->setChecked(false);
    // LNCV 0 is the address: the module moves, and the field with it.
    w->lncv_field()->setText("0");
    w->lncv_value_field()->setText("7");
    EXPECT_EQ(run(&module_window::lncv_write), lines{"LNCV 0 = 7: written"});
    EXPECT_EQ(w->module_field()->text(), "7");
    w->lncv_field()->setText("2");
    EXPECT_EQ(run(&module_window::lncv_read), lines{"LNCV 2: 77"});

    EXPECT_EQ(run(&module_window::lncv_start), lines{"module 6312/7: session started"});
    w->keep_session_box()->setChecked(true);
    const std::size_t from = bus.log_end();
    EXPECT_EQ(run(&module_window::lncv_read), lines{"LNCV 2: 77"});
    // The start and the read, and no end.
    EXPECT_EQ(sent_since(from), 2u);
    EXPECT_EQ(run(&module_window::lncv_end), lines{"module 6312/7: session ended"});
}

TEST_F(ModuleWindow, LncvModuleThatDoesNotAnswerStopsTheJobAtItsStart) {
    w->module_field()->setText("9");
    w->lncv_field()->setText("1-3");
    const std::size_t from = bus.log_end();
    EXPECT_TRUE(w->lncv_read());
    // The window goes on while the module keeps it waiting; a second job waits its turn.
    EXPECT_TRUE(w->busy());
    EXPECT_FALSE(w->lncv_start());
    EXPECT_EQ(status(), "A job is running: wait for it, or Stop it.");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (w->busy() && std::chrono::steady_clock::now() < until)
        QTest::qWait(5);
    EXPECT_NE(
        w->log()->toPlainText().indexOf("module 6312/9: no reply to the start of programming"), -1)
        << w->log()->toPlainText().toStdString();
    EXPECT_TRUE(w->status_failed());
    // The start alone: no LNCV asked, no session to end.
    EXPECT_EQ(sent_since(from), 1u);
}

TEST_F(ModuleWindow, SvDiscoverIdentifyReadWriteAndChangeAddressInTheToolsWords) {
    w->tabs()->setCurrentIndex(1);
    EXPECT_EQ(run(&module_window::sv_discover),
              (lines{"device 5: manufacturer 13 developer 1 product 7 serial 1001",
                     "device 6: manufacturer 13 developer 1 product 7 serial 1002",
                     "2 devices answered"}));
    ASSERT_EQ(w->found_list()->count(), 2);
    w->found_list()->setCurrentRow(0);
    EXPECT_EQ(w->device_field()->text(), "5");
    EXPECT_EQ(run(&module_window::sv_identify),
              lines{"device 5: manufacturer 13 developer 1 product 7 serial 1001"});

    w->sv_field()->setText("3-4,7,65");
    EXPECT_EQ(run(&module_window::sv_read),
              (lines{"SV 3: 5", "SV 4: 0", "SV 7: 0", "SV 65: refused (no such SV)"}));
    w->sv_field()->setText("7");
    w->sv_value_field()->setText("3");
    w->verify_box()->setChecked(true);
    EXPECT_EQ(run(&module_window::sv_write), lines{"SV 7 = 3: verified"});
    // The mask's bits alone: 3 with bit 2 set (and 3 untouched) is 7.
    w->sv_value_field()->setText("0x04/12");
    EXPECT_EQ(run(&module_window::sv_write), lines{"SV 7 = 4/12: verified, the SV holds 7"});
    w->verify_box()->setChecked(false);
    w->sv_field()->setText("5"); // the serial number: read-only
    w->sv_value_field()->setText("9");
    const auto written = run(&module_window::sv_write);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("SV 5 = 9: not written, the device holds ", 0), 0u) << written[0];

    w->new_address_field()->setText("12");
    const auto moved = run(&module_window::sv_set_address);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].rfind("device 5 -> 12: done", 0), 0u) << moved[0];
    if (moved[0].find("reconfigured") != std::string::npos) {
        EXPECT_EQ(run(&module_window::sv_reconfigure).size(), 1u);
    }
    w->device_field()->setText("12");
    w->sv_field()->setText("7");
    EXPECT_EQ(run(&module_window::sv_read), lines{"SV 7: 7"}); // the device's, at its new address
}

// Once the device has answered, four SVs in a row go in one request, their lines as when
// each is asked alone.
TEST_F(ModuleWindow, SvReadAsksFourInARowInOneRequest) {
    w->device_field()->setText("5");
    w->sv_field()->setText("6,4,2,5,3,1");
    const lines alone = run(&module_window::sv_read);
    ASSERT_EQ(alone.size(), 6u);
    std::map<std::string, std::string> by_sv; // "SV 4: " -> the line
    for (const std::string& l : alone)
        by_sv[l.substr(0, l.find(": ") + 2)] = l;
    w->sv_field()->setText("1-6");
    const std::size_t from = bus.log_end();
    const lines together = run(&module_window::sv_read);
    // SV 1 alone, 2 to 5 in one request, 6 alone.
    EXPECT_EQ(sent_since(from), 3u);
    ASSERT_EQ(together.size(), 6u);
    for (int sv = 1; sv <= 6; ++sv)
        EXPECT_EQ(together[static_cast<std::size_t>(sv - 1)],
                  by_sv["SV " + std::to_string(sv) + ": "]);
    EXPECT_FALSE(w->status_failed());
}

TEST_F(ModuleWindow, SvDeviceThatDoesNotAnswerLeavesTheRestNotTried) {
    w->device_field()->setText("40");
    w->sv_field()->setText("1-3");
    EXPECT_EQ(run(&module_window::sv_read),
              (lines{"SV 1: no reply", "SV 2: not tried (device 40 did not answer)",
                     "SV 3: not tried (device 40 did not answer)"}));
    EXPECT_TRUE(w->status_failed());
}

// Two devices at one address, and two modules: what each said is shown where they differ,
// as the tools show it, and the job fails.
sim::options sharing() {
    sim::options o = drvtest::fast();
    sim::lncv_module_spec m;
    m.address = 1;
    m.values = {{2, 500}};
    sim::lncv_module_spec n = m;
    n.values = {{2, 77}};
    o.lncv_modules = {m, n};
    sim::sv2_device_spec a;
    a.serial = 11;
    sim::sv2_device_spec b;
    b.serial = 12;
    b.svs = 8;
    o.sv2_devices = {a, b};
    return o;
}

class SharedAddress : public ModuleWindow {
protected:
    SharedAddress() : ModuleWindow(sharing()) {}
};

TEST_F(SharedAddress, ModulesAnsweringOneAddressUnalikeAreNotTakenForOne) {
    EXPECT_EQ(run(&module_window::sv_discover),
              (lines{"device 1: manufacturer 13 developer 1 product 1 serial 11 (address shared: "
                     "give each its own with ferrovane-mon sv set-address)",
                     "device 1: manufacturer 13 developer 1 product 1 serial 12 (address shared: "
                     "give each its own with ferrovane-mon sv set-address)",
                     "2 devices answered"}));
    w->sv_field()->setText("5,3,9");
    const std::string advice = "more than one device is at 1: give each its own with "
                               "ferrovane-mon sv PORT set-address MFR:DEV:PRODUCT:SERIAL NEW "
                               "(Discover lists their numbers)";
    EXPECT_EQ(run(&module_window::sv_read),
              (lines{"SV 5: more than one device answered (11; 12)", "SV 3: 1",
                     "SV 9: more than one device answered (0; refused (no such SV))", advice}));
    EXPECT_TRUE(w->status_failed());
    EXPECT_EQ(run(&module_window::sv_identify),
              (lines{"device 1: more than one device answered (manufacturer 13 developer 1 "
                     "product 1 serial 11; manufacturer 13 developer 1 product 1 serial 12)",
                     advice}));

    w->lncv_field()->setText("2");
    EXPECT_EQ(run(&module_window::lncv_read),
              (lines{"LNCV 2: more than one module answered (500; 77)",
                     "more than one module is 6312/1: give each its own address (LNCV 0) while "
                     "the others are off the bus"}));
    EXPECT_TRUE(w->status_failed());
}

TEST_F(ModuleWindow, BadInputIsRefusedBeforeAnythingIsSent) {
    struct bad_case {
        QLineEdit* field;
        const char* text;
        bool (module_window::*button)();
        const char* says;
    };
    const bad_case cases[] = {
        {w->article_field(), "65535", &module_window::lncv_read,
         "The article must be a number from 0 to 65534, not '65535'; nothing was sent."},
        {w->module_field(), "x", &module_window::lncv_start,
         "The module address must be a number from 0 to 65534, not 'x'; nothing was sent."},
        {w->lncv_field(), "2-1", &module_window::lncv_read,
         "The LNCV list '2-1' is not a number or a range such as 2-5 in 0 to 65535; nothing "
         "was sent."},
        {w->lncv_field(), "1,2", &module_window::lncv_write,
         "Write's LNCV must be a number from 0 to 65535 (one LNCV), not '1,2'; nothing was "
         "sent."},
        {w->sv_value_field(), "256", &module_window::sv_write,
         "The value must be a number from 0 to 255 (alone or as VALUE/MASK), not '256'; nothing "
         "was sent."},
        {w->sv_value_field(), "4/0x100", &module_window::sv_write,
         "The mask must be a number from 0 to 255 (alone or as VALUE/MASK), not '0x100'; "
         "nothing was sent."},
        {w->module_field(), "010x", &module_window::lncv_read,
         "The module address must be a number from 0 to 65534, not '010x'; nothing was sent."},
        {w->new_address_field(), "0", &module_window::sv_set_address,
         "The new address must be a number from 1 to 65535 (0 is the broadcast address Discover "
         "uses), not '0'; nothing was sent."},
        {w->sv_field(), "", &module_window::sv_read, "The SV list is empty; nothing was sent."},
    };
    w->sv_field()->setText("7");
    const std::size_t from = bus.log_end();
    for (const bad_case& c : cases) {
        const QString kept = c.field->text();
        c.field->setText(QString::fromUtf8(c.text));
        EXPECT_FALSE((w->*c.button)()) << c.says;
        EXPECT_EQ(status(), c.says);
        EXPECT_TRUE(w->status_failed());
        EXPECT_FALSE(w->busy());
        c.field->setText(kept);
    }
    // LNCV 0 takes an address: all ones would name every module.
    w->lncv_field()->setText("0");
    w->lncv_value_field()->setText("65535");
    EXPECT_FALSE(w->lncv_write());
    EXPECT_EQ(status(), "LNCV 0, the module address, must be a number from 0 to 65534, not "
                        "'65535'; nothing was sent.");
    QTest::qWait(50);
    EXPECT_EQ(sent_since(from), 0u);

    click(IDC_CONNECT); // closed
    EXPECT_FALSE(w->sv_discover());
    EXPECT_EQ(status(), "Not connected: connect the console to the bus first; nothing was sent.");
}

TEST_F(ModuleWindow, ClosingTheConnectionEndsTheJobWithTheRequestInHand) {
    w->device_field()->setText("40"); // no device: each request waits out its time
    w->sv_field()->setText("1-3");
    ASSERT_TRUE(w->sv_read());
    QTest::qWait(50);
    click(IDC_CONNECT);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (w->busy() && std::chrono::steady_clock::now() < until)
        QTest::qWait(5);
    EXPECT_FALSE(w->busy());
    EXPECT_TRUE(w->status_failed());
    EXPECT_NE(status().find("stopped, the console's connection was closed"), std::string::npos)
        << status();
}

} // namespace
} // namespace ferrovane::app::testing
