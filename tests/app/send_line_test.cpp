// The bus monitor's send line on the offscreen platform, in the console's monitor window over
// the simulated bus (SIM), with the console's own settings file on disk: messages and
// commands sent with send's verdicts and the reply's text, bad lines refused with nothing on
// the bus, repeats counted and stopped, the history kept across runs, and the window going
// while a send waits.
#include "app/console_app.hpp"
#include "app/monitor_window.hpp"
#include "app/send_line.hpp"
#include "app/vrk_profile.hpp"
#include "tests/app/console_fixture.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace ferrovane::app::testing {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(5);
    }
    return true;
}

sim::fault_rule rule(sim::fault kind, std::optional<std::uint8_t> opcode = std::nullopt,
                     int count = -1) {
    sim::fault_rule r;
    r.kind = kind;
    r.opcode = opcode;
    r.count = count;
    return r;
}

class SendLine : public Console {
protected:
    explicit SendLine(sim::options options = drvtest::fast()) : Console(options) {}

    void open_line() {
        open_connected();
        window->show_bus_monitor();
        ASSERT_NE(line(), nullptr);
    }
    send_line* line() { return window->bus_monitor()->sender_line(); }
    std::string verdict() { return line()->verdict_label()->text().toStdString(); }
    std::string reply() { return line()->reply_label()->text().toStdString(); }

    // Types the line and presses Enter, as a user does.
    void enter(const std::string& text, int times = 1, int interval_ms = 0) {
        line()->repeat_box()->setValue(times);
        line()->interval_box()->setValue(interval_ms);
        line()->line()->setEditText(QString::fromStdString(text));
        QTest::keyClick(line()->line()->lineEdit(), Qt::Key_Return);
    }
    // Enters the line and waits for the run's end.
    void send(const std::string& text, int times = 1, int interval_ms = 0) {
        enter(text, times, interval_ms);
        ASSERT_TRUE(wait_for([&] { return !line()->running(); })) << text;
    }
    // How many times the console wrote exactly these bytes, from log position `from` on.
    std::size_t written(const bytes& b, std::size_t from = 0) {
        std::size_t n = 0;
        for (const auto& e : bus.log(from))
            n += e.kind == sim::log_kind::message && e.who == sim::party::client && e.bytes == b;
        return n;
    }
    std::string ini_text() {
        std::ifstream in(ini);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(SendLine, SendsMessagesAndCommandsWithSendsVerdictsAndTheReplysText) {
    open_line();
    struct row {
        const char* line;
        const char* verdict;
        const char* reply; // a part of the reply's monitor text; empty: no reply shown
        bytes wire;
    };
    const row rows[] = {
        {"B0 05 30", "B0 05 30 7A: confirmed", "", {0xB0, 0x05, 0x30, 0x7A}},
        {"raw bb 03 00 47", "BB 03 00 47: answered", "OPC_SL_RD_DATA", {0xBB, 0x03, 0x00, 0x47}},
        {"read-slot 3  # again, by name",
         "read-slot 3: answered",
         "OPC_SL_RD_DATA",
         {0xBB, 0x03, 0x00, 0x47}},
        // The long address the dialog's field does not take: both address bytes.
        {"loco-adr 9983", "loco-adr 9983: answered", "9983", {0xBF, 0x4D, 0x7F, 0x72}},
        {"sw-ack 5 thrown on",
         "sw-ack 5 thrown on: answered",
         "OPC_LONG_ACK",
         {0xBD, 0x04, 0x10, 0x56}},
    };
    for (const row& r : rows) {
        const std::size_t from = bus.log().size();
        send(r.line);
        EXPECT_EQ(verdict(), r.verdict) << r.line;
        if (*r.reply)
            EXPECT_NE(reply().find(r.reply), std::string::npos) << r.line << ": " << reply();
        else
            EXPECT_EQ(reply(), "") << r.line;
        EXPECT_EQ(client_messages(from), std::vector<bytes>{r.wire}) << r.line;
    }
    // Each send counts among the window's own commands' outcomes.
    const std::string stats =
        window->bus_monitor()->stats_label()->text().toStdString() +
        window->bus_monitor()->findChild<QPlainTextEdit*>()->toPlainText().toStdString();
    EXPECT_NE(stats.find("loco-adr 9983: answered"), std::string::npos) << stats;
    // A reply's continuation lines are indented by spaces: they line up only in the fixed
    // font the table's texts use.
    EXPECT_EQ(line()->reply_label()->font(), QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

TEST_F(SendLine, AProgrammerReadGivesItsValueAndARefusalIsSaidAsSuch) {
    open_line();
    bus.set_cv(1, 3);
    send("cv-read 1");
    EXPECT_EQ(verdict(), "cv-read 1: value read 3");
    bus.add_fault(rule(sim::fault::prog_busy));
    send("EF 0E 7C 20 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(verdict(), "EF 0E 7C 20 00 00 00 00 00 00 00 00 00 42: refused");
    EXPECT_NE(reply().find("OPC_LONG_ACK"), std::string::npos) << reply();
}

TEST_F(SendLine, ALineThatDoesNotReadIsRefusedWithNothingSent) {
    open_line();
    struct row {
        const char* line;
        const char* said; // a part of what is said beside the line
    };
    const row rows[] = {
        {"B0 05 30 4B", "the checksum is 7A, not 4B"},
        {"B0 05", "B0 (OPC_SW_REQ) takes 4 bytes"},
        {"05 30 4A", "raw: "},
        {"frobnicate 3", "unknown command 'frobnicate'"},
        {"read-slot", "read-slot needs SLOT"},
        {"read-slot 3 4", "unexpected '4'"},
        {"loco-adr 9984", "9983"},
        {"sw-req 1 sideways on", "closed or thrown"},
        {"wait 100", "wait belongs in scripts"},
        {"   # only a comment", "Type a message"},
    };
    const std::size_t from = bus.log().size();
    for (const row& r : rows) {
        line()->line()->setEditText(QString::fromUtf8(r.line));
        EXPECT_FALSE(line()->send()) << r.line;
        EXPECT_FALSE(line()->running()) << r.line;
        EXPECT_NE(verdict().find(r.said), std::string::npos) << r.line << ": " << verdict();
    }
    // Not even an echo of a first try: nothing of them reached the bus, nor the history.
    QTest::qWait(50);
    EXPECT_TRUE(client_messages(from).empty());
    EXPECT_TRUE(line()->history().empty());

    click(IDC_CONNECT); // closes the port
    ASSERT_EQ(caption(), connect_caption);
    line()->line()->setEditText("B0 05 30");
    EXPECT_FALSE(line()->send());
    EXPECT_NE(verdict().find("Not connected"), std::string::npos) << verdict();
}

TEST_F(SendLine, RepeatsCountEachVerdict) {
    open_line();
    // The first send's three writes find no echo; the other three are confirmed.
    bus.add_fault(rule(sim::fault::no_echo, 0xB0, 3));
    send("B0 05 30", 4);
    EXPECT_EQ(verdict(), "B0 05 30 7A: 4 of 4: 1 not confirmed, 3 confirmed");
    const std::vector<std::pair<std::string, int>> counts{{"not confirmed", 1}, {"confirmed", 3}};
    EXPECT_EQ(line()->counts(), counts);
    EXPECT_EQ(line()->sends_done(), 4);
    // Among the window's own outcomes once, as its counts.
    const std::string own =
        window->bus_monitor()->findChild<QPlainTextEdit*>()->toPlainText().toStdString();
    EXPECT_NE(own.find("FAIL B0 05 30 7A: 4 of 4: 1 not confirmed, 3 confirmed"), std::string::npos)
        << own;
    EXPECT_EQ(own.find("B0 05 30 7A: not confirmed"), std::string::npos) << own;
}

TEST_F(SendLine, StopEndsARunOfRepeatsAndTheWaitOfTheSendInFlight) {
    open_line();
    const bytes power_on{0x83, 0x7C};
    enter("83 7C", send_line::max_repeats, 20);
    EXPECT_TRUE(line()->running());
    EXPECT_FALSE(line()->send_button()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return line()->sends_done() >= 3; }));
    QTest::mouseClick(line()->stop_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !line()->running(); }));
    const int done = line()->sends_done();
    EXPECT_LT(done, send_line::max_repeats);
    EXPECT_EQ(verdict(), "83 7C: stopped after " + std::to_string(done) +
                             " of 10000: " + std::to_string(done) + " confirmed");
    EXPECT_EQ(written(power_on), static_cast<std::size_t>(done));
    EXPECT_TRUE(line()->send_button()->isEnabled());

    // A request nobody answers: Stop does not sit out its time-out, and says no verdict.
    bus.add_fault(rule(sim::fault::no_station, 0xBB));
    const std::size_t from = bus.log().size();
    enter("read-slot 3", 3, 0);
    ASSERT_TRUE(wait_for([&] { return written({0xBB, 0x03, 0x00, 0x47}, from) == 1; }));
    QTest::keyClick(line()->line()->lineEdit(), Qt::Key_Escape);
    ASSERT_TRUE(wait_for([&] { return !line()->running(); }));
    EXPECT_TRUE(line()->counts().empty());
    EXPECT_EQ(verdict(),
              "read-slot 3: stopped after 0 of 3; the send in flight was not waited for");
    EXPECT_EQ(written({0xBB, 0x03, 0x00, 0x47}, from), 1u);
}

TEST_F(SendLine, TheLinesSentAreKeptInTheSettingsFileAndCalledBackWithUpAndDown) {
    open_line();
    send("B0 05 30");
    send("read-slot 3");
    send("B0 05 30");                     // once, at the top
    line()->line()->setEditText("B0 05"); // refused: not kept
    line()->send();
    const std::deque<std::string> kept{"B0 05 30", "read-slot 3"};
    EXPECT_EQ(line()->history(), kept);
    EXPECT_NE(ini_text().find("[SEND]\nHISTORY=B0 05 30\\nread-slot 3\n"), std::string::npos)
        << ini_text();
    EXPECT_EQ(line()->line()->count(), 2);
    EXPECT_EQ(line()->line()->itemText(1), "read-slot 3");

    QLineEdit* edit = line()->line()->lineEdit();
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, "sw-st");
    auto shown = [&] { return edit->text().toStdString(); };
    QTest::keyClick(edit, Qt::Key_Up);
    EXPECT_EQ(shown(), "B0 05 30");
    QTest::keyClick(edit, Qt::Key_Up);
    EXPECT_EQ(shown(), "read-slot 3");
    QTest::keyClick(edit, Qt::Key_Up); // the oldest: stays
    EXPECT_EQ(shown(), "read-slot 3");
    QTest::keyClick(edit, Qt::Key_Down);
    EXPECT_EQ(shown(), "B0 05 30");
    QTest::keyClick(edit, Qt::Key_Down);
    EXPECT_EQ(shown(), "sw-st");

    // The next run of the console reads them back.
    window.reset();
    open_line();
    EXPECT_EQ(line()->history(), kept);
}

TEST_F(SendLine, TheHistoryStaysWithinItsBound) {
    {
        std::ofstream out(ini);
        out << "[SETTING]\nCOMMPORT=SIM\n[SEND]\nHISTORY=";
        for (int i = 0; i < 80; ++i)
            out << (i ? "\\n" : "") << "speed 3 " << i;
        out << "\n";
    }
    open_line();
    ASSERT_EQ(line()->history().size(), send_line::history_limit);
    EXPECT_EQ(line()->history().front(), "speed 3 0");
    // Lines long enough that the file's one value could not hold the whole bound.
    std::string big = "E5 10";
    for (int i = 0; i < 13; ++i)
        big += " 00";
    for (int i = 0; i < 30; ++i) {
        line()->line()->setEditText(
            QString::fromStdString(big + " # " + std::to_string(i) + std::string(60, 'x')));
        ASSERT_TRUE(line()->send());
        ASSERT_TRUE(wait_for([&] { return !line()->running(); }));
    }
    EXPECT_EQ(line()->history().size(), send_line::history_limit);
    vrk_profile profile(ini);
    const std::string stored = profile.get_string("SEND", "HISTORY", "");
    EXPECT_LT(stored.size(), vrk_profile::max_value);
    // What the file holds is whole lines, newest first.
    EXPECT_EQ(stored.substr(0, stored.find('\n')), line()->history().front());
    EXPECT_EQ(stored.back(), 'x');
}

TEST_F(SendLine, TheWindowMayGoWhileASendWaits) {
    open_line();
    bus.add_fault(rule(sim::fault::no_station, 0xBB));
    // Closed: the run ends with the window, its wait cut short.
    send_line* l = line();
    enter("read-slot 3", 5, 0);
    ASSERT_TRUE(wait_for([&] { return written({0xBB, 0x03, 0x00, 0x47}) == 1; }));
    window->bus_monitor()->close();
    ASSERT_TRUE(wait_for([&] { return !l->running(); }));
    EXPECT_EQ(l->sends_done(), 0);

    // Gone with the whole console, a send waiting: nothing is left that uses what went.
    window->show_bus_monitor();
    enter("read-slot 3", 5, 0);
    ASSERT_TRUE(wait_for([&] { return written({0xBB, 0x03, 0x00, 0x47}) == 2; }));
    window.reset();
}

// The program waits on the dialog alone; the windows it opens still take the user's clicks
// and keys, as the window system delivers them.
TEST_F(SendLine, TakesClicksAndKeysWhileTheProgramRunsTheDialog) {
    open_line();
    const std::size_t from = bus.log().size();
    bool reached = false;
    QTimer::singleShot(0, window.get(), [&] {
        monitor_window* m = window->bus_monitor();
        QWindow* w = m->windowHandle();
        QLineEdit* edit = line()->line()->lineEdit();
        QTest::mouseClick(w, Qt::LeftButton, {}, edit->mapTo(m, edit->rect().center()));
        for (const char c : std::string("83 7C"))
            QTest::keyClick(w, c);
        QTest::keyClick(w, Qt::Key_Return);
        reached = wait_for([&] { return !line()->running() && !line()->counts().empty(); });
        window->done(QDialog::Accepted);
    });
    window->hide(); // shown as the program shows it
    run_dialog(*window);
    EXPECT_TRUE(reached);
    EXPECT_EQ(verdict(), "83 7C: confirmed");
    EXPECT_EQ(client_messages(from), (std::vector<bytes>{{0x83, 0x7C}}));
}

// A module's request waits for the module's own reply, shown in its full text as send shows
// it.
class SendLineToAModule : public SendLine {
protected:
    SendLineToAModule()
        : SendLine([] {
              sim::options o = drvtest::fast();
              o.lncv_modules = {sim::lncv_module_spec{}}; // article 6312, address 1
              return o;
          }()) {}
};

TEST_F(SendLineToAModule, WaitsForTheModulesReply) {
    open_line();
    send("ED 0F 01 05 00 21 41 28 18 00 00 01 00 00"); // LNCV session for 6312/1
    EXPECT_EQ(verdict(), "ED 0F 01 05 00 21 41 28 18 00 00 01 00 00 48: answered");
    EXPECT_NE(reply().find("6312"), std::string::npos) << reply();
}

} // namespace
} // namespace ferrovane::app::testing
