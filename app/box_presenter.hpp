// Warning boxes for the console, from any thread. Every box belongs to the owner window
// (the main dialog) and is modal to it, so it takes keys and clicks even while the dialog
// itself runs modal. On the user-interface thread a box returns when closed; from another
// thread (the driver's I/O thread) the box opens on the user-interface thread without
// blocking it, and the calling thread waits until the user has closed it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QMessageBox;

namespace ferrovane::app {

class box_presenter : public QObject {
    Q_OBJECT
public:
    box_presenter(); // on the user-interface thread
    ~box_presenter() override;

    void show(const std::string& title, const std::string& text);

    // The window boxes belong to; without one, the window modal at the time.
    void set_owner(QWidget* owner);

    // Closes every box another thread waits on and makes later calls return at once, so
    // that no thread waits on a window that goes away; the user-interface thread calls it
    // before it stops the driver.
    void release_all();

    // Boxes open for other threads, for tests.
    std::vector<QMessageBox*> open_boxes() const;

private:
    struct waiter;
    mutable std::mutex lock_;
    bool released_ = false;
    std::vector<std::shared_ptr<waiter>> waiting_;
    // Touched on the user-interface thread only.
    std::vector<QMessageBox*> boxes_;
    QPointer<QWidget> owner_;
};

} // namespace ferrovane::app
