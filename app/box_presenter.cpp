#include "app/box_presenter.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <condition_variable>

namespace ferrovane::app {

namespace {
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

struct box_presenter::waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void finish() {
        {
            std::lock_guard g(m);
            done = true;
        }
        cv.notify_all();
    }
    bool finished() {
        std::lock_guard g(m);
        return done;
    }
    void wait() {
        std::unique_lock g(m);
        cv.wait(g, [this] { return done; });
    }
};

box_presenter::box_presenter() = default;

box_presenter::~box_presenter() {
    release_all();
}

void box_presenter::show(const std::string& title, const std::string& text) {
    if (QThread::currentThread() == thread()) {
        // The wait cursor of the operation that failed covers every window, the box too,
        // and would tell the user to wait where an answer is asked of them.
        const bool waiting = QApplication::overrideCursor() != nullptr;
        if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
        QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok);
        box.exec();
        if (waiting) QApplication::restoreOverrideCursor();
        return;
    }
    auto w = std::make_shared<waiter>();
    {
        std::lock_guard g(lock_);
        if (released_) return;
        waiting_.push_back(w);
    }
    QMetaObject::invokeMethod(
        this,
        [this, w, title, text] {
            if (w->finished()) return;
            auto* box = new QMessageBox(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::NonModal);
            boxes_.push_back(box);
            connect(box, &QObject::destroyed, this, [this, box, w] {
                boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), box), boxes_.end());
                w->finish();
            });
            box->show();
        },
        Qt::QueuedConnection);
    w->wait();
    std::lock_guard g(lock_);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), w), waiting_.end());
}

void box_presenter::release_all() {
    std::vector<std::shared_ptr<waiter>> waiting;
    {
        std::lock_guard g(lock_);
        released_ = true;
        waiting = waiting_;
    }
    for (QMessageBox* b : std::vector<QMessageBox*>(boxes_))
        delete b;
    boxes_.clear();
    for (auto& w : waiting)
        w->finish();
}

std::vector<QMessageBox*> box_presenter::open_boxes() const {
    return boxes_;
}

} // namespace ferrovane::app
