// The few controls whose toolkit defaults differ from what a dialog's users expect of them.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace ferrovane::app {

// A push button that Enter and Return press when it has the focus, as Space does; the dialog
// still has no default button, so Enter elsewhere presses nothing.
class dialog_button : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A radio button of a group as desktops keep one: the checked button (the first when none
// is) is the group's one tab stop, and the arrow keys move the choice between the buttons of
// the group, which are the radio buttons beside it on its parent.
class group_radio : public QRadioButton {
public:
    group_radio(const QString& text, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::vector<group_radio*> group() const;
    void update_tab_stops();
};

// A drop-down list that shows the end of a long entry (a device path) when closed, eliding
// its middle (its beginning kept to a character or two), with the whole entry as its tooltip; the
// opened list is wide enough for every entry.
class port_box : public QComboBox {
public:
    explicit port_box(QWidget* parent);
    // The text the closed box shows.
    QString shown_text() const;
    // Enter or Return in the box, once per key press.
    std::function<void()> on_enter;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showPopup() override;

private:
    QRect text_rect() const;
};

// A group box's frame drawn where its rectangle says: the top line through the middle of the
// title, which sits on it at the top left, as dialog templates place it.
class group_frame : public QWidget {
public:
    group_frame(const QString& title, QWidget* parent);
    // The frame's rectangle in the widget.
    QRect frame_rect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
};

} // namespace ferrovane::app
