#include "app/module_window.hpp"

#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "msg/lncv.hpp"
#include "msg/sv2.hpp"
#include "tools/module_jobs.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <set>
#include <span>

namespace ferrovane::app {

namespace lncv = msg::lncv;
namespace sv2 = msg::sv2;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using namespace std::chrono_literals;

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const QColor failure_color(0xB0, 0x00, 0x20);

// How long a discover gathers answers: the tools' defaults.
constexpr auto lncv_discover_wait = 1000ms;
constexpr auto sv_discover_wait = 2000ms;
constexpr std::size_t most_in_a_list = 1000;
constexpr int lncv_tab = 0, sv_tab = 1;

std::string module_name(u16 article, u16 address) {
    return std::to_string(article) + "/" + std::to_string(address);
}

} // namespace

// The job's side on the worker: requests through the window's context, and lines posted to
// the window as they are made.
class module_job {
public:
    module_job(module_window& w, std::stop_token stop) : w_(w), stop_(std::move(stop)) {}

    void say(const std::string& line, bool ok) {
        post([&w = w_, text = qs(line), ok] { w.add_line(text, ok); });
    }
    void found(const std::string& text, int tab, u16 first, u16 second = 0) {
        post([&w = w_, t = qs(text), tab, first, second] { w.add_found(t, tab, first, second); });
    }
    void post(std::function<void()> f) {
        QMetaObject::invokeMethod(&w_, std::move(f), Qt::QueuedConnection);
    }
    // A write gave the module (the device) this address: the window's field follows it.
    void module_moved(u16 address) {
        post([&w = w_, address] { w.module_->setText(QString::number(address)); });
    }
    void device_moved(u16 address) {
        post([&w = w_, address] { w.device_->setText(QString::number(address)); });
    }

    // What this job's SV requests learnt of the devices; where they shared an address, the
    // window says what to do about it once the job has ended.
    tools::sv_state sv;

    bool port_gone() const { return w_.hub_.driver().io_failure().has_value(); }
    // Nothing more is sent once a stop was asked for or the port failed.
    bool ended() const { return stop_.stop_requested() || port_gone(); }

    // The jobs' lines come into the log, a failed one and one not tried marked; the counts
    // of what was left are for the tools, the log shows each line.
    tools::job_link& link() { return link_; }

private:
    module_window& w_;
    std::stop_token stop_;
    tools::job_link link_{w_.job_.ctx(),
                          [this](const std::string& text, tools::line kind) {
                              if (kind != tools::line::tally) say(text, kind == tools::line::ok);
                          },
                          [this] { return ended(); }, [this] { return port_gone(); },
                          [this](std::chrono::milliseconds wait) {
                              const auto until = std::chrono::steady_clock::now() + wait;
                              while (std::chrono::steady_clock::now() < until && !ended())
                                  std::this_thread::sleep_for(10ms);
                          }};
};

namespace {

// How the window names its own ways of going on: Change address works by address alone.
const tools::sv_wording sv_words{
    " (address shared: give each its own with ferrovane-mon sv set-address)",
    [](u16 device) { return "Reconfigure device " + std::to_string(device); }};

bool good(tools::job_outcome o) {
    return o == tools::job_outcome::good;
}

// "0,2-5 15" as numbers in 0..65535, in the order given.
std::optional<std::vector<u16>> number_list(const QString& text, QString& error) {
    std::vector<u16> out;
    QString spaced = text;
    spaced.replace(QLatin1Char(','), QLatin1Char(' '));
    const QStringList words = spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        error = QStringLiteral("is empty");
        return std::nullopt;
    }
    for (const QString& w : words) {
        const qsizetype dash = w.indexOf(QLatin1Char('-'), 1);
        bool ok1 = false, ok2 = true;
        const uint first = (dash < 0 ? w : w.left(dash)).toUInt(&ok1);
        const uint last = dash < 0 ? first : w.mid(dash + 1).toUInt(&ok2);
        if (!ok1 || !ok2 || first > 0xFFFF || last > 0xFFFF || last < first) {
            error =
                QStringLiteral("'%1' is not a number or a range such as 2-5 in 0 to 65535").arg(w);
            return std::nullopt;
        }
        if (out.size() + (last - first + 1) > most_in_a_list) {
            error = QStringLiteral("holds more than %1 numbers").arg(most_in_a_list);
            return std::nullopt;
        }
        for (uint n = first; n <= last; ++n)
            out.push_back(static_cast<u16>(n));
    }
    return out;
}

} // namespace

module_window::module_window(vrk_loconet_hub& hub, QWidget* parent)
    : QWidget(parent, Qt::Window), hub_(hub), job_(hub, [this] { show_buttons(); }) {
    setWindowTitle(tr("Modules"));
    setObjectName(QStringLiteral("module_window"));
    auto* top = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);

    const auto button = [this](QWidget* in, const QString& text, auto action) {
        auto* b = new QPushButton(text, in);
        connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        job_buttons_.push_back(b);
        return b;
    };
    const auto field = [](QWidget* in, const char* text, const QString& tip) {
        auto* f = new QLineEdit(QString::fromLatin1(text), in);
        f->setToolTip(tip);
        return f;
    };

    // LNCV modules.
    auto* lncv_page = new QWidget(tabs_);
    auto* lncv_form = new QFormLayout(lncv_page);
    auto* article_row = new QHBoxLayout;
    article_ = field(lncv_page, "6312", tr("The module's article number, 0 to 65534"));
    all_articles_ = new QCheckBox(tr("All a&rticles"), lncv_page);
    all_articles_->setToolTip(tr("Discover asks the modules of every article"));
    article_row->addWidget(article_, 1);
    article_row->addWidget(all_articles_);
    auto* article_label = new QLabel(tr("&Article:"), lncv_page);
    article_label->setBuddy(article_);
    lncv_form->addRow(article_label, article_row);
    module_ = field(lncv_page, "1", tr("The module address (its LNCV 0), 0 to 65534"));
    lncv_form->addRow(tr("Module a&ddress:"), module_);
    lncv_ = field(lncv_page, "0", tr("Read: LNCVs such as 0,2-5; Write: one LNCV, 0 to 65535"));
    lncv_form->addRow(tr("&LNCVs:"), lncv_);
    lncv_value_ = field(lncv_page, "0",
                        tr("The value Write writes, 0 to 65535; written to LNCV 0 it is the "
                           "module's new address"));
    lncv_form->addRow(tr("Val&ue:"), lncv_value_);
    keep_session_ = new QCheckBox(tr("&Keep the session open after Read and Write"), lncv_page);
    keep_session_->setToolTip(tr("Leaves the module in programming mode for what follows; End "
                                 "session closes it"));
    lncv_form->addRow(keep_session_);
    auto* lncv_bar = new QHBoxLayout;
    lncv_bar->addWidget(button(lncv_page, tr("D&iscover"), &module_window::lncv_discover));
    lncv_bar->addWidget(button(lncv_page, tr("Start &session"), &module_window::lncv_start));
    lncv_bar->addWidget(button(lncv_page, tr("E&nd session"), &module_window::lncv_end));
    lncv_bar->addWidget(button(lncv_page, tr("R&ead"), &module_window::lncv_read));
    lncv_bar->addWidget(button(lncv_page, tr("&Write"), &module_window::lncv_write));
    lncv_form->addRow(lncv_bar);
    tabs_->addTab(lncv_page, tr("LNC&V"));

    // SV format 2 devices.
    auto* sv_page = new QWidget(tabs_);
    auto* sv_form = new QFormLayout(sv_page);
    device_ = field(sv_page, "1", tr("The device's address, 0 to 65535"));
    sv_form->addRow(tr("&Device address:"), device_);
    sv_ = field(sv_page, "1-6", tr("Read: SVs such as 1-6,7; Write: one SV, 0 to 65535"));
    sv_form->addRow(tr("&SVs:"), sv_);
    sv_value_ = field(sv_page, "0", tr("The value Write writes, 0 to 255"));
    sv_form->addRow(tr("Val&ue:"), sv_value_);
    new_address_ = field(sv_page, "", tr("Change address: the device's new address, 1 to 65535"));
    sv_form->addRow(tr("&New address:"), new_address_);
    auto* sv_bar = new QHBoxLayout;
    sv_bar->addWidget(button(sv_page, tr("D&iscover"), &module_window::sv_discover));
    sv_bar->addWidget(button(sv_page, tr("Identi&fy"), &module_window::sv_identify));
    sv_bar->addWidget(button(sv_page, tr("R&ead"), &module_window::sv_read));
    sv_bar->addWidget(button(sv_page, tr("&Write"), &module_window::sv_write));
    sv_bar->addWidget(button(sv_page, tr("&Change address"), &module_window::sv_set_address));
    sv_bar->addWidget(button(sv_page, tr("Reconfi&gure"), &module_window::sv_reconfigure));
    sv_form->addRow(sv_bar);
    tabs_->addTab(sv_page, tr("SV&2"));
    top->addWidget(tabs_);

    auto* bar = new QHBoxLayout;
    verify_ = new QCheckBox(tr("Verif&y writes"), this);
    verify_->setToolTip(tr("Reads each value written back and compares: the module's answer to "
                           "a write says it took it, not what it kept"));
    stop_ = new QPushButton(tr("S&top"), this);
    stop_->setToolTip(tr("Ends the job after the request in hand"));
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
    bar->addWidget(verify_);
    bar->addStretch(1);
    bar->addWidget(stop_);
    top->addLayout(bar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    found_ = new QListWidget(split);
    found_->setToolTip(tr("What Discover found; choose one to fill in its fields"));
    log_ = new QPlainTextEdit(split);
    log_->setObjectName(QStringLiteral("moduleLog"));
    log_->setReadOnly(true);
    log_->setUndoRedoEnabled(false);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    log_->setMaximumBlockCount(10'000); // a long session stays in bounded memory
    split->addWidget(found_);
    split->addWidget(log_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    top->addWidget(split, 1);
    connect(found_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (!item) return;
        const int tab = item->data(Qt::UserRole).toInt();
        const int first = item->data(Qt::UserRole + 1).toInt();
        if (tab == lncv_tab) {
            article_->setText(QString::number(first));
            module_->setText(item->data(Qt::UserRole + 2).toString());
        } else {
            device_->setText(QString::number(first));
        }
        tabs_->setCurrentIndex(tab);
    });

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setWordWrap(true);
    top->addWidget(status_);

    show_buttons();
    resize(720, 520);
}

module_window::~module_window() {
    // A request waiting for its module ends with its answer or its time-out; nothing after.
    job_.end();
}

void module_window::closeEvent(QCloseEvent* event) {
    // Closed, it finishes the request in hand, but sends none after it.
    stop();
    QWidget::closeEvent(event);
}

void module_window::stop() {
    if (!busy()) return;
    job_.request_stop();
    show_status(tr("Stopping after the request in hand..."), false);
    show_buttons();
}

// ---- Input -----------------------------------------------------------------------------------

std::optional<unsigned> module_window::take_number(QLineEdit* field, const QString& name,
                                                   unsigned lo, unsigned hi, const QString& note,
                                                   std::optional<QString> part) {
    bool ok = false;
    const QString text = part ? part->trimmed() : field->text().trimmed();
    // Decimal, or hexadecimal after 0x; a leading 0 is no octal here.
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const unsigned v = (hex ? text.mid(2) : text).toUInt(&ok, hex ? 16 : 10);
    if (ok && v >= lo && v <= hi) return v;
    QString why = tr("%1 must be a number from %2 to %3").arg(name).arg(lo).arg(hi);
    if (!note.isEmpty()) why += QStringLiteral(" (") + note + QStringLiteral(")");
    show_status(why + tr(", not '%1'; nothing was sent.").arg(text), true);
    field->setFocus();
    field->selectAll();
    return std::nullopt;
}

std::optional<std::vector<u16>> module_window::take_list(QLineEdit* field, const QString& name) {
    QString error;
    auto list = number_list(field->text(), error);
    if (!list) {
        show_status(tr("%1 %2; nothing was sent.").arg(name, error), true);
        field->setFocus();
        field->selectAll();
    }
    return list;
}

std::optional<module_window::lncv_target> module_window::take_module() {
    const auto article = take_number(article_, tr("The article"), 0, lncv::every - 1);
    if (!article) return std::nullopt;
    const auto address = take_number(module_, tr("The module address"), 0, lncv::every - 1);
    if (!address) return std::nullopt;
    return lncv_target{static_cast<u16>(*article), static_cast<u16>(*address)};
}

std::optional<u16> module_window::take_device() {
    const auto d = take_number(device_, tr("The device address"), 0, 0xFFFF);
    if (!d) return std::nullopt;
    return static_cast<u16>(*d);
}

bool module_window::can_start() {
    if (busy()) {
        show_status(tr("A job is running: wait for it, or Stop it."), true);
        return false;
    }
    if (!hub_.connected()) {
        show_status(tr("Not connected: connect the console to the bus first; nothing was sent."),
                    true);
        return false;
    }
    return true;
}

// ---- The buttons ---------------------------------------------------------------------------

bool module_window::lncv_discover() {
    if (!can_start()) return false;
    u16 article = lncv::every;
    if (!all_articles_->isChecked()) {
        const auto a = take_number(article_, tr("The article"), 0, lncv::every - 1);
        if (!a) return false;
        article = static_cast<u16>(*a);
    }
    const QString title = article == lncv::every
                              ? tr("Discover LNCV modules of every article")
                              : tr("Discover LNCV modules of article %1").arg(article);
    return start(title, [article](module_job& j) {
        return good(tools::lncv_discover(j.link(), article, lncv_discover_wait, [&j](u16 a, u16 m) {
            j.found("LNCV module " + module_name(a, m), lncv_tab, a, m);
        }));
    });
}

bool module_window::lncv_start() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    return start(tr("Start a session with module %1/%2").arg(m->article).arg(m->address),
                 [m = *m](module_job& j) {
                     return good(tools::lncv_session(j.link(), m.article, m.address, true));
                 });
}

bool module_window::lncv_end() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    return start(tr("End the session with module %1/%2").arg(m->article).arg(m->address),
                 [m = *m](module_job& j) {
                     return good(tools::lncv_session(j.link(), m.article, m.address, false));
                 });
}

bool module_window::lncv_read() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    const auto list = take_list(lncv_, tr("The LNCV list"));
    if (!list) return false;
    tools::lncv_request p{m->article, m->address, false, false, keep_session_->isChecked(), {}};
    for (u16 n : *list)
        p.lncvs.emplace_back(n, 0);
    return start(tr("Read LNCVs %1 of module %2/%3")
                     .arg(lncv_->text().trimmed())
                     .arg(m->article)
                     .arg(m->address),
                 [p](module_job& j) {
                     return good(
                         tools::lncv_program(j.link(), p, [&j](u16 a) { j.module_moved(a); }));
                 });
}

bool module_window::lncv_write() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    const auto n = take_number(lncv_, tr("Write's LNCV"), 0, 0xFFFF, tr("one LNCV"));
    if (!n) return false;
    // All ones in LNCV 0 would name every module, not give this one an address.
    const auto value =
        *n == 0 ? take_number(lncv_value_, tr("LNCV 0, the module address,"), 0, lncv::every - 1)
                : take_number(lncv_value_, tr("The value"), 0, 0xFFFF);
    if (!value) return false;
    tools::lncv_request p{m->article,
                          m->address,
                          true,
                          verify_->isChecked(),
                          keep_session_->isChecked(),
                          {{static_cast<u16>(*n), static_cast<u16>(*value)}}};
    return start(tr("Write LNCV %1 = %2 of module %3/%4")
                     .arg(*n)
                     .arg(*value)
                     .arg(m->article)
                     .arg(m->address),
                 [p](module_job& j) {
                     return good(
                         tools::lncv_program(j.link(), p, [&j](u16 a) { j.module_moved(a); }));
                 });
}

bool module_window::sv_discover() {
    if (!can_start()) return false;
    return start(tr("Discover SV2 devices"), [](module_job& j) {
        return good(tools::sv_discover(
            j.link(), j.sv, sv_discover_wait, sv_words, [&j](const sv2::message& d) {
                j.found("SV2 device " + std::to_string(d.dst) + " (product " +
                            std::to_string(d.who().product) + ", serial " +
                            std::to_string(d.who().serial) + ")",
                        sv_tab, d.dst);
            }));
    });
}

bool module_window::sv_identify() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    return start(tr("Identify device %1").arg(*d),
                 [d = *d](module_job& j) { return good(tools::sv_identify(j.link(), j.sv, d)); });
}

bool module_window::sv_read() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto list = take_list(sv_, tr("The SV list"));
    if (!list) return false;
    return start(tr("Read SVs %1 of device %2").arg(sv_->text().trimmed()).arg(*d),
                 [d = *d, svs = *list](module_job& j) {
                     return good(tools::sv_read(j.link(), j.sv, d, svs));
                 });
}

bool module_window::sv_write() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto sv = take_number(sv_, tr("Write's SV"), 0, 0xFFFF, tr("one SV"));
    if (!sv) return false;
    // VALUE, or VALUE/MASK for the mask's bits alone.
    const QString text = sv_value_->text().trimmed();
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QString either = tr("alone or as VALUE/MASK");
    const auto value = take_number(sv_value_, tr("The value"), 0, 255, either,
                                   slash < 0 ? text : text.left(slash));
    if (!value) return false;
    std::optional<u8> mask;
    if (slash >= 0) {
        const auto m = take_number(sv_value_, tr("The mask"), 0, 255, either, text.mid(slash + 1));
        if (!m) return false;
        mask = static_cast<u8>(*m);
    }
    const bool verify = verify_->isChecked();
    return start(tr("Write SV %1 = %2 of device %3").arg(*sv).arg(text).arg(*d),
                 [d = *d, sv = static_cast<u16>(*sv), v = static_cast<u8>(*value), mask,
                  verify](module_job& j) {
                     return good(tools::sv_write(j.link(), j.sv, d, {{sv, v, mask}}, verify));
                 });
}

bool module_window::sv_set_address() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto to = take_number(new_address_, tr("The new address"), 1, 0xFFFF,
                                tr("0 is the broadcast address Discover uses"));
    if (!to) return false;
    return start(tr("Change the address of device %1 to %2").arg(*d).arg(*to),
                 [d = *d, to = static_cast<u16>(*to)](module_job& j) {
                     return good(tools::sv_set_address(j.link(), j.sv, d, {}, to, sv_words,
                                                       [&j](u16 a) { j.device_moved(a); }));
                 });
}

bool module_window::sv_reconfigure() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    return start(tr("Reconfigure device %1").arg(*d), [d = *d](module_job& j) {
        return good(tools::sv_reconfigure(j.link(), j.sv, d));
    });
}

// ---- The job -------------------------------------------------------------------------------

bool module_window::start(const QString& title, job j) {
    failures_ = 0;
    last_failure_.clear();
    title_ = title;
    log_->appendHtml(QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b>"));
    show_status(title + QStringLiteral("..."), false);
    job_.start([this, j = std::move(j)](std::stop_token stop) { run(stop, j); });
    show_buttons();
    return true;
}

// On the worker: lines go to the window's thread as they come; the window joins the worker
// once its last word (job_done) has arrived.
void module_window::run(std::stop_token stop, job j) {
    module_job io(*this, stop);
    const bool ok = j(io);
    if (io.sv.shared_at)
        io.say("more than one device is at " + std::to_string(*io.sv.shared_at) +
                   ": give each its own with ferrovane-mon sv PORT set-address "
                   "MFR:DEV:PRODUCT:SERIAL NEW (Discover lists their numbers)",
               false);
    QString why;
    if (const auto gone = hub_.driver().io_failure())
        why = tr("the port is gone: %1").arg(qs(gone->text()).simplified());
    else if (stop.stop_requested())
        why = tr("stopped");
    QMetaObject::invokeMethod(
        this, [this, ok, why] { job_done(ok, why); }, Qt::QueuedConnection);
}

void module_window::add_line(const QString& text, bool ok) {
    if (ok) {
        log_->appendPlainText(text);
    } else {
        log_->appendHtml(QStringLiteral("<span style=\"color:%1\">%2</span>")
                             .arg(failure_color.name(), text.toHtmlEscaped()));
        ++failures_;
        last_failure_ = text;
    }
}

void module_window::add_found(const QString& text, int tab, u16 first, u16 second) {
    for (int i = 0; i < found_->count(); ++i)
        if (found_->item(i)->text() == text) return;
    auto* item = new QListWidgetItem(text, found_);
    item->setData(Qt::UserRole, tab);
    item->setData(Qt::UserRole + 1, static_cast<int>(first));
    item->setData(Qt::UserRole + 2, static_cast<int>(second));
}

void module_window::job_done(bool ok, const QString& why) {
    job_.finish();
    if (job_.disconnected())
        show_status(title_ + tr(": stopped, the console's connection was closed."), true);
    else if (!why.isEmpty())
        show_status(title_ + QStringLiteral(": ") + why + QStringLiteral("."), true);
    else if (!ok) // the line that says why; the log holds the rest
        show_status(failures_ > 1 ? tr("%1 failed; the last: %2").arg(failures_).arg(last_failure_)
                                  : last_failure_,
                    true);
    else
        show_status(title_ + tr(": done."), false);
    show_buttons();
}

void module_window::show_status(const QString& text, bool failure) {
    status_->setText(text);
    status_->setToolTip(text);
    QPalette p = palette();
    if (failure) p.setColor(QPalette::WindowText, failure_color);
    status_->setPalette(p);
    status_failed_ = failure;
}

void module_window::show_buttons() {
    const bool running = busy();
    for (QPushButton* b : job_buttons_)
        b->setEnabled(!running);
    stop_->setEnabled(running && !job_.stopping());
}

} // namespace ferrovane::app
