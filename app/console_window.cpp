#include "app/console_window.hpp"

#include "app/app_icon.hpp"
#include "app/console_controls.hpp"
#include "app/module_window.hpp"
#include "app/monitor_window.hpp"
#include "app/programmer_window.hpp"
#include "app/send_line.hpp"
#include "app/state_window.hpp"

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
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>

namespace ferrovane::app {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string str(const QString& s) {
    return s.toUtf8().toStdString();
}

// A template's caption and icon on a window.
void apply_caption(QDialog& w, const dialog_template& t) {
    w.setWindowTitle(qs(t.caption));
    w.setWindowIcon(app_icon());
}

// Lays out a template's window at the template's size, which it keeps.
void apply_template(QDialog& w, const dialog_template& t, const dialog_units& u) {
    apply_caption(w, t);
    w.setFixedSize(u.x(t.w), u.y(t.h));
}

} // namespace

console_window::console_window(window_options options)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                           Qt::WindowCloseButtonHint),
      units_(template_font(main_dialog)), warn_(std::move(options.warn)),
      dlg_(*this, std::move(options.settings), std::move(options.resolve)) {
    setFont(template_font(main_dialog));
    apply_caption(*this, main_dialog);
    // The template's controls stand on a canvas of at least the template's size; a larger
    // window gives the extra room to the monitor box, a smaller one (a small or scaled
    // screen) scrolls the canvas. The outcome line stands below it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus); // the focus starts on the connect button, as ever
    scroll_->setWidgetResizable(true);
    canvas_ = new QWidget;
    canvas_->setMinimumSize(units_.x(main_dialog.w), units_.y(main_dialog.h));
    canvas_->installEventFilter(this);
    scroll_->setWidget(canvas_);
    layout->addWidget(scroll_, 1);
    status_ = new QLabel(this);
    status_->setObjectName("statusLine");
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setIndent(units_.x(7));
    // A long outcome is cut at the window's edge (its tooltip holds it whole) rather than
    // widening the window.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    status_->setFrameShape(QFrame::StyledPanel);
    status_->setFrameShadow(QFrame::Sunken);
    layout->addWidget(status_);
    build_controls();
    // On a screen too small for the canvas, the field that takes the focus scrolls into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && canvas_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now);
    });
    // The interface kind, beside the port box in the room the template leaves below it, so
    // that the advice after a failed echo can be followed here.
    auto* kind_label = new QLabel(tr("Interface:"), canvas_);
    kind_label->setGeometry(units_.rect(7, 31, 55, 8));
    adapter_box_ = new QComboBox(canvas_);
    adapter_box_->setObjectName("adapterBox");
    adapter_box_->addItems({"auto", "ms100", "locobuffer", "pr3"});
    adapter_box_->setToolTip(tr("The interface on the port: auto finds a known buffered one, "
                                "ms100 echoes every byte, locobuffer and pr3 answer a whole "
                                "message. Used from the next connection on, and saved with "
                                "the port."));
    QRect kind_rect = units_.rect(7, 41, 55, 14);
    kind_rect.setHeight(std::min(kind_rect.height(), adapter_box_->sizeHint().height()));
    adapter_box_->setGeometry(kind_rect);
    kind_label->setBuddy(adapter_box_);
    // After the port box in the tab order.
    QWidget::setTabOrder(item(IDC_PORT), adapter_box_);
    connect(adapter_box_, &QComboBox::textActivated, this,
            [this](const QString& kind) { dlg_.on_adapter_choice(str(kind)); });
    resize(units_.x(main_dialog.w), units_.y(main_dialog.h) + status_->sizeHint().height());
    // The keys a desktop program answers to: Ctrl+Q closes (as the close box does), F1 the
    // About box.
    auto* quit = new QShortcut(QKeySequence::Quit, this);
    connect(quit, &QShortcut::activated, this, [this] { close(); });
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, [this] { show_about(); });
    auto* monitor_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
    connect(monitor_key, &QShortcut::activated, this, [this] { show_bus_monitor(); });
    timer_.setInterval(monitor_interval_ms);
    connect(&timer_, &QTimer::timeout, this, [this] {
        dlg_.on_timer();
        if (kept_) kept_->poll();
    });
    dlg_.on_init_dialog(options.ports, options.preselect, options.link);
    // Bounded as the window will be; the driver feeds it only while connected.
    kept_.emplace(dlg_.m_hub.driver(), static_cast<std::size_t>(dlg_.monitor_limit()));
    if (options.find_servers) {
        servers_ = std::async(std::launch::async, std::move(options.find_servers));
        servers_due_.setInterval(100);
        connect(&servers_due_, &QTimer::timeout, this, [this] {
            if (servers_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            servers_due_.stop();
            add_port_choices(servers_.get());
        });
        servers_due_.start();
    }
}

void console_window::add_port_choices(const std::vector<std::string>& more) {
    // After the list, leaving the selection and any typed name as they are.
    auto* c = qobject_cast<QComboBox*>(item(IDC_PORT));
    for (const std::string& p : more)
        if (c->findText(qs(p)) < 0) c->addItem(qs(p));
}

console_window::~console_window() {
    timer_.stop();
    // Its send line sends on the dialog's driver and keeps its lines in the dialog's
    // settings: it goes first.
    bus_monitor_.reset();
}

void console_window::show_bus_monitor() {
    if (!bus_monitor_) {
        // The window goes on from what was kept, with the same feed: no row twice or lost.
        kept_->poll();
        bus_monitor_ = std::make_unique<monitor_window>(dlg_.m_hub.driver(), std::move(*kept_));
        kept_.reset();
        bus_monitor_->sender_line()->keep_history(dlg_.m_profile);
    }
    bus_monitor_->show();
    bus_monitor_->raise();
    bus_monitor_->activateWindow();
}

void console_window::show_state_window() {
    if (!state_window_) state_window_ = std::make_unique<state_window>(dlg_.m_hub);
    state_window_->show();
    state_window_->raise();
    state_window_->activateWindow();
}

void console_window::show_programmer() {
    if (!programmer_window_) programmer_window_ = std::make_unique<programmer_window>(dlg_.m_hub);
    programmer_window_->show();
    programmer_window_->raise();
    programmer_window_->activateWindow();
}

void console_window::show_modules() {
    if (!module_window_) module_window_ = std::make_unique<module_window>(dlg_.m_hub);
    module_window_->show();
    module_window_->raise();
    module_window_->activateWindow();
}

void console_window::build_controls() {
    using k = ctl_kind;
    for (const ctl_template& t : main_dialog.controls) {
        QWidget* w = nullptr;
        const QString text = qs(t.text);
        switch (t.kind) {
        case k::push_button:
        case k::default_button: {
            auto* b = new dialog_button(text, canvas_);
            // No default button: Enter presses the focused button and nothing else.
            b->setAutoDefault(false);
            const int id = t.id;
            connect(b, &QPushButton::clicked, this, [this, id] { clicked(id); });
            w = b;
            break;
        }
        case k::combo_list: {
            auto* c = new port_box(canvas_);
            // Enter in the box connects (or closes) with the port typed or chosen.
            c->on_enter = [this] { clicked(IDC_CONNECT); };
            w = c;
            break;
        }
        case k::edit:
            w = new QLineEdit(text, canvas_);
            break;
        case k::monitor_edit: {
            auto* e = new QPlainTextEdit(canvas_);
            e->setLineWrapMode(QPlainTextEdit::NoWrap);
            // The history is the bus's: typing would put text into it that no node sent. It
            // is still selected and copied with the mouse and the keyboard.
            e->setReadOnly(true);
            e->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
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
            auto* l = new QLabel(text, canvas_);
            l->setTextFormat(Qt::PlainText);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case k::group_box:
            w = new group_frame(text, canvas_);
            break;
        case k::radio_first:
        case k::radio:
            w = new group_radio(text, canvas_);
            break;
        case k::check_box:
            w = new QCheckBox(text, canvas_);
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
        if (!t.tab_stop && t.kind != k::radio_first && t.kind != k::radio)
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

bool console_window::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas_ && event->type() == QEvent::Resize) place_monitor();
    return QDialog::eventFilter(watched, event);
}

void console_window::place_monitor() {
    QWidget* m = item(IDC_MONITOR);
    if (!m) return;
    for (std::size_t i = 0; i < main_dialog.controls.size(); ++i) {
        const ctl_template& t = main_dialog.controls[i];
        if (t.id != IDC_MONITOR) continue;
        QRect r = units_.rect(t.x, t.y, t.w, t.h);
        r.setRight(r.right() + canvas_->width() - units_.x(main_dialog.w));
        r.setBottom(r.bottom() + canvas_->height() - units_.y(main_dialog.h));
        m->setGeometry(r);
    }
}

void console_window::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (std::exchange(fitted_, true)) return;
    // Within the screen it opens on, its frame included; the canvas scrolls if need be.
    const QScreen* s = screen();
    if (!s) return;
    const QRect room = s->availableGeometry();
    const QSize frame = frameGeometry().size() - size();
    const QSize most(room.width() - frame.width(), room.height() - frame.height());
    if (width() > most.width() || height() > most.height())
        resize(std::min(width(), most.width()), std::min(height(), most.height()));
    if (!room.contains(frameGeometry())) move(room.topLeft());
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
    QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok, this);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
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

void console_window::prepend_monitor(const std::string& text, std::span<const int> entry_lines) {
    QPlainTextEdit* m = monitor();
    QScrollBar* bar = m->verticalScrollBar();
    const int old_value = bar->value();
    const int old_blocks = m->document()->blockCount();
    QTextCursor at(m->document());
    at.movePosition(QTextCursor::Start);
    at.insertText(qs(text));
    // At the top the newest entries show; further down, what the user reads stays put.
    if (old_value > 0) bar->setValue(old_value + m->document()->blockCount() - old_blocks);
    if (entry_lines.empty()) {
        const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        entry_lines_.push_front(std::max(lines, 1));
    } else {
        entry_lines_.insert(entry_lines_.begin(), entry_lines.begin(), entry_lines.end());
    }
    // The oldest entries beyond the bound go whole, so that a long session stays in bounded
    // memory and no entry is left cut in half. Lines the box holds that no entry accounts
    // for (a text set as a whole) count as one-line entries, the oldest.
    QTextDocument* doc = m->document();
    const int total = doc->blockCount() - 1; // the last line break leaves an empty block
    if (total <= monitor_limit_) return;
    int excess = total - monitor_limit_;
    const int tracked = std::accumulate(entry_lines_.begin(), entry_lines_.end(), 0);
    int drop = std::min(std::max(total - tracked, 0), excess);
    excess -= drop;
    while (excess > 0 && entry_lines_.size() > 1) {
        drop += entry_lines_.back();
        excess -= entry_lines_.back();
        entry_lines_.pop_back();
    }
    if (drop <= 0) return;
    QTextCursor tail(doc);
    tail.setPosition(doc->findBlockByNumber(total - drop).position());
    tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    tail.removeSelectedText();
}

void console_window::set_adapter_choice(const std::string& kind) {
    int at = adapter_box_->findText(qs(kind));
    if (at < 0) {
        adapter_box_->addItem(qs(kind));
        at = adapter_box_->count() - 1;
    }
    adapter_box_->setCurrentIndex(at);
}

void console_window::show_outcome(const std::string& text, bool failure) {
    if (bus_monitor_) bus_monitor_->add_verdict(text, failure);
    status_->setText(qs(text));
    status_->setToolTip(qs(text));
    // A failure in the palette's own alert colour, as links and warnings are drawn.
    QPalette p = palette();
    if (failure) p.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    status_->setPalette(p);
}

void console_window::run_waiting(const std::function<void()>& work) {
    // The wait runs on a thread of its own while this loop repaints the window and lets the
    // monitor timer drain; keys and clicks go, a close request is kept for afterwards.
    QEventLoop loop;
    std::thread waiter([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    qApp->installEventFilter(&input_drop_);
    loop.exec();
    qApp->removeEventFilter(&input_drop_);
    waiter.join();
}

void console_window::set_monitor_limit(int lines) {
    monitor_limit_ = lines;
}

void console_window::clear_monitor() {
    monitor()->clear();
    entry_lines_.clear();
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
    if (bus_monitor_) bus_monitor_->close();
    done(QDialog::Accepted);
    event->accept();
}

void console_window::contextMenuEvent(QContextMenuEvent* event) {
    // Linux window managers offer no system menu a program can extend; the dialog's own
    // menu carries what that menu would.
    QMenu menu(this);
    menu.addAction(tr("&Close"), QKeySequence(Qt::ALT | Qt::Key_F4), this, [this] { close(); });
    // The windows beyond the dialog come before the separator that the About entry follows.
    menu.addAction(tr("Bus &monitor..."), QKeySequence(Qt::CTRL | Qt::Key_M), this,
                   [this] { show_bus_monitor(); });
    menu.addAction(tr("Bus &state..."), this, [this] { show_state_window(); });
    menu.addAction(tr("&Programmer..."), this, [this] { show_programmer(); });
    menu.addAction(tr("&Modules..."), this, [this] { show_modules(); });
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
    menu->addAction(tr("Bus &monitor..."), QKeySequence(Qt::CTRL | Qt::Key_M), this,
                    [this] { show_bus_monitor(); });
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
