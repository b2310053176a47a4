#include "app/send_line.hpp"

#include "app/vrk_profile.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_drv.hpp"
#include "msg/text.hpp"
#include "tools/capture_decoder.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <sstream>

namespace ferrovane::app {

namespace {

namespace con = ferrovane::console;
using steady = std::chrono::steady_clock;

// Where the console's settings file keeps the lines sent: one value, a line each.
constexpr std::string_view history_section = "SEND";
constexpr std::string_view history_key = "HISTORY";
static_assert(send_line::max_line < vrk_profile::max_value, "the newest line always fits");

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The reply's monitor text as send prints it (a module's reply in its full text), a line each.
QString monitor_text(const vrk_loconet_msg& m) {
    std::ostringstream out;
    tools::write_reply_text(out, m);
    QString t = QString::fromLatin1(out.str());
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return t.trimmed();
}

// A line the settings file gives back as written: its escapes would turn a backslash and n
// into a line break.
bool storable(const std::string& line) {
    return line.find('\\') == std::string::npos;
}

} // namespace

send_line::send_line(vrk_loconet_drv& driver, QWidget* parent) : QWidget(parent), driver_(driver) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    auto* label = new QLabel(tr("Sen&d:"), this);
    line_ = new QComboBox(this);
    line_->setObjectName("sendLine");
    line_->setEditable(true);
    line_->setInsertPolicy(QComboBox::NoInsert);
    line_->setCompleter(nullptr); // an inline completion would change what Enter sends
    // The longest message in hex is under 400 characters; room for a comment beside it, and
    // no line so long that the settings file could not keep it.
    line_->lineEdit()->setMaxLength(max_line);
    line_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line_->lineEdit()->setPlaceholderText(tr("B0 05 30   or   read-slot 3   or   loco-adr 9983"));
    line_->setToolTip(
        tr("A message as hex bytes (the checksum is appended when left out) or one of the "
           "commands of ferrovane-mon send with its arguments; Up and Down go through the "
           "lines sent"));
    label->setBuddy(line_);
    line_->installEventFilter(this);
    line_->lineEdit()->installEventFilter(this);
    connect(line_->lineEdit(), &QLineEdit::textEdited, this, [this] { recalled_ = -1; });
    connect(line_->lineEdit(), &QLineEdit::returnPressed, this, [this] { send(); });
    bar->addWidget(label);
    bar->addWidget(line_, 1);

    auto* times = new QLabel(tr("T&imes:"), this);
    repeat_ = new QSpinBox(this);
    repeat_->setRange(1, max_repeats);
    repeat_->setToolTip(tr("How many times to send it"));
    times->setBuddy(repeat_);
    auto* every = new QLabel(tr("&every"), this);
    interval_ = new QSpinBox(this);
    interval_->setRange(0, max_interval_ms);
    interval_->setSuffix(tr(" ms"));
    interval_->setToolTip(tr("From the start of one send to the start of the next; a send that "
                             "takes longer is followed at once"));
    every->setBuddy(interval_);
    bar->addWidget(times);
    bar->addWidget(repeat_);
    bar->addWidget(every);
    bar->addWidget(interval_);

    send_ = new QPushButton(tr("&Send"), this);
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
    // The window's other mnemonics take every letter of Stop; Esc in the line stops too.
    stop_ = new QPushButton(tr("Stop"), this);
    stop_->setToolTip(tr("End the run of repeats (Esc in the line)"));
    stop_->setEnabled(false);
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
    bar->addWidget(send_);
    bar->addWidget(stop_);
    rows->addLayout(bar);

    verdict_ = new QLabel(this);
    verdict_->setObjectName("sendVerdict");
    verdict_->setTextFormat(Qt::PlainText);
    verdict_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    verdict_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    reply_ = new QLabel(this);
    reply_->setObjectName("sendReply");
    reply_->setTextFormat(Qt::PlainText);
    // Monitor texts indent their continuation lines with spaces, as the table shows them.
    reply_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    reply_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reply_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows->addWidget(verdict_);
    rows->addWidget(reply_);
}

send_line::~send_line() {
    // The window may go while a send waits for a reply that will never come: cut the wait
    // short rather than hold the window's end up for the whole time-out. The nudge is given
    // again until the thread is out, since a send that starts just then clears it.
    worker_.request_stop();
    while (!over_) {
        ctx_.send_event.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finish_thread();
}

void send_line::keep_history(vrk_profile& profile) {
    profile_ = &profile;
    const std::string kept = profile.get_string(history_section, history_key, "");
    std::deque<std::string> lines;
    for (std::size_t at = 0; at <= kept.size();) {
        const std::size_t end = std::min(kept.find('\n', at), kept.size());
        const std::string one(msg::trim(std::string_view(kept).substr(at, end - at)));
        if (!one.empty() && lines.size() < history_limit &&
            std::find(lines.begin(), lines.end(), one) == lines.end())
            lines.push_back(one);
        at = end + 1;
    }
    // Lines sent in this window before come first.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        std::erase(lines, *it);
        lines.push_front(*it);
    }
    history_ = std::move(lines);
    while (history_.size() > history_limit)
        history_.pop_back();
    remember({});
}

bool send_line::running() const {
    return attached_;
}

void send_line::refused(const QString& why) {
    verdict_->setText(why);
    verdict_->setToolTip({});
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    verdict_->setPalette(p);
    reply_->clear();
}

bool send_line::send() {
    if (running()) return false;
    const std::string text = line_->currentText().toStdString();
    std::optional<tools::send_step> step;
    if (auto bad = tools::read_send_line(text, step)) {
        refused(qs(*bad));
        return false;
    }
    if (!step) {
        refused(tr("Type a message in hex (B0 05 30) or a command (read-slot 3)."));
        return false;
    }
    if (step->what == tools::send_step::kind::wait) {
        refused(tr("wait belongs in scripts (ferrovane-mon send --script); here the interval "
                   "spaces the sends."));
        return false;
    }
    if (!driver_.is_open()) {
        refused(tr("Not connected: connect the console to send."));
        return false;
    }
    finish_thread();
    label_ = step->label;
    total_ = repeat_->value();
    done_ = 0;
    stopped_ = 0;
    stop_asked_ = false;
    any_failure_ = false;
    last_error_.clear();
    counts_.clear();
    remember(std::string(msg::trim(text)));
    reply_->clear();
    driver_.attach_ctx(ctx_);
    attached_ = true;
    over_ = false;
    send_->setEnabled(false);
    stop_->setEnabled(true);
    show_run();
    worker_ = std::jthread([this, s = std::move(*step), n = total_,
                            gap = std::chrono::milliseconds(interval_->value())](
                               std::stop_token stop) { run(stop, s, n, gap); });
    return true;
}

void send_line::stop() {
    if (!running() || stop_asked_) return;
    stop_asked_ = true;
    worker_.request_stop();
    stop_->setEnabled(false);
    show_run();
}

void send_line::hideEvent(QHideEvent* event) {
    // Closed with its window: a run the user no longer sees ends. A minimised window hides
    // by the window system's word, and goes on.
    if (!event->spontaneous()) stop();
    QWidget::hideEvent(event);
}

// ---- The sending thread ----------------------------------------------------------------------

void send_line::run(std::stop_token stop, tools::send_step step, int repeats,
                    std::chrono::milliseconds interval) {
    auto next = steady::now();
    for (int n = 0; n < repeats; ++n) {
        if (n > 0) {
            std::unique_lock hold(wake_lock_);
            wake_.wait_until(hold, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) break;
        next = steady::now() + interval;
        result r = send_once(step, stop);
        const bool failed = r.port_failed;
        QMetaObject::invokeMethod(
            this, [this, r = std::move(r)]() mutable { take(std::move(r)); }, Qt::QueuedConnection);
        if (failed) break;
    }
    over_ = true;
    QMetaObject::invokeMethod(
        this, [this] { end_run(); }, Qt::QueuedConnection);
}

send_line::result send_line::send_once(const tools::send_step& step, std::stop_token stop) {
    vrk_loconet_msg cmd =
        step.what == tools::send_step::kind::message ? step.msg : con::build(step.cmd, step.values);
    std::optional<vrk_loconet_msg> reply;
    result r;
    {
        // A stop ends the wait for the reply at once; what the send then returns says
        // nothing about the bus, and is not counted.
        std::atomic<bool> nudged{false};
        std::stop_callback nudge(stop, [this, &nudged] {
            nudged = true;
            ctx_.send_event.set();
        });
        try {
            reply = step.what == tools::send_step::kind::message ? con::send_raw(ctx_, cmd, true)
                                                                 : con::send(ctx_, cmd);
        } catch (const vrk_exception& e) {
            if (nudged) return r;
            r.verdict = tools::incomplete_verdict(e);
            r.failure = true;
            r.error = e.text();
            if (const auto cause = driver_.io_failure()) {
                r.error = std::string(cause->text()) + "\n" + r.error;
                r.port_failed = true;
            }
            return r;
        }
        if (nudged) return r;
    }
    const con::answer a = step.what == tools::send_step::kind::message
                              ? con::judge(cmd, reply)
                              : con::judge(step.cmd, reply);
    r.verdict = std::string(con::verdict_name(a.what));
    if (a.what == con::verdict::value_read) r.verdict += " " + std::to_string(a.value);
    r.failure = !a.ok();
    r.reply = std::move(reply);
    return r;
}

// ---- Back in the window ------------------------------------------------------------------

void send_line::take(result r) {
    if (r.verdict.empty()) {
        ++stopped_;
        show_run();
        return;
    }
    ++done_;
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const auto& c) { return c.first == r.verdict; });
    if (it == counts_.end())
        counts_.emplace_back(r.verdict, 1);
    else
        ++it->second;
    if (!r.error.empty()) last_error_ = r.error;
    any_failure_ |= r.failure;
    reply_->setText(r.reply ? monitor_text(*r.reply) : QString());
    if (total_ == 1) Q_EMIT sent(qs(label_ + ": " + r.verdict), r.failure);
    // A port closed meanwhile would give each send left the whole time-out.
    if (!driver_.is_open() && !stop_asked_) {
        stop();
        last_error_ = "the port was closed";
    }
    show_run();
}

void send_line::end_run() {
    finish_thread();
    send_->setEnabled(true);
    stop_->setEnabled(false);
    show_run();
    // A run of repeats is told once, as its counts: thousands of lines would push every
    // other outcome out of the window's list.
    if (total_ > 1) Q_EMIT sent(verdict_->text(), any_failure_);
    Q_EMIT finished();
}

// Joins a thread that has ended (or will at once) and lets go of its context.
void send_line::finish_thread() {
    if (worker_.joinable()) worker_.join();
    if (attached_) {
        driver_.detach_ctx(ctx_);
        attached_ = false;
    }
}

void send_line::show_run() {
    std::string text = label_ + ":";
    const bool counted = total_ > 1 || stop_asked_;
    if (counted) {
        if (stop_asked_ && !running())
            text += " stopped after " + std::to_string(done_) + " of " + std::to_string(total_);
        else
            text += " " + std::to_string(done_) + " of " + std::to_string(total_);
        if (!counts_.empty()) text += ":";
    } else if (counts_.empty()) {
        text += running() ? " sending..." : " stopped";
    }
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        const auto& [verdict, n] = counts_[i];
        text += i ? ", " : " ";
        if (counted) text += std::to_string(n) + " ";
        text += verdict;
    }
    if (stopped_) text += "; the send in flight was not waited for";
    verdict_->setText(qs(text));
    verdict_->setToolTip(qs(last_error_));
    QPalette p = palette();
    if (any_failure_) p.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    verdict_->setPalette(p);
}

// ---- History -------------------------------------------------------------------------------

bool send_line::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == line_ || watched == line_->lineEdit()) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            recall(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
        if (key == Qt::Key_Escape && running()) {
            stop();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Up goes to older lines, Down back to newer ones and at last to the line as typed.
void send_line::recall(int step) {
    const int to = recalled_ + step;
    if (to < -1 || to >= static_cast<int>(history_.size())) return;
    if (recalled_ == -1) draft_ = line_->currentText().toStdString();
    recalled_ = to;
    line_->setEditText(qs(to == -1 ? draft_ : history_[static_cast<std::size_t>(to)]));
}

// Puts a line sent at the top (once), and keeps the history where the console keeps its
// settings; an empty line only refreshes the drop-down.
void send_line::remember(const std::string& sent_line) {
    if (!sent_line.empty()) {
        std::erase(history_, sent_line);
        history_.push_front(sent_line);
        while (history_.size() > history_limit)
            history_.pop_back();
    }
    recalled_ = -1;
    const QString typed = line_->currentText();
    line_->clear();
    for (const std::string& h : history_)
        line_->addItem(qs(h));
    line_->setCurrentIndex(-1);
    line_->setEditText(typed);
    if (!profile_ || sent_line.empty()) return;
    std::string kept;
    std::size_t stored = 0; // as the file holds it: each line break takes two characters
    for (const std::string& h : history_) {
        if (!storable(h)) continue;
        // The oldest lines give way where the file would cut the value short (a line alone
        // always fits: max_line).
        const std::size_t more = h.size() + (kept.empty() ? 0 : 2);
        if (stored + more > vrk_profile::max_value) break;
        stored += more;
        kept += (kept.empty() ? "" : "\n") + h;
    }
    if (!profile_->put_string(history_section, history_key, kept) && !unsaved_said_) {
        unsaved_said_ = true;
        last_error_ = profile_->path().string() + " cannot be written: the lines sent are not kept";
        verdict_->setToolTip(qs(last_error_));
    }
}

} // namespace ferrovane::app
