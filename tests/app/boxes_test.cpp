// The console's real warning boxes while the dialog runs modal, as in the program: closed by
// a key press or a click that goes through the window system's path (where a box blocked by
// the modal dialog would never see them), the thread that raised one going on once closed.
#include "app/box_presenter.hpp"
#include "tests/app/console_fixture.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

namespace ferrovane::app::testing {
namespace {

// Keeps the user-interface thread's events flowing until the condition holds.
bool process_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// How the user closes a box.
enum class closing { enter, escape, click };

void close_box(QMessageBox* box, closing how) {
    QWindow* w = box->windowHandle();
    switch (how) {
    case closing::enter:
        QTest::keyClick(w, Qt::Key_Return);
        break;
    case closing::escape:
        QTest::keyClick(w, Qt::Key_Escape);
        break;
    case closing::click: {
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        QTest::mouseClick(w, Qt::LeftButton, {}, ok->mapTo(box, ok->rect().center()));
        break;
    }
    }
}

// Acts on the next box that runs modal, from the loop that box runs.
void when_box_opens(QObject* context, std::function<void(QMessageBox*)> act) {
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        act(box);
    });
    poll->start(10);
}

class ConsoleBoxes : public Console {
protected:
    void SetUp() override {
        Console::SetUp();
        // The program's presenter in place of the fixture's recorder.
        set_presenter([this](const vrk_exception& e) {
            presenter.show(e.caption(), e.text());
            ++returned;
        });
    }
    void TearDown() override {
        presenter.release_all();
        Console::TearDown();
    }
    void open_owned() {
        open("SIM");
        presenter.set_owner(window.get());
    }
    // Runs the steps inside the dialog's own modal loop; false when that loop did not end.
    bool run_modal(std::function<void()> steps) {
        bool ended = false;
        QTimer::singleShot(0, window.get(), [&] {
            EXPECT_EQ(QGuiApplication::modalWindow(), window->windowHandle());
            steps();
            // The dialog may already have gone; otherwise the close box ends it.
            if (window->isVisible()) window->close();
        });
        // A step that went wrong must fail the test, not leave a box waiting for a user.
        QTimer::singleShot(30'000, window.get(), [&] {
            if (ended) return;
            ADD_FAILURE() << "the dialog's modal loop did not end";
            for (QMessageBox* box : window->findChildren<QMessageBox*>())
                box->reject();
            window->done(QDialog::Rejected);
        });
        window->hide(); // exec() makes only a window it shows modal, as the program's
        window->exec();
        ended = true;
        return !window->isVisible();
    }

    box_presenter presenter;
    std::atomic<int> returned{0};
};

TEST_F(ConsoleBoxes, IoThreadsFailureBoxClosesByKeyAndClickAndTheThreadGoesOn) {
    open_owned();
    ASSERT_TRUE(run_modal([&] {
        for (closing how : {closing::enter, closing::click, closing::escape}) {
            SCOPED_TRACE(static_cast<int>(how));
            click(IDC_CONNECT);
            ASSERT_EQ(caption(), close_caption);
            const int before = returned;
            bus.vanish(); // the adapter is unplugged under the I/O thread
            ASSERT_TRUE(process_until([&] { return presenter.open_boxes().size() == 1; }));
            QMessageBox* box = presenter.open_boxes()[0];
            EXPECT_EQ(box->parentWidget(), window.get());
            EXPECT_NE(box->text().toStdString().find("vrk_loconet_drv::rxproc"), std::string::npos)
                << box->text().toStdString();
            EXPECT_EQ(returned, before); // the I/O thread waits on it
            close_box(box, how);
            EXPECT_TRUE(process_until([&] { return returned == before + 1; }));
            EXPECT_TRUE(presenter.open_boxes().empty());
            // The dialog stays connected until the user presses the button.
            EXPECT_EQ(caption(), close_caption);
            click(IDC_CONNECT);
            EXPECT_EQ(caption(), connect_caption);
            bus.reappear(); // plugged in again, on the bus's own thread
            ASSERT_TRUE(process_until([&] { return !bus.slave_path().empty(); }));
        }
    }));
}

TEST_F(ConsoleBoxes, CommandFailureBoxIsTheDialogsAndClosesByKey) {
    bus.add_fault(sim::fault_rule{sim::fault::no_echo, std::nullopt});
    open_owned();
    std::string seen;
    ASSERT_TRUE(run_modal([&] {
        click(IDC_CONNECT);
        when_box_opens(window.get(), [&](QMessageBox* box) {
            seen = box->text().toStdString();
            EXPECT_EQ(box->parentWidget(), window.get());
            // Its text can be selected and copied.
            EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
            EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByKeyboard);
            close_box(box, closing::enter);
        });
        click(IDC_POWER_ON); // returns once its box has been closed
        EXPECT_TRUE(window->isVisible());
    }));
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
}

// A close made while the command waits is carried out as soon as the command has ended: its
// failure goes to the outcome line, and no box holds the close up.
TEST_F(ConsoleBoxes, CloseRequestDuringACommandClosesTheWindowOnceTheCommandHasEnded) {
    bus.add_fault(sim::fault_rule{sim::fault::no_echo, std::nullopt});
    open_owned();
    bool box_opened = false;
    ASSERT_TRUE(run_modal([&] {
        click(IDC_CONNECT);
        const std::size_t mark = bus.log_end();
        // The close request comes while the command waits, as the window system's would.
        std::thread requester([&] {
            bus.wait_message(sim::party::client, {0x83, 0x7C}, mark);
            QCoreApplication::postEvent(window.get(), new QCloseEvent);
        });
        when_box_opens(window.get(), [&](QMessageBox* box) {
            box_opened = true;
            close_box(box, closing::enter);
        });
        click(IDC_POWER_ON);
        requester.join();
        EXPECT_TRUE(process_until([&] { return !window->isVisible(); }));
    }));
    EXPECT_FALSE(box_opened);
    EXPECT_EQ(window->result(), QDialog::Accepted);
    EXPECT_EQ(window->status_line()->text().toStdString().substr(0, 40),
              "Power On: vrk_loconet_ctx::send_cmdSend(");
}

} // namespace
} // namespace ferrovane::app::testing
