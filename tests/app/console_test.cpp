// The main dialog as a user drives it: start, connect and close, the ten buttons and what
// they put on the simulated bus, their failures, the data exchange and the close request.
#include "app/console_controls.hpp"
#include "tests/app/console_fixture.hpp"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QTimer>

namespace ferrovane::app::testing {
namespace {

sim::fault_rule rule(sim::fault kind) {
    sim::fault_rule r{kind, std::nullopt};
    return r;
}

// ---- Start ------------------------------------------------------------------------------

TEST_F(Console, FirstStartShowsCom1TheConnectCaptionAndTheInitialFields) {
    open("");
    EXPECT_EQ(port_box()->currentText().toStdString(), "COM1");
    EXPECT_EQ(caption(), "Connect Loconet↑");
    EXPECT_FALSE(window->timer_running());
    const std::pair<int, const char*> fields[] = {{IDC_SLOT, "0"},     {IDC_CV, "1"},
                                                  {IDC_CV_VALUE, "0"}, {IDC_LOCO_ADR, "0"},
                                                  {IDC_SW_ADR, "1"},   {IDC_SPEED_VALUE, "0"}};
    for (auto [id, text] : fields)
        EXPECT_EQ(window->item_text(id), text) << id;
    EXPECT_TRUE(button(IDC_SW_CLOSED)->isChecked());
    EXPECT_FALSE(button(IDC_SW_THROWN)->isChecked());
    EXPECT_TRUE(button(IDC_SW_ON)->isChecked());
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(Console, SavedPortIsSelectedOnlyWhenItIsAChoiceAndStaysAsSaved) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM3", "COM3"}, {"SIM", "SIM"}, {"COM7", "COM1"}, {"com3", "COM1"}};
    for (auto [saved, shown] : cases) {
        const std::string content = std::string("[SETTING]\nCOMMPORT=") + saved + "\n";
        { std::ofstream(ini, std::ios::binary) << content; }
        open("");
        EXPECT_EQ(port_box()->currentText().toStdString(), shown) << saved;
        window.reset();
        EXPECT_EQ(ferrovane::test::read_file(ini), content);
    }
}

TEST_F(Console, SavedDevicePathIsSelectedAndAddedWhenItIsNotInTheList) {
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_LocoBuffer-USB_A1-if00-port0";
    { std::ofstream(ini) << "[SETTING]\nCOMMPORT=" << by_id << "\n"; }
    open("");
    EXPECT_EQ(port_box()->currentText().toStdString(), by_id);
    EXPECT_EQ(port_box()->count(), 6);
}

TEST_F(Console, SettingsFileThatCannotBeWrittenIsSaidOnce) {
    ini = dir.path() / "no-such-dir" / "ferrovane.ini";
    open_connected();
    click(IDC_CONNECT);
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    EXPECT_EQ(monitor_text(),
              "Settings: cannot write " + ini.string() + "; the port will not be remembered.\n");
}

TEST_F(Console, PortGivenOnTheCommandLineIsSelectedAndAddedWhenMissing) {
    { std::ofstream(ini) << "[SETTING]\nCOMMPORT=COM2\n"; }
    open("COM4");
    EXPECT_EQ(port_box()->currentText().toStdString(), "COM4");
    window.reset();
    open("/tmp/loconet-link");
    EXPECT_EQ(port_box()->currentText().toStdString(), "/tmp/loconet-link");
    EXPECT_EQ(port_box()->count(), 6);
    EXPECT_EQ(caption(), "Connect Loconet↑"); // selecting never connects
}

// ---- Connect and close ------------------------------------------------------------------

TEST_F(Console, PortThatCannotBeOpenedShowsTheFailureAndChangesNothing) {
    open("/nonexistent/ferrovane-port");
    click(IDC_CONNECT);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text.rfind("vrk_loconet::conn_loconet(/nonexistent/ferrovane-port) "
                                          ":CreateFile\n[WIN32](0002)",
                                          0),
              0u)
        << boxes.boxes()[0].text;
    EXPECT_EQ(caption(), "Connect Loconet↑");
    EXPECT_FALSE(window->timer_running());
    EXPECT_FALSE(window->dlg().m_hub.connected());
    EXPECT_EQ(window->dlg().m_strPort, "/nonexistent/ferrovane-port");
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(Console, ConnectSavesThePortStartsTheTimerAndCloseUndoesIt) {
    { std::ofstream(ini, std::ios::binary) << "; mine\n[SETTING]\nCOMMPORT=COM1\n"; }
    open("SIM");
    click(IDC_CONNECT);
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(caption(), "Close Loconet↓");
    EXPECT_TRUE(window->timer_running());
    EXPECT_EQ(window->timer_interval_ms(), 500);
    EXPECT_TRUE(window->dlg().m_hub.connected());
    EXPECT_TRUE(window->dlg().m_ctxMonitor.accept_all);
    EXPECT_FALSE(window->dlg().m_ctxCommand.accept_all);
    EXPECT_EQ(ferrovane::test::read_file(ini), "; mine\n[SETTING]\nCOMMPORT=SIM\n");

    click(IDC_CONNECT);
    EXPECT_EQ(caption(), "Connect Loconet↑");
    EXPECT_FALSE(window->timer_running());
    EXPECT_FALSE(window->dlg().m_hub.connected());
    EXPECT_EQ(boxes.count(), 0u);
}

// ---- The ten buttons --------------------------------------------------------------------

struct button_case {
    const char* name;
    int id;
    std::vector<std::pair<int, const char*>> fields;
    bool thrown, off; // the radio group and the check box
    bytes sent;
};
void PrintTo(const button_case& c, std::ostream* os) {
    *os << c.name;
}

class Buttons : public Console, public ::testing::WithParamInterface<button_case> {};

TEST_P(Buttons, PutTheirCommandOnTheBus) {
    const button_case& c = GetParam();
    open_connected();
    for (auto [id, text] : c.fields)
        type(id, text);
    if (c.thrown) button(IDC_SW_THROWN)->setChecked(true);
    if (c.off) button(IDC_SW_ON)->setChecked(false);
    const std::size_t mark = bus.log_end();
    click(c.id);
    EXPECT_EQ(boxes.count(), 0u) << (boxes.count() ? boxes.boxes()[0].text : "");
    EXPECT_EQ(client_messages(mark), std::vector<bytes>{c.sent});
}

INSTANTIATE_TEST_SUITE_P(
    Console, Buttons,
    ::testing::Values(
        button_case{"PowerOff", IDC_POWER_OFF, {}, false, false, {0x82, 0x7D}},
        button_case{"PowerOn", IDC_POWER_ON, {}, false, false, {0x83, 0x7C}},
        button_case{
            "ReadSlot3", IDC_READ_SLOT, {{IDC_SLOT, "3"}}, false, false, {0xBB, 0x03, 0x00, 0x47}},
        button_case{"CvRead1",
                    IDC_CV_READ,
                    {{IDC_CV, "1"}, {IDC_CV_VALUE, "0"}},
                    false,
                    false,
                    {0xEF, 0x0E, 0x7C, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}},
        button_case{"CvWrite8",
                    IDC_CV_WRITE,
                    {{IDC_CV, "8"}, {IDC_CV_VALUE, "8"}},
                    false,
                    false,
                    {0xEF, 0x0E, 0x7C, 0x60, 0, 0, 0, 0, 0, 0x07, 0x08, 0, 0, 0x0D}},
        button_case{"ReqLocoAdr3",
                    IDC_REQ_LOCO,
                    {{IDC_LOCO_ADR, "3"}},
                    false,
                    false,
                    {0xBF, 0x00, 0x03, 0x43}},
        button_case{"ReqSwClosedOn",
                    IDC_REQ_SW,
                    {{IDC_SW_ADR, "1"}},
                    false,
                    false,
                    {0xB0, 0x00, 0x30, 0x7F}},
        button_case{"ReqSwThrownOff",
                    IDC_REQ_SW,
                    {{IDC_SW_ADR, "1"}},
                    true,
                    true,
                    {0xB0, 0x00, 0x00, 0x4F}},
        button_case{"ReqSwWithAck",
                    IDC_REQ_SW_ACK,
                    {{IDC_SW_ADR, "1"}},
                    false,
                    false,
                    {0xBD, 0x00, 0x30, 0x72}},
        button_case{
            "SwState1", IDC_SW_STATE, {{IDC_SW_ADR, "1"}}, false, false, {0xBC, 0x00, 0x00, 0x43}},
        button_case{"Speed3At80",
                    IDC_SPEED,
                    {{IDC_SLOT, "3"}, {IDC_SPEED_VALUE, "80"}},
                    false,
                    false,
                    {0xA0, 0x03, 0x50, 0x0C}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Console, ReplyIsTakenAndTheSwitchMoves) {
    open_connected();
    click(IDC_POWER_ON);
    type(IDC_SW_ADR, "5");
    button(IDC_SW_THROWN)->setChecked(true);
    click(IDC_REQ_SW_ACK);
    EXPECT_EQ(bus.turnout(5), sim::turnout_state::thrown);
    type(IDC_SLOT, "3");
    type(IDC_SPEED_VALUE, "80");
    click(IDC_SPEED);
    ASSERT_TRUE(bus.wait_message(sim::party::client, {0xA0, 0x03, 0x50}));
    EXPECT_EQ(bus.slot(3).spd, 80);
    EXPECT_EQ(boxes.count(), 0u);
}

// ---- CV read and write ------------------------------------------------------------------

TEST_F(Console, CvReadShowsTheDecodersValueNotTheInterimAcknowledgement) {
    bus.set_cv(17, 200);
    open_connected();
    type(IDC_CV, "17");
    type(IDC_CV_VALUE, "0");
    const std::size_t mark = bus.log_end();
    click(IDC_CV_READ);
    EXPECT_EQ(window->item_text(IDC_CV_VALUE), "200");
    EXPECT_EQ(window->dlg().m_nCVValue, 200);
    EXPECT_EQ(boxes.count(), 0u);
    // the station acknowledged the task before its final reply
    const auto said = bus.transcript(mark);
    EXPECT_NE(std::find(said.begin(), said.end(), "station answered B4 6F 01 25"), said.end());
}

TEST_F(Console, RecordsLeftFromAnEarlierCommandAreNotTakenAsTheReply) {
    open_connected();
    {
        // a late programmer reply from an earlier click, still queued
        vrk_loconet_ctx& ctx = window->dlg().m_ctxCommand;
        vrk_loconet_msg stale;
        stale.opc = OPC_SL_RD_DATA;
        stale.slot_kind = SLOT_PROGRAMMER;
        stale.u.prog.cv_data = 99;
        std::lock_guard g(ctx.queue_lock);
        ctx.reply_queue.push_back(stale);
    }
    type(IDC_CV, "1");
    click(IDC_CV_READ);
    EXPECT_EQ(window->item_text(IDC_CV_VALUE), "3"); // the decoder's factory CV1
}

TEST_F(Console, CvWriteThenReadGivesTheWrittenValue) {
    open_connected();
    type(IDC_CV, "3");
    type(IDC_CV_VALUE, "77");
    click(IDC_CV_WRITE);
    EXPECT_EQ(bus.cv(3), 77);
    type(IDC_CV_VALUE, "0");
    click(IDC_CV_READ);
    EXPECT_EQ(window->item_text(IDC_CV_VALUE), "77");
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Console, RefusedCvReadLeavesTheFieldAndShowsNothing) {
    bus.add_fault(rule(sim::fault::prog_busy));
    open_connected();
    type(IDC_CV, "1");
    type(IDC_CV_VALUE, "5");
    click(IDC_CV_READ);
    EXPECT_EQ(window->item_text(IDC_CV_VALUE), "5");
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Console, CvReadThatFailsOnTheTrackSaysWhyAndLeavesTheField) {
    const std::pair<sim::prog_track, const char*> cases[] = {
        {sim::prog_track::empty, "no decoder detected (status 0x01)."},
        {sim::prog_track::deaf, "no read acknowledge from the decoder (status 0x04)."},
    };
    open_connected();
    for (auto [track, reason] : cases) {
        bus.set_prog_track(track);
        boxes.clear();
        type(IDC_CV, "17");
        type(IDC_CV_VALUE, "5");
        click(IDC_CV_READ);
        EXPECT_EQ(window->item_text(IDC_CV_VALUE), "5");
        EXPECT_EQ(window->dlg().m_nCVValue, 5);
        ASSERT_EQ(boxes.count(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text,
                  std::string("CV READ(pg) of CV 17 failed on the programming track: ") + reason);
    }
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(Console, NoCommandStationGivesTheTimeOutBox) {
    bus.set_station(false);
    open_connected();
    click(IDC_READ_SLOT);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) Timeout Error");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr); // the wait cursor has ended
    EXPECT_EQ(caption(), "Close Loconet↓");
}

TEST_F(Console, NoEchoGivesTheFailBox) {
    bus.add_fault(rule(sim::fault::no_echo));
    open_connected();
    click(IDC_POWER_ON);
    ASSERT_EQ(boxes.count(), 1u);
    // The failure, then what to try: the port was taken for the plain adapter kind.
    const std::string text = boxes.boxes()[0].text;
    EXPECT_EQ(text.substr(0, text.find('\n')), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    EXPECT_NE(text.find("--adapter locobuffer"), std::string::npos) << text;
}

TEST_F(Console, ClickWhileDisconnectedSendsNothingAndSaysWhy) {
    open("SIM");
    click(IDC_POWER_ON);
    click(IDC_READ_SLOT);
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_EQ(
        boxes.boxes()[0].text,
        "Not connected: choose a port and press \"Connect Loconet↑\" before sending Power On.");
    EXPECT_EQ(
        boxes.boxes()[1].text,
        "Not connected: choose a port and press \"Connect Loconet↑\" before sending READ SLOT.");
    EXPECT_FALSE(bus.client_open());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // the dialog stays usable
    boxes.clear();
    click(IDC_CONNECT);
    const std::size_t mark = bus.log_end();
    click(IDC_POWER_ON);
    EXPECT_EQ(client_messages(mark), (std::vector<bytes>{{0x83, 0x7C}}));
    EXPECT_EQ(boxes.count(), 0u);
}

// ---- Validation -------------------------------------------------------------------------

struct validation_case {
    const char* name;
    int field;
    const char* text;
    int button;
    const char* message;
};
void PrintTo(const validation_case& c, std::ostream* os) {
    *os << c.name;
}

class Validation : public Console, public ::testing::WithParamInterface<validation_case> {};

TEST_P(Validation, SendsNothingAndNamesTheFieldAndItsRange) {
    const validation_case& c = GetParam();
    open_connected();
    type(c.field, c.text);
    const std::size_t mark = bus.log_end();
    click(c.button);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, c.message);
    EXPECT_EQ(window->focusWidget(), window->item(c.field));
    EXPECT_EQ(edit(c.field)->selectedText(), QString::fromUtf8(c.text));
    // the next command is the first thing on the bus
    click(IDC_POWER_ON);
    EXPECT_EQ(client_messages(mark), (std::vector<bytes>{{0x83, 0x7C}}));
}

INSTANTIATE_TEST_SUITE_P(
    Console, Validation,
    ::testing::Values(
        validation_case{"NotAnInteger", IDC_SLOT, "abc", IDC_READ_SLOT,
                        "Slot: please enter an integer."},
        validation_case{"CvZero", IDC_CV, "0", IDC_READ_SLOT,
                        "CV: please enter an integer between 1 and 1024."},
        validation_case{"CvValueTooBig", IDC_CV_VALUE, "256", IDC_CV_WRITE,
                        "CV value: please enter an integer between 0 and 255."},
        validation_case{"SpeedTooFast", IDC_SPEED_VALUE, "124", IDC_SPEED,
                        "Speed: please enter an integer between 0 and 123."},
        // one range message per field: the dialog's wider range says the message's
        validation_case{"SwitchBeyondDialog", IDC_SW_ADR, "10000", IDC_SW_STATE,
                        "Switch address: please enter an integer between 1 and 2048."},
        validation_case{"LocoBeyondDialog", IDC_LOCO_ADR, "10000", IDC_REQ_LOCO,
                        "Loco address: please enter an integer between 0 and 127."},
        validation_case{"SlotBeyondMessage", IDC_SLOT, "128", IDC_READ_SLOT,
                        "Slot: please enter an integer between 0 and 127."},
        validation_case{"SpeedSlotNegative", IDC_SLOT, "-1", IDC_SPEED,
                        "Slot: please enter an integer between 0 and 127."},
        validation_case{"LocoBeyondMessage", IDC_LOCO_ADR, "200", IDC_REQ_LOCO,
                        "Loco address: please enter an integer between 0 and 127."},
        validation_case{"SwitchBeyondMessage", IDC_SW_ADR, "3000", IDC_REQ_SW,
                        "Switch address: please enter an integer between 1 and 2048."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Console, PowerButtonsReadNoField) {
    open_connected();
    type(IDC_CV, "0");
    const std::size_t mark = bus.log_end();
    click(IDC_POWER_OFF);
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(client_messages(mark), (std::vector<bytes>{{0x82, 0x7D}}));
}

// ---- Closing ----------------------------------------------------------------------------

TEST_F(Console, CloseBoxWithABadFieldKeepsTheDialogOpen) {
    open_connected();
    type(IDC_CV, "0");
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "CV: please enter an integer between 1 and 1024.");
    type(IDC_CV, "1");
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->result(), QDialog::Accepted);
}

TEST_F(Console, EnterPressesOnlyTheFocusedButtonAndNothingEverCloses) {
    open_connected();
    std::size_t mark = bus.log_end();
    edit(IDC_SLOT)->setFocus();
    QTest::keyClick(edit(IDC_SLOT), Qt::Key_Return);
    QTest::keyClick(edit(IDC_SLOT), Qt::Key_Escape);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(client_messages(mark), std::vector<bytes>{});
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        mark = bus.log_end();
        button(IDC_POWER_OFF)->setFocus();
        QTest::keyClick(button(IDC_POWER_OFF), key);
        EXPECT_EQ(client_messages(mark), (std::vector<bytes>{{0x82, 0x7D}})) << key;
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(boxes.count(), 0u);
    // The monitor box is the bus's history: typing and Enter change nothing in it.
    window->dlg().on_clear_screen();
    window->monitor()->setFocus();
    QTest::keyClicks(window->monitor(), "ab");
    QTest::keyClick(window->monitor(), Qt::Key_Return);
    EXPECT_EQ(monitor_text(), "");
    EXPECT_TRUE(window->isVisible());
}

// ---- Layout, About ----------------------------------------------------------------------

TEST_F(Console, TabOrderIsTheTemplatesAndTheFontIsFixedPitchJapanese) {
    open("");
    std::vector<int> order;
    QWidget* w = window->item(IDC_CONNECT);
    for (int i = 0; i < 40; ++i, w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->objectName().startsWith("ctl")) continue;
        const int id = w->objectName().mid(3).toInt();
        if (!order.empty() && id == order.front()) break;
        order.push_back(id);
    }
    EXPECT_EQ(order,
              (std::vector<int>{1000, 1001, 1003, 1004, 1005, 1009, 1010, 1011, 1012, 1013, 1014,
                                1015, 1016, 1017, 1018, 1020, 1021, 1022, 1023, 1024, 1025, 1026}));
    EXPECT_EQ(window->font().family().toStdString(), "IPAGothic"); // no MS Gothic on this machine
    EXPECT_EQ(window->font().pointSize(), 9);
    const dialog_units& u = window->units();
    // The template's size, with the outcome line below it.
    EXPECT_EQ(window->canvas()->size(), QSize(u.x(402), u.y(297)));
    EXPECT_EQ(window->size(),
              QSize(u.x(402), u.y(297) + window->status_line()->sizeHint().height()));
    EXPECT_EQ(window->item(IDC_MONITOR)->geometry(), QRect(u.x(7), u.y(144), u.x(388), u.y(146)));
    EXPECT_EQ(window->windowTitle().toStdString(), "Ferrovane (beta v1.5)");
}

// Every control where the layout table puts it, in dialog units; the group box's frame line
// drawn through the middle of its title, not a line lower.
TEST_F(Console, EveryControlStandsWhereTheLayoutTablePutsIt) {
    open("");
    const dialog_units& u = window->units();
    for (std::size_t i = 0; i < main_dialog.controls.size(); ++i) {
        const ctl_template& t = main_dialog.controls[i];
        QWidget* w = window->control(i);
        ASSERT_NE(w, nullptr) << i;
        const QRect r = w->geometry();
        EXPECT_EQ(r.topLeft(), QPoint(u.x(t.x), u.y(t.y))) << t.text << " " << t.id;
        EXPECT_EQ(r.width(), u.x(t.w)) << t.text << " " << t.id;
        if (t.kind == ctl_kind::combo_list)
            EXPECT_LE(r.height(), u.y(t.h)) << "the closed port box within its table height";
        else
            EXPECT_EQ(r.height(), u.y(t.h)) << t.text << " " << t.id;
        if (t.kind == ctl_kind::group_box) {
            const QImage img = w->grab().toImage();
            // Down the frame's right part, away from the title, from the window's background
            // at the very top to the first row that differs: the frame's top line.
            const int x = img.width() - 4;
            const QColor background = img.pixelColor(x, 0);
            int line = -1;
            for (int y = 1; y < img.height() && line < 0; ++y)
                if (img.pixelColor(x, y) != background) line = y;
            EXPECT_GE(line, 0);
            EXPECT_LE(line, u.char_height() / 2 + 1) << "the frame's top line";
        }
    }
}

// The radio pair as desktop radio groups are: the checked button is the group's one tab
// stop, the arrows move the choice; a keyboard user requests Thrown without the mouse.
TEST_F(Console, RadioPairIsReachedAndChosenFromTheKeyboard) {
    open_connected();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto focused = [&] { return window->focusWidget()->objectName().mid(3).toInt(); };
    edit(IDC_LOCO_ADR)->setFocus();
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), IDC_SW_CLOSED); // the checked one
    QTest::keyClick(window->focusWidget(), Qt::Key_Right);
    EXPECT_EQ(focused(), IDC_SW_THROWN);
    EXPECT_TRUE(button(IDC_SW_THROWN)->isChecked());
    EXPECT_FALSE(button(IDC_SW_CLOSED)->isChecked());
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), IDC_SW_ON);
    QTest::keyClick(window->focusWidget(), Qt::Key_Space); // the check box clear
    QTest::keyClick(window->focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(focused(), IDC_SW_THROWN) << "the checked one is the tab stop now";
    // Tab from the check box onwards to Req SW, then Enter presses it.
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(focused(), IDC_REQ_SW);
    const std::size_t mark = bus.log_end();
    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(client_messages(mark), (std::vector<bytes>{{0xB0, 0x00, 0x00, 0x4F}}));
    // Left wraps back to the first; the pair's other button is never a second stop.
    button(IDC_SW_THROWN)->setFocus();
    QTest::keyClick(window->focusWidget(), Qt::Key_Left);
    EXPECT_TRUE(button(IDC_SW_CLOSED)->isChecked());
    EXPECT_EQ(button(IDC_SW_THROWN)->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Console, ClosedPortBoxShowsTheEndOfALongPathAndTheWholeAsTooltip) {
    const std::string path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    open(path);
    auto* box = static_cast<ferrovane::app::port_box*>(port_box());
    const std::string shown = box->shown_text().toStdString();
    EXPECT_LT(shown.size(), path.size());
    EXPECT_EQ(shown.rfind("/", 0), 0u) << shown;
    EXPECT_NE(shown.find("…"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 5), "port0") << shown;
    EXPECT_EQ(box->toolTip().toStdString(), path);
    EXPECT_EQ(box->currentText().toStdString(), path); // what connecting opens
}

TEST_F(Console, AboutEntryOfTheWindowMenuOpensTheAboutBoxByItsMnemonic) {
    open("");
    std::string menu_texts, about_title, about_text;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions())
            menu_texts += (a->isSeparator() ? "-" : a->text().toStdString()) + "|";
        QTimer::singleShot(0, [&] {
            QWidget* about = QApplication::activeModalWidget();
            ASSERT_NE(about, nullptr);
            about_title = about->windowTitle().toStdString();
            for (auto* l : about->findChildren<QLabel*>())
                if (!l->text().isEmpty()) about_text = l->text().toStdString();
            QTest::keyClick(about, Qt::Key_Escape);
        });
        QTest::keyClick(menu, Qt::Key_A);
    });
    QContextMenuEvent ev(QContextMenuEvent::Keyboard, QPoint(10, 10),
                         window->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(window.get(), &ev);
    EXPECT_EQ(menu_texts, "&Close|Bus &monitor...|Bus "
                          "&state...|&Programmer...|&Modules...|-|Ferrovane のﾊﾞｰｼﾞｮﾝ情報(&A)...|");
    EXPECT_EQ(about_title, "Ferrovaneのﾊﾞｰｼﾞｮﾝ情報");
    EXPECT_EQ(about_text, "Ferrovane Version 1.0");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace ferrovane::app::testing
