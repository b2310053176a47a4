#include "app/console_window.hpp"

#include "app/app_icon.hpp"
#include "app/console_controls.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>
#include <utility>

namespace ferrovane::app {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string str(const QString& s) {
    return s.toUtf8().toStdString();
}

// Lays out a template's controls on a window in the template's font and units.
void apply_template(QDialog& w, const dialog_template& t, const dialog_units& u) {
    w.setWindowTitle(qs(t.caption));
    w.setFixedSize(u.x(t.w), u.y(t.h));
    w.setWindowIcon(app_icon());
}

} // namespace

console_window::console_window(window_options options)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      units_(template_font(main_dialog)), warn_(std::move(options.warn)),
      dlg_(*this, std::move(options.settings), std::move(options.resolve)) {
    setFont(template_font(main_dialog));
    apply_template(*this, main_dialog, units_);
    build_controls();
    timer_.setInterval(monitor_interval_ms);
    connect(&timer_, &QTimer::timeout, this, [this] { dlg_.on_timer(); });
    dlg_.on_init_dialog(options.ports, options.preselect, options.link);
}

console_window::~console_window() {
    timer_.stop();
}

void console_window::build_controls() {
    using k = ctl_kind;
    for (const ctl_template& t : main_dialog.controls) {
        QWidget* w = nullptr;
        const QString text = qs(t.text);
        switch (t.kind) {
        case k::push_button:
        case k::default_button: {
            auto* b = new dialog_button(text, this);
            // No default button: Enter presses the focused button and nothing else.
            b->setAutoDefault(false);
            const int id = t.id;
            connect(b, &QPushButton::clicked, this, [this, id] { clicked(id); });
            w = b;
            break;
        }
        case k::combo_list: {
            w = new port_box(this);
            break;
        }
        case k::edit:
            w = new QLineEdit(text, this);
            break;
        case k::monitor_edit: {
            auto* e = new QPlainTextEdit(this);
            e->setLineWrapMode(QPlainTextEdit::NoWrap);
            e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // Long lines (a slot's, a note's) are read to their end by scrolling.
            e->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            e->setTabChangesFocus(true);
            // The traffic is never to be undone, and an undo record per entry would grow
            // without bound.
            e->setUndoRedoEnabled(false);
            e->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(e, &QWidget::customContextMenuRequested, this,
                    [this, e](const QPoint& at) { monitor_menu(e->mapToGlobal(at)); });
            w = e;
            break;
        }
        case k::label: {
            auto* l = new QLabel(text, this);
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case k::group_box:
            w = new group_frame(text, this);
            break;
        case k::radio_first:
        case k::radio:
            w = new untabbed_radio(text, this);
            break;
        case k::check_box:
            w = new QCheckBox(text, this);
            break;
        case k::icon:
            break;
        }
        controls_.push_back(w);
        if (!w) continue;
        QRect r = units_.rect(t.x, t.y, t.w, t.h);
        // The combo box's height includes its opened list; the closed box takes its own.
        if (t.kind == k::combo_list) r.setHeight(std::min(r.height(), w->sizeHint().height()));
        w->setGeometry(r);
        if (!t.tab_stop)
            w->setFocusPolicy(t.kind == k::label || t.kind == k::group_box ? Qt::NoFocus
                                                                           : Qt::ClickFocus);
        if (t.id != IDC_STATIC) {
            w->setObjectName(QString("ctl%1").arg(t.id));
            items_[t.id] = w;
        }
    }
}

QWidget* console_window::control(std::size_t index) const {
    return index < controls_.size() ? controls_[index] : nullptr;
}

QWidget* console_window::item(int id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

QPlainTextEdit* console_window::monitor() const {
    return static_cast<QPlainTextEdit*>(item(IDC_MONITOR));
}

bool input_drop::eventFilter(QObject* receiver, QEvent* event) {
    // Input enters at its window, which hands it to a widget: taken there, once.
    if (!receiver->isWindowType()) return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        return true;
    default:
        return false;
    }
}

void console_window::clicked(int id) {
    if (busy_) return; // a box's nested loop must not start a second command
    busy_ = true;
    dlg_.on_button(id);
    busy_ = false;
    if (std::exchange(close_pending_, false)) close();
}

void console_window::command_ended() {
    // A close request that came while the command waited is in the queue now; once a box
    // runs modal, the window system would drop it as blocked. Its queue is read only along
    // with the input, and keys and clicks made while the dialog was busy go: given back
    // later, they would press buttons the user saw as busy (a reposted key even repeats).
    // The loop runs until nothing is left, a short while at most.
    qApp->installEventFilter(&input_drop_);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    qApp->removeEventFilter(&input_drop_);
}

std::string console_window::item_text(int id) const {
    QWidget* w = item(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return str(e->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return str(b->text());
    if (auto* c = qobject_cast<QComboBox*>(w)) return str(c->currentText());
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) return str(m->toPlainText());
    return {};
}

void console_window::set_item_text(int id, const std::string& text) {
    QWidget* w = item(id);
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(qs(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(qs(text));
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        m->setPlainText(qs(text));
}

bool console_window::is_checked(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(item(id));
    return b && b->isChecked();
}

void console_window::set_checked(int id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(item(id))) {
        // Radio buttons of one group exclude each other only while one is being checked;
        // clearing both must be possible too, as the data exchange may ask.
        if (auto* r = qobject_cast<QRadioButton*>(b); r && !checked) {
            r->setAutoExclusive(false);
            r->setChecked(false);
            r->setAutoExclusive(true);
        } else {
            b->setChecked(checked);
        }
    }
}

void console_window::set_ports(const std::vector<std::string>& ports, int selected) {
    auto* c = qobject_cast<QComboBox*>(item(IDC_PORT));
    c->clear();
    for (const std::string& p : ports)
        c->addItem(qs(p));
    c->setCurrentIndex(selected);
}

void console_window::focus_item(int id) {
    QWidget* w = item(id);
    if (!w) return;
    w->setFocus(Qt::OtherFocusReason);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
}

void console_window::warn(const std::string& title, const std::string& text) {
    if (warn_) {
        warn_(title, text);
        return;
    }
    QMessageBox::warning(this, qs(title), qs(text));
}

void console_window::set_timer(bool running) {
    if (running)
        timer_.start();
    else
        timer_.stop();
}

void console_window::begin_wait_cursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}
void console_window::end_wait_cursor() {
    QApplication::restoreOverrideCursor();
}

void console_window::prepend_monitor(const std::string& text) {
    QPlainTextEdit* m = monitor();
    QScrollBar* bar = m->verticalScrollBar();
    const int old_value = bar->value();
    const int old_blocks = m->document()->blockCount();
    QTextCursor at(m->document());
    at.movePosition(QTextCursor::Start);
    at.insertText(qs(text));
    // At the top the newest entries show; further down, what the user reads stays put.
    if (old_value > 0) bar->setValue(old_value + m->document()->blockCount() - old_blocks);
    // The oldest lines beyond the bound go, their line breaks with them, so that a long
    // session stays in bounded memory.
    QTextDocument* doc = m->document();
    if (doc->blockCount() > monitor_limit_) {
        QTextCursor tail(doc);
        tail.setPosition(doc->findBlockByNumber(monitor_limit_).position());
        tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        tail.removeSelectedText();
    }
}

void console_window::set_monitor_limit(int lines) {
    monitor_limit_ = lines;
}

void console_window::clear_monitor() {
    monitor()->clear();
}

void console_window::closeEvent(QCloseEvent* event) {
    if (busy_) {
        close_pending_ = true;
        event->ignore();
        return;
    }
    if (!dlg_.on_close_request()) {
        event->ignore();
        return;
    }
    timer_.stop();
    done(QDialog::Accepted);
    event->accept();
}

void console_window::contextMenuEvent(QContextMenuEvent* event) {
    // Linux window managers offer no system menu a program can extend; the dialog's own
    // menu carries what that menu would.
    QMenu menu(this);
    menu.addAction(tr("&Close"), QKeySequence(Qt::ALT | Qt::Key_F4), this, [this] { close(); });
    menu.addSeparator();
    menu.addAction(qs(about_entry), this, [this] { show_about(); });
    menu.exec(event->globalPos());
}

void console_window::monitor_menu(const QPoint& at) {
    // The box's own editing entries, then the view's switch and the About entry, which the
    // window's menu also has.
    std::unique_ptr<QMenu> menu(monitor()->createStandardContextMenu());
    menu->addSeparator();
    QAction* full = menu->addAction(tr("&Full decoding"));
    full->setCheckable(true);
    full->setChecked(dlg_.full_decoding());
    connect(full, &QAction::toggled, this, [this](bool on) { dlg_.set_full_decoding(on); });
    menu->addSeparator();
    menu->addAction(qs(about_entry), this, [this] { show_about(); });
    menu->exec(at);
}

void console_window::show_about() {
    CAboutDlg about;
    about.exec();
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const QFont font = template_font(about_dialog);
    setFont(font);
    const dialog_units u(font);
    apply_template(*this, about_dialog, u);
    for (const ctl_template& t : about_dialog.controls) {
        QWidget* w = nullptr;
        switch (t.kind) {
        case ctl_kind::icon: {
            auto* l = new QLabel(this);
            l->setPixmap(QPixmap::fromImage(app_icon_image(32)));
            w = l;
            break;
        }
        case ctl_kind::label: {
            auto* l = new QLabel(qs(t.text), this);
            l->setTextFormat(Qt::PlainText);
            w = l;
            break;
        }
        case ctl_kind::default_button: {
            auto* b = new QPushButton(qs(t.text), this);
            b->setDefault(true);
            connect(b, &QPushButton::clicked, this, &QDialog::accept);
            w = b;
            break;
        }
        default:
            break;
        }
        if (w) w->setGeometry(u.rect(t.x, t.y, t.w, t.h));
    }
}

} // namespace ferrovane::app
