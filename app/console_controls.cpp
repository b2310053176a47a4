#include "app/console_controls.hpp"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>
#include <qdrawutil.h>

namespace ferrovane::app {

void dialog_button::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

group_radio::group_radio(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
    connect(this, &QAbstractButton::toggled, this, [this] { update_tab_stops(); });
    update_tab_stops();
}

std::vector<group_radio*> group_radio::group() const {
    std::vector<group_radio*> out;
    for (QObject* o : parentWidget()->children())
        if (auto* r = dynamic_cast<group_radio*>(o)) out.push_back(r);
    return out;
}

void group_radio::update_tab_stops() {
    const std::vector<group_radio*> all = group();
    const auto checked =
        std::find_if(all.begin(), all.end(), [](auto* r) { return r->isChecked(); });
    for (group_radio* r : all) {
        const bool stop = checked == all.end() ? r == all.front() : r == *checked;
        r->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void group_radio::keyPressEvent(QKeyEvent* event) {
    int step = 0;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        step = -1;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        step = 1;
        break;
    default:
        QRadioButton::keyPressEvent(event);
        return;
    }
    const std::vector<group_radio*> all = group();
    const auto at = std::find(all.begin(), all.end(), this);
    const auto n = static_cast<std::ptrdiff_t>(all.size());
    const std::ptrdiff_t next = ((at - all.begin()) + step + n) % n;
    group_radio* to = all[static_cast<std::size_t>(next)];
    to->setFocus(Qt::TabFocusReason);
    to->setChecked(true);
}

port_box::port_box(QWidget* parent) : QComboBox(parent) {
    // A name can be typed too (lbserver://HOST, a link): connecting takes the text as it
    // stands, and remembers it, without adding it to the list.
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // The key reaches the box's line edit and then the box itself, each of which would act
    // on it: taken once, at the line edit.
    lineEdit()->installEventFilter(this);
    connect(this, &QComboBox::currentTextChanged, this,
            [this](const QString& t) { setToolTip(t); });
}

bool port_box::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lineEdit() && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && on_enter &&
            !(k->modifiers() & ~Qt::KeypadModifier)) {
            on_enter();
            return true;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

QRect port_box::text_rect() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    return style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
}

QString port_box::shown_text() const {
    // Paths differ at their end (ttyUSB0, ttyUSB1, ...-port0): an eighth of the room goes to
    // the beginning, the rest to the end.
    const QString text = currentText();
    const QFontMetrics fm = fontMetrics();
    const int room = text_rect().width();
    if (fm.horizontalAdvance(text) <= room) return text;
    const QString ellipsis(QChar(0x2026));
    const int head_room = room / 8;
    int head = 0;
    while (head < text.size() && fm.horizontalAdvance(text.left(head + 1)) <= head_room)
        ++head;
    head = std::max(head, 1);
    int tail = 0;
    while (tail < text.size() - head &&
           fm.horizontalAdvance(text.left(head) + ellipsis + text.right(tail + 1)) <= room)
        ++tail;
    return text.left(head) + ellipsis + text.right(tail);
}

void port_box::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    opt.currentText = shown_text();
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    p.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void port_box::showPopup() {
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
    view()->setMinimumWidth(widest + 4 * fontMetrics().averageCharWidth() +
                            style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QComboBox::showPopup();
}

group_frame::group_frame(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

QRect group_frame::frame_rect() const {
    return rect().adjusted(0, fontMetrics().height() / 2, 0, 0);
}

void group_frame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // An etched line of our own: the styles' group box frames leave room for a title row
    // above themselves, a line lower than the rectangle says.
    qDrawShadeRect(&p, frame_rect(), palette(), true, 1);
    // The title covers the top line where it stands, a character's width in.
    const QFontMetrics fm = fontMetrics();
    const int pad = fm.averageCharWidth() / 2;
    const QRect title(fm.averageCharWidth() - pad, 0, fm.horizontalAdvance(title_) + 2 * pad,
                      fm.height());
    p.fillRect(title, palette().window());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(title, Qt::AlignCenter | Qt::TextSingleLine, title_);
}

} // namespace ferrovane::app
