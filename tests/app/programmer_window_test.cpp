// The programmer window on the offscreen platform, driven by a real driver on the simulated
// bus's decoder: a read and a write with their verdicts, failures on a deaf track, a sheet read,
// saved, loaded back, written and verified, Stop, bad input refused before anything is sent,
// and the window closed or destroyed while a task waits.
#include "app/console_window.hpp"
#include "app/programmer_window.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/bus.hpp"
#include "tests/app/console_fixture.hpp"
#include "tests/drv/wire_fixture.hpp"
#include "tests/tools/program_runner.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono_literals;
using ferrovane::app::programmer_window;
using ferrovane::test::read_file;
using ferrovane::test::scratch_dir;
namespace sim = ferrovane::sim;
using bytes = std::vector<std::uint8_t>;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(5);
    }
    return true;
}

std::string text(const QLabel* l) {
    return l->text().toStdString();
}

// The programmer tasks (EF 0E 7C ...) the window wrote, each counted once.
std::vector<bytes> tasks_sent(const sim::bus& bus) {
    std::vector<bytes> out;
    for (const auto& e : bus.log())
        if (e.kind == sim::log_kind::message && e.who == sim::party::client && e.bytes.size() > 3 &&
            e.bytes[0] == OPC_WR_SL_DATA && e.bytes[2] == 0x7C &&
            (out.empty() || out.back() != e.bytes))
            out.push_back(e.bytes);
    return out;
}

// The programmer tasks the station ended (its E7 of slot 7C), each try once whatever the
// adapter's echo made the driver write again.
std::size_t tasks_ended(const sim::bus& bus) {
    std::size_t n = 0;
    for (const auto& e : bus.log())
        n += e.kind == sim::log_kind::message && e.who == sim::party::station &&
             e.bytes.size() > 3 && e.bytes[0] == OPC_SL_RD_DATA && e.bytes[2] == 0x7C;
    return n;
}

// The sheet's rows as "cv value status note" lines.
std::string rows_of(const QTableWidget* t) {
    std::string out;
    for (int r = 0; r < t->rowCount(); ++r) {
        for (int c = 0; c < programmer_window::column_count; ++c) {
            const QTableWidgetItem* item = t->item(r, c);
            out += (c ? " " : "") + (item ? item->text().toStdString() : std::string("?"));
        }
        out += "\n";
    }
    return out;
}

class ProgrammerWindow : public ::testing::Test {
protected:
    explicit ProgrammerWindow(sim::options o = drvtest::fast()) : bus(o) {}
    void SetUp() override {
        hub.connect(bus.slave_path());
        window = std::make_unique<programmer_window>(hub);
        window->show();
    }
    void TearDown() override {
        window.reset(); // before the hub it sends through
        hub.close();
    }
    bool idle() {
        return wait_for([&] { return !window->busy(); });
    }
    void mode(const char* name) {
        QComboBox* box = window->mode_box();
        for (int i = 0; i < box->count(); ++i)
            if (box->itemText(i) == QString::fromUtf8(name)) {
                box->setCurrentIndex(i);
                return;
            }
        FAIL() << "no mode " << name;
    }

    sim::bus bus;
    vrk_loconet_hub hub;
    std::unique_ptr<programmer_window> window;
};

TEST_F(ProgrammerWindow, ReadAndWriteShowTheStationsVerdictInSendsWords) {
    window->cv_field()->setText("29");
    QTest::mouseClick(window->read_button(), Qt::LeftButton);
    // The wait runs aside: the click has returned, the buttons wait for it.
    EXPECT_TRUE(window->busy());
    EXPECT_FALSE(window->read_button()->isEnabled());
    EXPECT_FALSE(window->read_cv()) << "a second command is refused while one runs";
    EXPECT_EQ(text(window->status_line()),
              "Busy: wait for the running task to end, or press Stop.");
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Read CV 29: value read 6");
    EXPECT_FALSE(window->verdict_failed());
    EXPECT_EQ(window->value_field()->text(), "6");
    EXPECT_TRUE(window->read_button()->isEnabled());

    // Direct mode, a long address's CV: written as the station confirms it.
    mode("direct");
    window->cv_field()->setText("17");
    window->value_field()->setText("195");
    ASSERT_TRUE(window->write_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Write CV 17 = 195: answered");
    EXPECT_EQ(bus.cv(17), 195);
    mode("direct-bit");
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Read CV 17: value read 195");
    const auto sent = tasks_sent(bus);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][3], 0x20) << "paged read";
    EXPECT_EQ(sent[1][3], 0x68) << "direct write";
    EXPECT_EQ(sent[2][3], 0x08) << "direct read by bits";

    // CV7 is read-only: the decoder never acknowledges the write.
    window->cv_field()->setText("7");
    window->value_field()->setText("2");
    ASSERT_TRUE(window->write_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()),
              "Write CV 7 = 2: failed on track, PSTAT 0x02: failed on the programming track");
    EXPECT_TRUE(window->verdict_failed());

    // A busy programmer refuses the task with its code.
    sim::fault_rule busy;
    busy.kind = sim::fault::prog_busy;
    bus.add_fault(busy);
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()),
              "Read CV 7: refused, the station's code 0x00: refused by the command station");
    EXPECT_TRUE(window->verdict_failed());

    // No echo in three writes: send's "not confirmed", with the driver's own words.
    bus.clear_faults();
    sim::fault_rule deaf_adapter;
    deaf_adapter.kind = sim::fault::no_echo;
    bus.add_fault(deaf_adapter);
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    const std::string said = text(window->verdict_line());
    EXPECT_EQ(said.rfind("Read CV 7: not confirmed (vrk_loconet_ctx::send_cmdSend(OPC_WR_SL_DATA) "
                         "Fail",
                         0),
              0u)
        << said;
    EXPECT_TRUE(window->verdict_failed());
}

TEST_F(ProgrammerWindow, ADeafTrackFailsEachReadAndTheSheetTriesEachCvThreeTimes) {
    bus.set_prog_track(sim::prog_track::deaf);
    window->cv_field()->setText("1");
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()),
              "Read CV 1: failed on track, PSTAT 0x04: failed on the programming track");
    EXPECT_EQ(window->value_field()->text(), "0") << "no value was read";
    EXPECT_EQ(tasks_ended(bus), 1u) << "a single read is tried once: its verdict is true";

    window->range_field()->setText("1-2");
    ASSERT_TRUE(window->read_sheet());
    EXPECT_TRUE(window->progress()->isVisible());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rows_of(window->sheet()), "1  failed failed on the programming track\n"
                                        "2  failed failed on the programming track\n");
    EXPECT_EQ(text(window->status_line()), "2 of 2 CVs failed.");
    EXPECT_EQ(tasks_ended(bus), 1u + 6u);
    EXPECT_FALSE(window->progress()->isVisible());
}

// The CVs of the programmer write tasks sent, in order.
std::vector<int> cvs_written(const sim::bus& bus) {
    std::vector<int> cvs;
    for (const bytes& b : tasks_sent(bus))
        if (b.size() > 9 && (b[3] & 0x40))
            cvs.push_back(((b[8] & 0x30) << 4 | (b[8] & 0x01) << 7 | b[9]) + 1);
    return cvs;
}

TEST_F(ProgrammerWindow, WriteAllAndVerifyPassOverTheIdentityCvsUnlessAllowed) {
    window->range_field()->setText("1,7-8,29");
    ASSERT_TRUE(window->read_sheet());
    ASSERT_TRUE(idle());
    const std::string skipped = "7 1 skipped version number: read-only\n"
                                "8 13 skipped manufacturer ID: read-only; a write resets many "
                                "decoders\n";
    ASSERT_TRUE(window->write_sheet());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rows_of(window->sheet()), "1 3 written \n" + skipped + "29 6 written \n");
    EXPECT_EQ(text(window->status_line()), "Done: 2 CVs; CV7 and CV8 skipped (read-only).");
    ASSERT_TRUE(window->verify_sheet());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rows_of(window->sheet()), "1 3 verified \n" + skipped + "29 6 verified \n");
    EXPECT_EQ(cvs_written(bus), (std::vector<int>{1, 29}));
    EXPECT_EQ(tasks_sent(bus).size(), 4u + 2u + 2u) << "read all, write all, verify";

    // Allowed, both are written, and the decoder takes neither (CV8 only the reset's 8).
    QTest::mouseClick(window->identity_box(), Qt::LeftButton);
    ASSERT_TRUE(window->identity_box()->isChecked());
    ASSERT_TRUE(window->write_sheet());
    ASSERT_TRUE(idle());
    EXPECT_EQ(window->sheet()->item(1, programmer_window::status_column)->text(), "failed");
    EXPECT_EQ(window->sheet()->item(2, programmer_window::status_column)->text(), "failed");
    EXPECT_EQ(text(window->status_line()), "2 of 4 CVs failed.");
    EXPECT_EQ(cvs_written(bus), (std::vector<int>{1, 29, 1, 7, 8, 29}));

    // A single Write of CV8 is sent as asked, the box unchecked.
    window->identity_box()->setChecked(false);
    window->cv_field()->setText("8");
    window->value_field()->setText("8");
    ASSERT_TRUE(window->write_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Write CV 8 = 8: answered");
    EXPECT_EQ(cvs_written(bus).back(), 8);

    // A sheet of nothing else sends nothing.
    window->range_field()->setText("7-8");
    ASSERT_TRUE(window->read_sheet());
    ASSERT_TRUE(idle());
    const auto before = tasks_sent(bus).size();
    EXPECT_FALSE(window->write_sheet());
    EXPECT_FALSE(window->busy());
    EXPECT_EQ(tasks_sent(bus).size(), before);
}

TEST_F(ProgrammerWindow, BadInputIsRefusedBeforeAnythingIsSent) {
    const scratch_dir dir;
    struct {
        const char* what;
        std::function<bool()> act;
        std::string said;
    } cases[] = {
        {"CV 0",
         [&] {
             window->cv_field()->setText("0");
             return window->read_cv();
         },
         "CV: please enter an integer between 1 and 1024."},
        {"CV 1025",
         [&] {
             window->cv_field()->setText("1025");
             return window->write_cv();
         },
         "CV: please enter an integer between 1 and 1024."},
        {"CV text",
         [&] {
             window->cv_field()->setText("x1");
             return window->read_cv();
         },
         "CV: please enter an integer."},
        {"value 256",
         [&] {
             window->cv_field()->setText("3");
             window->value_field()->setText("256");
             return window->write_cv();
         },
         "CV value: please enter an integer between 0 and 255."},
        {"loco 0",
         [&] {
             mode("ops");
             window->cv_field()->setText("3");
             window->loco_field()->setText("0");
             const bool sent = window->read_cv();
             mode("paged");
             return sent;
         },
         "Loco on the main: please enter an integer between 1 and 9983."},
        {"range",
         [&] {
             window->range_field()->setText("0-5");
             return window->read_sheet();
         },
         "RANGE '0-5' is not CV, FIRST-LAST or a list of them (1..1024)"},
        {"empty sheet", [&] { return window->write_sheet(); }, "The sheet holds no value to send."},
        {"bad row",
         [&] {
             return window->load_sheet(
                 dir.write("bad.csv", "cv,value,status\n1,3,ok\n2,300,ok\n").string());
         },
         (dir.path() / "bad.csv").string() + ":3: value '300' is not an integer 0..255"},
        {"bad cell",
         [&] {
             EXPECT_TRUE(window->load_sheet(dir.write("ok.csv", "cv,value\n1,3\n5,0\n").string()));
             window->sheet()->item(1, programmer_window::value_column)->setText("-1");
             return window->write_sheet();
         },
         "CV 5: value '-1' is not an integer 0..255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.act());
        EXPECT_EQ(text(window->status_line()), c.said);
        EXPECT_FALSE(window->busy());
    }
    EXPECT_EQ(rows_of(window->sheet()), "1 3 ok \n5 -1 edited not written yet\n")
        << "a bad file leaves the sheet";
    QTest::qWait(50);
    EXPECT_TRUE(tasks_sent(bus).empty());

    vrk_loconet_hub unconnected;
    programmer_window alone(unconnected);
    EXPECT_FALSE(alone.read_cv());
    EXPECT_EQ(text(alone.status_line()),
              "Not connected: connect the console to program a decoder.");
}

// On the main: the Loco field counts, a blind write says so, and a station that cannot read
// on the main ends a sheet at once.
TEST_F(ProgrammerWindow, OnTheMainTheStationsAnswerOrItsRefusal) {
    EXPECT_FALSE(window->loco_field()->isEnabled()) << "paged mode has no loco";
    mode("ops");
    EXPECT_TRUE(window->loco_field()->isEnabled());
    window->loco_field()->setText("3");
    window->cv_field()->setText("3");
    window->value_field()->setText("5");
    ASSERT_TRUE(window->write_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Write CV 3 = 5 on loco 3: accepted blind");
    EXPECT_FALSE(window->verdict_failed());
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()),
              "Read CV 3 on loco 3: refused, the station's code 0x7F: refused by the command "
              "station");

    window->range_field()->setText("1-8");
    ASSERT_TRUE(window->read_sheet());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rows_of(window->sheet()), "1  failed not implemented: B4 6F 7F\n2   \n3   \n4   \n"
                                        "5   \n6   \n7   \n8   \n");
    EXPECT_EQ(text(window->status_line()), "The command station does not read CVs on the main "
                                           "(not implemented: B4 6F 7F); the rest was not read.");
}

// A loco's decoder on the main that a detector answers for.
class MainDecoderWindow : public ProgrammerWindow {
protected:
    static sim::options with_loco() {
        sim::options o = drvtest::fast();
        o.main_decoders = {{1234, {{29, 38}}}};
        return o;
    }
    MainDecoderWindow() : ProgrammerWindow(with_loco()) {}
};

TEST_F(MainDecoderWindow, AnsweredOnTheMainAsTheDetectorReports) {
    mode("ops-feedback");
    window->loco_field()->setText("1234");
    window->cv_field()->setText("3");
    window->value_field()->setText("5");
    ASSERT_TRUE(window->write_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Write CV 3 = 5 on loco 1234: answered");
    EXPECT_EQ(bus.main_decoder(1234)->cvs.get(3), 5);
    window->cv_field()->setText("29");
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Read CV 29 on loco 1234: value read 38");
    // No decoder answers for another loco.
    window->loco_field()->setText("4");
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()),
              "Read CV 29 on loco 4: failed on main, PSTAT 0x04: failed on the main: no answer "
              "from the decoder was detected");
    EXPECT_TRUE(window->verdict_failed());

    // A sheet written blind: sent, as cv-load says it, not written.
    const scratch_dir dir;
    mode("ops");
    window->loco_field()->setText("1234");
    ASSERT_TRUE(window->load_sheet(dir.write("s.csv", "cv,value\n3,7\n").string()));
    ASSERT_TRUE(window->write_sheet());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rows_of(window->sheet()), "3 7 sent accepted blind: not verified\n");
    EXPECT_EQ(bus.main_decoder(1234)->cvs.get(3), 7);
}

class SlowProgrammerWindow : public ProgrammerWindow {
protected:
    static sim::options slow() {
        sim::options o = drvtest::fast();
        o.programmer = {std::chrono::milliseconds{60}, std::chrono::milliseconds{1}};
        return o;
    }
    SlowProgrammerWindow() : ProgrammerWindow(slow()) {}
};

TEST_F(SlowProgrammerWindow, StopEndsTheSheetBeforeItsNextCv) {
    window->range_field()->setText("1-40");
    ASSERT_TRUE(window->read_sheet());
    EXPECT_TRUE(window->stop_button()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return window->progress()->value() >= 2; }));
    QTest::mouseClick(window->stop_button(), Qt::LeftButton);
    EXPECT_FALSE(window->stop_button()->isEnabled());
    ASSERT_TRUE(idle());
    const int done = window->progress()->value();
    EXPECT_LT(done, 40);
    EXPECT_EQ(text(window->status_line()), "Stopped after " + std::to_string(done) + " of 40 CVs.");
    EXPECT_EQ(tasks_ended(bus), static_cast<std::size_t>(done))
        << "the task in hand ended, none after it";
    QTest::qWait(200);
    EXPECT_EQ(tasks_ended(bus), static_cast<std::size_t>(done));
}

TEST_F(SlowProgrammerWindow, TheConsoleClosingItsConnectionEndsTheSheet) {
    window->range_field()->setText("1-40");
    ASSERT_TRUE(window->read_sheet());
    ASSERT_TRUE(wait_for([&] { return window->progress()->value() >= 2; }));
    hub.close();
    ASSERT_TRUE(wait_for([&] { return !window->busy(); }, 10s))
        << "the task in hand at most waits out its time, none after it";
    EXPECT_EQ(text(window->status_line()), "Stopped: the console's connection was closed.");
    EXPECT_LT(window->progress()->value(), 40);
    // Connected again, the window works as before.
    hub.connect(bus.slave_path());
    window->cv_field()->setText("1");
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Read CV 1: value read 3");
}

TEST_F(SlowProgrammerWindow, ClosedOrDestroyedWhileATaskWaits) {
    window->cv_field()->setText("1");
    ASSERT_TRUE(window->read_cv());
    window->close();
    ASSERT_TRUE(idle()) << "closed, it ends the task in hand";
    EXPECT_EQ(text(window->verdict_line()), "Read CV 1: value read 3");

    window->show();
    ASSERT_TRUE(window->read_cv());
    window.reset(); // waits for the task in hand; nothing of it reaches the gone window
    QTest::qWait(100);
    window = std::make_unique<programmer_window>(hub);
    ASSERT_TRUE(window->read_cv());
    ASSERT_TRUE(idle());
    EXPECT_EQ(text(window->verdict_line()), "Read CV 1: value read 3");
}

// Opened from the console's menu entry, on the dialog's own connection: a sheet read, saved
// as cv-dump saves it, changed, loaded back, written, verified and read again.
class ConsoleProgrammer : public ferrovane::app::testing::Console {};

TEST_F(ConsoleProgrammer, ASheetMakesTheRoundTripThroughAFile) {
    open_connected();
    window->show_programmer();
    programmer_window* p = window->programmer();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isVisible());
    window->show_programmer();
    EXPECT_EQ(window->programmer(), p) << "one window, brought forward";

    p->range_field()->setText("1,7-8,17-18,29");
    QTest::mouseClick(p->read_all_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !p->busy(); }));
    EXPECT_EQ(text(p->status_line()), "Done: 6 CVs.");
    const auto factory = dir.path() / "factory.csv";
    ASSERT_TRUE(p->save_sheet(factory.string()));
    EXPECT_EQ(read_file(factory),
              "cv,value,status\n1,3,ok\n7,1,ok\n8,13,ok\n17,192,ok\n18,3,ok\n29,6,ok\n");

    // A file that cannot be written says so and leaves nothing behind.
    const auto taken = dir.path() / "taken";
    std::filesystem::create_directory(taken);
    EXPECT_FALSE(p->save_sheet(taken.string()));
    EXPECT_EQ(text(p->status_line()), "cannot write " + taken.string() + "; nothing was written.");
    EXPECT_TRUE(std::filesystem::is_empty(taken));

    // A long address, the sheet saved on Windows, a CV that failed before.
    const auto changed = dir.write("loco.csv", "cv,value,status\r\n1,3,ok\r\n17,195,ok\r\n"
                                               "18,232,ok\r\n29,38,ok\r\n2,,failed\r\n");
    ASSERT_TRUE(p->load_sheet(changed.string()));
    EXPECT_EQ(rows_of(p->sheet()), "1 3 ok \n17 195 ok \n18 232 ok \n29 38 ok \n2  failed \n");
    ASSERT_TRUE(p->write_sheet());
    ASSERT_TRUE(wait_for([&] { return !p->busy(); }));
    EXPECT_EQ(bus.cv(17), 195);
    EXPECT_EQ(bus.cv(18), 232);
    EXPECT_EQ(bus.cv(29), 38);
    ASSERT_TRUE(p->verify_sheet());
    ASSERT_TRUE(wait_for([&] { return !p->busy(); }));
    EXPECT_EQ(rows_of(p->sheet()), "1 3 verified \n17 195 verified \n18 232 verified \n"
                                   "29 38 verified \n2  failed \n");
    // A CV the decoder no longer holds as the sheet says fails its verify.
    bus.set_cv(29, 6);
    ASSERT_TRUE(p->verify_sheet());
    ASSERT_TRUE(wait_for([&] { return !p->busy(); }));
    EXPECT_EQ(p->sheet()->item(3, programmer_window::status_column)->text(), "failed");
    EXPECT_EQ(p->sheet()->item(3, programmer_window::note_column)->text(), "read back 6");
    EXPECT_EQ(text(p->status_line()), "1 of 4 CVs failed.");

    // A value changed by hand is saved as the sheet's, even where the decoder's had failed.
    p->sheet()->item(4, programmer_window::value_column)->setText("4");
    EXPECT_EQ(p->sheet()->item(4, programmer_window::status_column)->text(), "edited");
    const auto edited = dir.path() / "edited.csv";
    ASSERT_TRUE(p->save_sheet(edited.string()));
    EXPECT_EQ(read_file(edited), "cv,value,status\n1,3,ok\n17,195,ok\n18,232,ok\n29,,failed\n"
                                 "2,4,ok\n");

    const auto again = dir.path() / "again.csv";
    p->range_field()->setText("17,18,29,1");
    ASSERT_TRUE(p->read_sheet());
    ASSERT_TRUE(wait_for([&] { return !p->busy(); }));
    ASSERT_TRUE(p->save_sheet(again.string()));
    EXPECT_EQ(read_file(again), "cv,value,status\n17,195,ok\n18,232,ok\n29,6,ok\n1,3,ok\n");
    EXPECT_EQ(boxes.count(), 0u);
    window.reset(); // with the programmer window open: it goes before the dialog's hub
}

} // namespace
