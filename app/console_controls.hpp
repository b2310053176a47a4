// The few controls whose toolkit defaults differ from what a dialog's users expect of them.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QWidget>

namespace ferrovane::app {

// A push button that Enter and Return press when it has the focus, as Space does; the dialog
// still has no default button, so Enter elsewhere presses nothing.
class dialog_button : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A radio button without a tab stop, ever: the toolkit gives a group's button one whenever
// it takes the focus (a click), and Tab would then land on it.
class untabbed_radio : public QRadioButton {
public:
    untabbed_radio(const QString& text, QWidget* parent);

protected:
    void focusInEvent(QFocusEvent* event) override;
};

// A drop-down list that shows the end of a long entry (a device path) when closed, eliding
// its middle (its beginning kept to a character or two), with the whole entry as its tooltip; the
// opened list is wide enough for every entry.
class port_box : public QComboBox {
public:
    explicit port_box(QWidget* parent);
    // The text the closed box shows.
    QString shown_text() const;

protected:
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
