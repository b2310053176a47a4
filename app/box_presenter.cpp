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

// A box without a parent would be blocked, keys and clicks alike, by the modal dialog.
QMessageBox* make_box(QWidget* owner, const std::string& title, const std::string& text) {
    if (!owner) owner = QApplication::activeModalWidget();
    auto* box = new QMessageBox(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok, owner);
    box->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    // Its text is read into a report or a search: selected and copied like any other.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return box;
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
        // Its owner may go while it runs (the program ends), taking the box along.
        QPointer<QMessageBox> box = make_box(owner_, title, text);
        box->exec();
        delete box;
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
            QMessageBox* box = make_box(owner_, title, text);
            box->setAttribute(Qt::WA_DeleteOnClose);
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

void box_presenter::set_owner(QWidget* owner) {
    owner_ = owner;
}

void box_presenter::release_all() {
    std::vector<std::shared_ptr<waiter>> waiting;
    {
        std::lock_guard g(lock_);
        released_ = true;
        waiting = waiting_;
    }
    // A box may own a later one (it was the modal window then) and take it along.
    std::vector<QPointer<QMessageBox>> open(boxes_.begin(), boxes_.end());
    for (QPointer<QMessageBox>& b : open)
        delete b.data();
    boxes_.clear();
    for (auto& w : waiting)
        w->finish();
}

std::vector<QMessageBox*> box_presenter::open_boxes() const {
    return boxes_;
}

} // namespace ferrovane::app
