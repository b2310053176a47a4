#include "app/programmer_window.hpp"

#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "tools/send_plan.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace ferrovane::app {
namespace {

namespace con = ferrovane::console;

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The field's text as the value of a ranged field, or the message that refuses it.
std::optional<int> ranged(const QLineEdit* field, con::field f, QString& error) {
    const con::field_info& fi = con::info(f);
    const auto v = con::parse_int(field->text().toStdString());
    if (!v) {
        error = qs(con::integer_message(fi.name));
        return std::nullopt;
    }
    if (*v < fi.min || *v > fi.max) {
        error = qs(con::range_message(fi.name, fi.min, fi.max));
        return std::nullopt;
    }
    return v;
}

QString hex_code(unsigned v) {
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

const QColor failure_color(0xB0, 0x00, 0x20);

} // namespace

programmer_window::programmer_window(vrk_loconet_hub& hub, QWidget* parent)
    : QWidget(parent, Qt::Window), hub_(hub), job_(hub, [this] { show_buttons(); }) {
    setWindowTitle(tr("Programmer"));
    setObjectName(QStringLiteral("programmer_window"));
    auto* top = new QVBoxLayout(this);

    // One CV at a time.
    auto* single = new QGroupBox(tr("CV"), this);
    auto* form = new QFormLayout(single);
    // The modes by the names --mode takes.
    auto* mode_row = new QHBoxLayout;
    mode_ = new QComboBox(single);
    for (const con::prog_mode_info& m : con::prog_modes())
        mode_->addItem(qs(m.name), static_cast<int>(m.id));
    mode_->setToolTip(tr("paged, direct and direct-bit work on the programming track; ops and "
                         "ops-feedback on the main, to the loco of the Loco field: ops writes "
                         "blind, ops-feedback waits for the decoder's answer as a detector "
                         "reports it, and both read only where a detector reports the value"));
    loco_ = new QLineEdit(QStringLiteral("3"), single);
    loco_->setToolTip(tr("The loco's address on the main, 1 to 9983, for ops and ops-feedback"));
    auto* loco_label = new QLabel(tr("&Loco:"), single);
    loco_label->setBuddy(loco_);
    mode_row->addWidget(mode_, 1);
    mode_row->addWidget(loco_label);
    mode_row->addWidget(loco_, 1);
    auto* mode_label = new QLabel(tr("&Mode:"), single);
    mode_label->setBuddy(mode_);
    form->addRow(mode_label, mode_row);
    auto* cv_row = new QHBoxLayout;
    cv_ = new QLineEdit(QStringLiteral("1"), single);
    cv_->setToolTip(tr("The CV, 1 to 1024"));
    value_ = new QLineEdit(QStringLiteral("0"), single);
    value_->setToolTip(tr("The value to write, 0 to 255; a read puts the value read here"));
    read_ = new QPushButton(tr("&Read"), single);
    write_ = new QPushButton(tr("&Write"), single);
    auto* value_label = new QLabel(tr("&Value:"), single);
    value_label->setBuddy(value_);
    cv_row->addWidget(cv_, 1);
    cv_row->addWidget(value_label);
    cv_row->addWidget(value_, 1);
    cv_row->addWidget(read_);
    cv_row->addWidget(write_);
    auto* cv_label = new QLabel(tr("&CV:"), single);
    cv_label->setBuddy(cv_);
    form->addRow(cv_label, cv_row);
    verdict_ = new QLabel(single);
    verdict_->setObjectName(QStringLiteral("verdictLine"));
    verdict_->setTextFormat(Qt::PlainText);
    verdict_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    verdict_->setWordWrap(true);
    form->addRow(verdict_);
    top->addWidget(single);

    // The sheet.
    auto* sheet_box = new QGroupBox(tr("Sheet"), this);
    auto* sheet_layout = new QVBoxLayout(sheet_box);
    auto* bar = new QHBoxLayout;
    auto* range_label = new QLabel(tr("R&ange:"), sheet_box);
    range_ = new QLineEdit(QStringLiteral("1-8,17-18,29"), sheet_box);
    range_->setToolTip(tr("The CVs to read: 1-256, 1,7,29 or 1-8,29"));
    range_label->setBuddy(range_);
    read_all_ = new QPushButton(tr("Read a&ll"), sheet_box);
    write_all_ = new QPushButton(tr("Wr&ite all"), sheet_box);
    verify_ = new QPushButton(tr("Veri&fy"), sheet_box);
    identity_ = new QCheckBox(tr("Also CV&7 and CV8"), sheet_box);
    identity_->setToolTip(tr("Write all and Verify pass over CV7 (the decoder's version) and "
                             "CV8 (its manufacturer ID) unless this is checked: both are "
                             "read-only, and on many decoders a write to CV8 is the factory "
                             "reset. A single Write of the CV field is sent as asked."));
    stop_ = new QPushButton(tr("&Stop"), sheet_box);
    load_ = new QPushButton(tr("L&oad..."), sheet_box);
    save_ = new QPushButton(tr("Sav&e..."), sheet_box);
    bar->addWidget(range_label);
    bar->addWidget(range_, 1);
    bar->addWidget(read_all_);
    bar->addWidget(stop_);
    sheet_layout->addLayout(bar);
    auto* file_bar = new QHBoxLayout;
    file_bar->addWidget(write_all_);
    file_bar->addWidget(verify_);
    file_bar->addWidget(identity_);
    file_bar->addStretch(1);
    file_bar->addWidget(load_);
    file_bar->addWidget(save_);
    sheet_layout->addLayout(file_bar);
    sheet_ = new QTableWidget(0, column_count, sheet_box);
    sheet_->setHorizontalHeaderLabels({tr("CV"), tr("Value"), tr("Status"), tr("Note")});
    sheet_->verticalHeader()->setVisible(false);
    sheet_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    sheet_->horizontalHeader()->setStretchLastSection(true);
    sheet_->setSelectionBehavior(QAbstractItemView::SelectRows);
    sheet_layout->addWidget(sheet_, 1);
    progress_ = new QProgressBar(sheet_box);
    progress_->setVisible(false);
    sheet_layout->addWidget(progress_);
    top->addWidget(sheet_box, 1);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setWordWrap(true);
    top->addWidget(status_);

    // A value the user changes is no longer what the decoder was seen to hold.
    connect(sheet_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (filling_ || item->column() != value_column) return;
        filling_ = true;
        const int row = item->row();
        for (int c = 0; c < column_count; ++c)
            sheet_->item(row, c)->setForeground(palette().color(QPalette::Text));
        sheet_->item(row, status_column)->setText(tr("edited"));
        sheet_->item(row, note_column)->setText(tr("not written yet"));
        filling_ = false;
    });
    connect(mode_, &QComboBox::currentIndexChanged, this, [this] { show_buttons(); });
    connect(read_, &QPushButton::clicked, this, [this] { read_cv(); });
    connect(write_, &QPushButton::clicked, this, [this] { write_cv(); });
    connect(read_all_, &QPushButton::clicked, this, [this] { read_sheet(); });
    connect(write_all_, &QPushButton::clicked, this, [this] { write_sheet(); });
    connect(verify_, &QPushButton::clicked, this, [this] { verify_sheet(); });
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
    connect(load_, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, tr("Load a CV sheet"), {},
                                                          tr("CV sheets (*.csv);;All files (*)"));
        if (!file.isEmpty()) load_sheet(file.toStdString());
    });
    connect(save_, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getSaveFileName(this, tr("Save the CV sheet"), {},
                                                          tr("CV sheets (*.csv);;All files (*)"));
        if (!file.isEmpty()) save_sheet(file.toStdString());
    });
    show_buttons();
    resize(560, 520);
}

programmer_window::~programmer_window() {
    // A task waiting for the track ends with its reply or its time-out; nothing after it.
    job_.end();
}

void programmer_window::closeEvent(QCloseEvent* event) {
    // Closed, it goes on with the task in hand, but starts no further one of a sheet.
    stop();
    QWidget::closeEvent(event);
}

// ---- Input -----------------------------------------------------------------------------------

con::prog_mode programmer_window::mode() const {
    return static_cast<con::prog_mode>(mode_->currentData().toInt());
}

std::optional<int> programmer_window::take_field(QLineEdit* field, con::field f) {
    QString error;
    const auto v = ranged(field, f, error);
    if (!v) {
        show_status(error, true);
        field->setFocus();
        field->selectAll();
    }
    return v;
}

std::optional<con::values> programmer_window::mode_values() {
    con::values v;
    v.mode = mode();
    if (!con::info(v.mode).on_main) return v;
    const auto loco = take_field(loco_, con::field::ops_loco);
    if (!loco) return std::nullopt;
    v.ops_loco = *loco;
    return v;
}

std::optional<con::values> programmer_window::form_values(bool with_value) {
    auto v = mode_values();
    if (!v) return std::nullopt;
    const auto cv = take_field(cv_, con::field::cv);
    if (!cv) return std::nullopt;
    v->cv = *cv;
    if (!with_value) {
        // A read sends the value field as its guess, as the dialog's CV READ does, where the
        // station's verify starts; a field that holds none starts it at 0.
        QString ignored;
        if (const auto guess = ranged(value_, con::field::cv_value, ignored)) v->cv_value = *guess;
        return v;
    }
    const auto value = take_field(value_, con::field::cv_value);
    if (!value) return std::nullopt;
    v->cv_value = *value;
    return v;
}

bool programmer_window::refused_busy() {
    if (!busy()) return false;
    show_status(tr("Busy: wait for the running task to end, or press Stop."), true);
    return true;
}

bool programmer_window::can_start() {
    if (refused_busy()) return false;
    if (!hub_.connected()) {
        show_status(tr("Not connected: connect the console to program a decoder."), true);
        return false;
    }
    if (const auto gone = hub_.driver().io_failure()) {
        show_status(tr("Not sent: the port is gone (%1).").arg(qs(gone->text()).simplified()),
                    true);
        return false;
    }
    return true;
}

bool programmer_window::read_cv() {
    return start_single(con::command::cv_read);
}

bool programmer_window::write_cv() {
    return start_single(con::command::cv_write);
}

bool programmer_window::start_single(con::command c) {
    if (!can_start()) return false;
    auto v = form_values(c == con::command::cv_write);
    if (!v) return false;
    start({{c, *v}});
    return true;
}

bool programmer_window::read_sheet() {
    if (!can_start()) return false;
    std::vector<int> cvs;
    if (auto bad = tools::parse_cv_range(range_->text().toStdString(), cvs)) {
        show_status(qs(*bad), true);
        range_->setFocus();
        return false;
    }
    const auto base = mode_values();
    if (!base) return false;
    sheet_->setRowCount(0);
    std::vector<task> tasks;
    for (const int cv : cvs) {
        const int row = sheet_->rowCount();
        set_row(row, cv, std::nullopt, {}, {});
        con::values v = *base;
        v.cv = cv;
        tasks.push_back({con::command::cv_read, v, row});
    }
    start(std::move(tasks));
    return true;
}

namespace {

// The rows that hold a value, each one checked first; none when a value is bad (the row is
// then selected and the window says why).
std::optional<std::vector<std::pair<int, con::values>>>
valued_rows(QTableWidget* sheet, const con::values& base, QString& error) {
    const con::field_info& fi = con::info(con::field::cv_value);
    std::vector<std::pair<int, con::values>> rows;
    for (int row = 0; row < sheet->rowCount(); ++row) {
        const QString text = sheet->item(row, programmer_window::value_column)->text().trimmed();
        if (text.isEmpty()) continue;
        const int cv = sheet->item(row, programmer_window::cv_column)->text().toInt();
        const auto value = con::parse_int(text.toStdString());
        if (!value || *value < fi.min || *value > fi.max) {
            error = QStringLiteral("CV %1: value '%2' is not an integer %3..%4")
                        .arg(cv)
                        .arg(text)
                        .arg(fi.min)
                        .arg(fi.max);
            sheet->selectRow(row);
            return std::nullopt;
        }
        con::values v = base;
        v.cv = cv;
        v.cv_value = *value;
        rows.emplace_back(row, v);
    }
    if (rows.empty()) error = QStringLiteral("The sheet holds no value to send.");
    return rows;
}

} // namespace

bool programmer_window::write_sheet() {
    return start_rows(con::command::cv_write, false);
}

// The expected value is the verify's guess, so a decoder that holds it answers quickly.
bool programmer_window::verify_sheet() {
    return start_rows(con::command::cv_read, true);
}

bool programmer_window::start_rows(con::command c, bool compare) {
    if (!can_start()) return false;
    const auto base = mode_values();
    if (!base) return false;
    QString error;
    const auto rows = valued_rows(sheet_, *base, error);
    if (!rows || rows->empty()) {
        show_status(error, true);
        return false;
    }
    std::vector<task> tasks;
    int skipped = 0;
    for (const auto& [row, v] : *rows) {
        if (const auto why = tools::identity_cv_reason(v.cv); why && !identity_->isChecked()) {
            set_row(row, v.cv, v.cv_value, QStringLiteral("skipped"), qs(*why));
            ++skipped;
            continue;
        }
        tasks.push_back({c, v, row, compare});
    }
    if (tasks.empty()) {
        show_status(tr("Nothing sent: CV7 and CV8 are passed over unless \"Also CV7 and CV8\" "
                       "is checked."),
                    true);
        return false;
    }
    start(std::move(tasks));
    skipped_rows_ = skipped;
    return true;
}

void programmer_window::stop() {
    // A single task cannot be cut short: its reply or its time-out ends it.
    if (!busy() || single_job_) return;
    job_.request_stop();
    show_status(tr("Stopping after the task in hand..."), false);
    show_buttons();
}

// ---- The job -------------------------------------------------------------------------------

void programmer_window::start(std::vector<task> tasks) {
    failed_rows_ = 0;
    skipped_rows_ = 0;
    job_size_ = static_cast<int>(tasks.size());
    single_job_ = tasks.size() == 1 && tasks.front().row < 0;
    if (single_job_) {
        const task& t = tasks.front();
        verdict_->setText(t.what == con::command::cv_read
                              ? tr("Reading CV %1...").arg(t.v.cv)
                              : tr("Writing CV %1 = %2...").arg(t.v.cv).arg(t.v.cv_value));
        verdict_->setPalette(palette());
    } else {
        progress_->setRange(0, job_size_);
        progress_->setValue(0);
        show_status(tr("Working through %1 CVs...").arg(job_size_), false);
    }
    job_.start([this, tasks = std::move(tasks)](std::stop_token stop) { run(stop, tasks); });
    show_buttons();
}

// On the worker: each outcome goes to the window's thread as it comes; the window joins the
// worker once its last word (job_done) has arrived.
void programmer_window::run(std::stop_token stop, std::vector<task> tasks) {
    const auto ended = [&] {
        return stop.stop_requested() || hub_.driver().io_failure().has_value();
    };
    std::string why; // what ended the job before its end
    for (const task& t : tasks) {
        if (ended()) break;
        if (t.row < 0) {
            single_result r;
            r.cmd = con::build(t.what, t.v);
            try {
                r.reply = con::send(job_.ctx(), r.cmd);
            } catch (const vrk_exception& e) {
                r.error = e.text();
                r.incomplete = tools::incomplete_verdict(e);
            }
            QMetaObject::invokeMethod(
                this, [this, t, r] { single_done(t, r); }, Qt::QueuedConnection);
            continue;
        }
        const tools::cv_result r = tools::run_cv_task(job_.ctx(), t.what, t.v, ended);
        QMetaObject::invokeMethod(
            this, [this, t, r] { row_done(t, r); }, Qt::QueuedConnection);
        // On the main most stations cannot read at all: said once, not a row a CV.
        if (r.unanswerable && t.what == con::command::cv_read && con::info(t.v.mode).on_main) {
            why = "The command station does not read CVs on the main (" + r.failure +
                  "); the rest was not read.";
            break;
        }
    }
    if (const auto gone = hub_.driver().io_failure())
        why = "The port is gone: " + std::string(gone->text());
    const bool stopped = stop.stop_requested();
    QMetaObject::invokeMethod(
        this, [this, why, stopped] { job_done(why, stopped); }, Qt::QueuedConnection);
}

void programmer_window::single_done(const task& t, const single_result& r) {
    const bool reading = t.what == con::command::cv_read;
    QString text = reading ? tr("Read CV %1").arg(t.v.cv)
                           : tr("Write CV %1 = %2").arg(t.v.cv).arg(t.v.cv_value);
    if (con::info(t.v.mode).on_main) text += tr(" on loco %1").arg(t.v.ops_loco);
    text += QStringLiteral(": ");
    bool failure = false;
    if (r.error) {
        text += qs(r.incomplete) + QStringLiteral(" (") + qs(*r.error).simplified() +
                QStringLiteral(")");
        failure = true;
    } else {
        // The built record, whose mode says what its replies mean.
        const con::answer a = con::judge(r.cmd, r.reply);
        text += qs(con::verdict_name(a.what));
        if (a.what == con::verdict::value_read) {
            text += QStringLiteral(" %1").arg(a.value);
            value_->setText(QString::number(a.value));
        } else if (a.what == con::verdict::refused && r.reply->opc == OPC_LONG_ACK) {
            text += tr(", the station's code %1").arg(hex_code(r.reply->u.long_ack.ack1));
        } else if (a.what == con::verdict::failed_on_track ||
                   a.what == con::verdict::failed_on_main) {
            text += QStringLiteral(", PSTAT %1").arg(hex_code(r.reply->u.prog.pstat));
        }
        if (!a.ok()) text += QStringLiteral(": ") + qs(con::failure_text(a.what));
        failure = !a.ok();
    }
    verdict_->setText(text);
    verdict_->setToolTip(text);
    QPalette p = palette();
    if (failure) p.setColor(QPalette::WindowText, failure_color);
    verdict_->setPalette(p);
    verdict_failed_ = failure;
}

void programmer_window::row_done(const task& t, const tools::cv_result& r) {
    const int cv = t.v.cv;
    progress_->setValue(progress_->value() + 1);
    QString status, note = qs(r.failure).simplified();
    std::optional<int> value = r.value;
    if (!r.value) {
        status = QStringLiteral("failed");
        // A failed write or verify keeps the value the sheet asked for.
        if (t.what == con::command::cv_write || t.compare) value = t.v.cv_value;
    } else if (t.what == con::command::cv_write) {
        // As cv-load says a write on the main that no answer can confirm.
        status = r.blind ? QStringLiteral("sent") : QStringLiteral("written");
        if (r.blind) note = tr("accepted blind: not verified");
    } else if (t.compare && *r.value != t.v.cv_value) {
        status = QStringLiteral("failed");
        note = tr("read back %1").arg(*r.value);
        value = t.v.cv_value;
    } else {
        status = t.compare ? QStringLiteral("verified") : QStringLiteral("ok");
    }
    if (status == QLatin1String("failed")) ++failed_rows_;
    set_row(t.row, cv, value, status, note);
}

void programmer_window::job_done(const std::string& why, bool stopped) {
    job_.finish();
    if (job_.disconnected()) {
        show_status(tr("Stopped: the console's connection was closed."), true);
    } else if (!why.empty()) {
        show_status(qs(why).simplified(), true);
    } else if (stopped && progress_->value() < job_size_) {
        show_status(tr("Stopped after %1 of %2 CVs.").arg(progress_->value()).arg(job_size_), true);
    } else if (!single_job_) {
        if (failed_rows_ > 0)
            show_status(tr("%1 of %2 CVs failed.").arg(failed_rows_).arg(job_size_), true);
        else if (skipped_rows_ > 0)
            show_status(tr("Done: %1 CVs; CV7 and CV8 skipped (read-only).").arg(job_size_), false);
        else
            show_status(tr("Done: %1 CVs.").arg(job_size_), false);
    }
    show_buttons();
}

// ---- The sheet -----------------------------------------------------------------------------

void programmer_window::set_row(int row, int cv, std::optional<int> value, const QString& status,
                                const QString& note) {
    filling_ = true;
    if (row >= sheet_->rowCount()) sheet_->setRowCount(row + 1);
    const QString cells[column_count] = {QString::number(cv),
                                         value ? QString::number(*value) : QString(), status, note};
    for (int c = 0; c < column_count; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        // The value is the user's to change before writing; the rest is what happened.
        if (c != value_column) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        if (c == cv_column || c == value_column)
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (status == QLatin1String("failed")) item->setForeground(failure_color);
        if (c == note_column) item->setToolTip(note);
        sheet_->setItem(row, c, item);
    }
    filling_ = false;
}

bool programmer_window::load_sheet(const std::string& file) {
    if (refused_busy()) return false;
    std::vector<tools::sheet_row> rows;
    if (auto bad = tools::read_sheet(file, rows)) {
        show_status(qs(*bad), true);
        return false;
    }
    sheet_->setRowCount(0);
    for (const tools::sheet_row& r : rows)
        set_row(sheet_->rowCount(), r.cv, r.value,
                r.value ? QStringLiteral("ok") : QStringLiteral("failed"), {});
    show_status(tr("Loaded %1 CVs from %2.").arg(rows.size()).arg(qs(file)), false);
    return true;
}

bool programmer_window::save_sheet(const std::string& file) {
    if (refused_busy()) return false;
    // What the decoder is known to hold: a row whose task failed, or that holds no value,
    // is saved as failed, as cv-dump saves a CV it could not read.
    std::vector<tools::sheet_row> rows;
    const con::field_info& fi = con::info(con::field::cv_value);
    for (int row = 0; row < sheet_->rowCount(); ++row) {
        const int cv = sheet_->item(row, cv_column)->text().toInt();
        const auto value = con::parse_int(sheet_->item(row, value_column)->text().toStdString());
        const bool failed = sheet_->item(row, status_column)->text() == QLatin1String("failed");
        if (!failed && value && *value >= fi.min && *value <= fi.max)
            rows.push_back({cv, *value});
        else
            rows.push_back({cv, std::nullopt});
    }
    if (auto bad = tools::write_sheet(file, rows)) {
        show_status(qs(*bad) + tr("; nothing was written."), true);
        return false;
    }
    show_status(tr("Saved %1 CVs to %2.").arg(rows.size()).arg(qs(file)), false);
    return true;
}

// ---- Looks ---------------------------------------------------------------------------------

void programmer_window::show_status(const QString& text, bool failure) {
    status_->setText(text);
    status_->setToolTip(text);
    QPalette p = palette();
    if (failure) p.setColor(QPalette::WindowText, failure_color);
    status_->setPalette(p);
}

void programmer_window::show_buttons() {
    const bool running = busy();
    for (QPushButton* b : {read_, write_, read_all_, write_all_, verify_, load_, save_})
        b->setEnabled(!running);
    mode_->setEnabled(!running);
    identity_->setEnabled(!running);
    loco_->setEnabled(!running && con::info(mode()).on_main);
    sheet_->setEditTriggers(running ? QAbstractItemView::NoEditTriggers
                                    : QAbstractItemView::DoubleClicked |
                                          QAbstractItemView::EditKeyPressed |
                                          QAbstractItemView::AnyKeyPressed);
    const bool sheet_job = running && !single_job_;
    stop_->setEnabled(sheet_job && !job_.stopping());
    progress_->setVisible(sheet_job);
}

} // namespace ferrovane::app
