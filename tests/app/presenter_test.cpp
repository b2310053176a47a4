// Warning boxes asked for from another thread: shown on the user-interface thread, modal to
// the owner window, without blocking the thread; the asking thread held until it is closed.
#include "app/box_presenter.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using ferrovane::app::box_presenter;

// Keeps the user-interface thread's events flowing until the condition holds.
template <typename Pred>
bool process_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(BoxPresenter, BoxFromAnotherThreadIsModalToItsOwnerAndHoldsTheCallerUntilClosed) {
    QWidget owner;
    owner.show();
    box_presenter boxes;
    boxes.set_owner(&owner);
    std::atomic<bool> returned{false};
    std::thread io([&] {
        boxes.show("vrk_loconet_drv.cpp(301)", "vrk_loconet_drv::rxproc ClearCommError");
        returned = true;
    });
    ASSERT_TRUE(process_until([&] { return boxes.open_boxes().size() == 1; }));
    QMessageBox* box = boxes.open_boxes()[0];
    EXPECT_EQ(box->windowTitle().toStdString(), "vrk_loconet_drv.cpp(301)");
    EXPECT_EQ(box->text().toStdString(), "vrk_loconet_drv::rxproc ClearCommError");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->parentWidget(), &owner);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // the user-interface thread goes on working while the I/O thread waits
    EXPECT_FALSE(returned.load());
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(process_until([&] { return returned.load(); }));
    io.join();
    EXPECT_TRUE(boxes.open_boxes().empty());
}

TEST(BoxPresenter, BoxOnTheInterfaceThreadShowsThePointerNotTheWaitCursor) {
    box_presenter boxes;
    QApplication::setOverrideCursor(Qt::WaitCursor); // a command failed while it waited
    std::optional<Qt::CursorShape> during;
    QTimer::singleShot(0, [&] {
        if (const QCursor* c = QApplication::overrideCursor()) during = c->shape();
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Ok)->click();
    });
    boxes.show("console", "vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) Timeout Error");
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, Qt::ArrowCursor);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor); // the command's again
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(BoxPresenter, ReleaseFreesEveryWaitingThreadAndLaterOnesReturnAtOnce) {
    box_presenter boxes;
    std::atomic<int> returned{0};
    std::thread a([&] {
        boxes.show("t", "first");
        ++returned;
    });
    std::thread b([&] {
        boxes.show("t", "second");
        ++returned;
    });
    ASSERT_TRUE(process_until([&] { return boxes.open_boxes().size() == 2; }));
    boxes.release_all();
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_TRUE(boxes.open_boxes().empty());
    std::thread late([&] { boxes.show("t", "after"); });
    late.join(); // would hang if it waited for a box
}

} // namespace
