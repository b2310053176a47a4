#include "app/monitor_window.hpp"

#include "app/app_icon.hpp"
#include "app/monitor_plot.hpp"
#include "app/send_line.hpp"
#include "drv/vrk_loconet_drv.hpp"
#include "msg/capture_format.hpp"
#include "msg/message_json.hpp"
#include "tools/capture_file.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <utility>

namespace ferrovane::app {

namespace {

using wall = std::chrono::system_clock;

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall::now().time_since_epoch())
        .count();
}

wall::time_point time_of(std::int64_t ms) {
    return wall::time_point(std::chrono::milliseconds(ms));
}

// A row as a recording holds it, through the writer the command-line tools use.
void write_row(tools::capture_writer& w, const monitor_row& r) {
    tools::event_info info;
    info.time = time_of(r.time_ms);
    info.own = r.source == monitor_source::own;
    // Refused bytes come from framing as one stray byte or as a message the next opcode
    // broke off; an input that ends inside a message is a file's matter, never the bus's.
    if (r.source == monitor_source::refused)
        w.refused(r.bytes().size() == 1 ? tools::refusal::stray : tools::refusal::broken, r.bytes(),
                  info);
    else
        w.message(r.bytes(), info);
}

monitor_source source_of(msg::capture_mark m) {
    switch (m) {
    case msg::capture_mark::own:
        return monitor_source::own;
    case msg::capture_mark::stray:
    case msg::capture_mark::too_long:
    case msg::capture_mark::cut_off:
    case msg::capture_mark::broken:
        return monitor_source::refused;
    default:
        return monitor_source::other;
    }
}

constexpr int poll_interval_ms =
    200; // five repaints a second: the text shaping of a full table is the cost
constexpr int stats_interval_ms = 500;

} // namespace

monitor_window::monitor_window(monitor_history history, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(std::make_unique<monitor_model>(std::move(history))) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowIcon(app_icon());
    setAcceptDrops(true);
    build();
    timer_.setInterval(poll_interval_ms);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    stats_timer_.setInterval(stats_interval_ms);
    connect(&stats_timer_, &QTimer::timeout, this, [this] {
        if (stats_due_) update_stats();
    });
    stats_timer_.start();
    work_timer_.setInterval(0);
    connect(&work_timer_, &QTimer::timeout, this, [this] { work(); });
}

monitor_window::monitor_window(vrk_loconet_drv& driver, std::size_t limit, QWidget* parent)
    : monitor_window(monitor_history(limit), parent) {
    tap_.emplace(driver);
    live(driver);
}

monitor_window::monitor_window(vrk_loconet_drv& driver, bus_history kept, QWidget* parent)
    : monitor_window(std::move(kept.rows), parent) {
    tap_.emplace(std::move(kept.tap));
    lost_ = kept.lost;
    live(driver);
}

void monitor_window::live(vrk_loconet_drv& driver) {
    setWindowTitle(tr("Ferrovane bus monitor"));
    // Above the bottom bar; its sends count among the own commands' outcomes.
    send_line_ = new send_line(driver, this);
    auto* top = static_cast<QVBoxLayout*>(layout());
    top->insertWidget(top->count() - 1, send_line_);
    connect(send_line_, &send_line::sent, this, [this](const QString& text, bool failure) {
        add_verdict(text.toStdString(), failure);
    });
    timer_.start();
}

monitor_window::~monitor_window() {
    timer_.stop();
    tap_.reset();
    writer_.reset();
    if (record_fd_ >= 0) ::close(record_fd_);
}

std::unique_ptr<monitor_window> monitor_window::open_file(const std::filesystem::path& file,
                                                          std::size_t limit, std::string& error,
                                                          QWidget* parent) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open " + file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string first;
    std::getline(in, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (auto bad = msg::check_capture_header(first)) {
        error = file.string() + ": " + *bad;
        return nullptr;
    }
    in.seekg(0);
    msg::capture_stream stream(in);
    std::deque<monitor_row> rows; // the newest the bound keeps
    std::uint64_t skipped = 0;
    while (auto e = stream.next()) {
        rows.emplace_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(e->time.time_since_epoch())
                .count(),
            source_of(e->mark), e->bytes());
        if (rows.size() > limit) {
            rows.pop_front();
            ++skipped;
        }
    }
    if (stream.error() && rows.empty()) {
        error = file.string() + ":" + std::to_string(stream.error()->line) + ": " +
                stream.error()->what;
        return nullptr;
    }
    std::unique_ptr<monitor_window> w(new monitor_window(monitor_history(limit), parent));
    w->file_ = file;
    w->setWindowTitle(qs(file.filename().string()) + tr(" - Ferrovane bus monitor"));
    w->add_rows(std::vector<monitor_row>(std::make_move_iterator(rows.begin()),
                                         std::make_move_iterator(rows.end())));
    QString note;
    if (skipped)
        note = tr("%1 older entries of the recording are beyond the line bound and not shown.")
                   .arg(skipped);
    // A recording cut short (a crash, a full disk) keeps the entries before where it stops.
    if (const auto& e = stream.error())
        note += (note.isEmpty() ? QString() : QStringLiteral(" ")) +
                tr("The recording stops early at line %1: %2.")
                    .arg(static_cast<qulonglong>(e->line))
                    .arg(qs(e->what));
    if (!note.isEmpty()) w->tell(note);
    return w;
}

void monitor_window::build() {
    auto* top = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    freeze_ = new QPushButton(tr("&Freeze"), this);
    freeze_->setCheckable(true);
    freeze_->setToolTip(tr("Stop the table while you read it (Space); nothing is lost"));
    connect(freeze_, &QPushButton::toggled, this, [this](bool on) { set_frozen(on); });
    bar->addWidget(freeze_);
    on_top_ = new QCheckBox(tr("Newest on &top"), this);
    connect(on_top_, &QCheckBox::toggled, this, [this](bool on) {
        model_->set_newest_on_top(on);
        if (on)
            table_->scrollToTop();
        else
            table_->scrollToBottom();
    });
    bar->addWidget(on_top_);
    full_ = new QCheckBox(tr("F&ull decoding"), this);
    connect(full_, &QCheckBox::toggled, this, [this](bool on) {
        search_job_.reset();
        model_->set_full(on);
        start_work();
    });
    bar->addWidget(full_);
    auto* filter_label = new QLabel(tr("Fi&lter:"), this);
    filter_ = new QLineEdit(this);
    filter_->setObjectName("filterLine");
    filter_->setClearButtonEnabled(true);
    filter_->setPlaceholderText(tr("OPC_SW_REQ switch=5 !OPC_GPON text"));
    filter_->setToolTip(
        tr("Opcode names and KEY=N terms (switch, sensor, slot, loco, ...) as --only takes "
           "them; with ! before, as --not takes them; other words are text each row must "
           "hold (or, with !, must not)"));
    filter_label->setBuddy(filter_);
    auto* filter_delay = new QTimer(this);
    filter_delay->setSingleShot(true);
    filter_delay->setInterval(250);
    connect(filter_delay, &QTimer::timeout, this, [this] { apply_filter(); });
    connect(filter_, &QLineEdit::textEdited, filter_delay, qOverload<>(&QTimer::start));
    connect(filter_, &QLineEdit::returnPressed, this, [this, filter_delay] {
        filter_delay->stop();
        apply_filter();
    });
    bar->addWidget(filter_label);
    bar->addWidget(filter_, 2);
    search_ = new QLineEdit(this);
    search_->setObjectName("searchLine");
    search_->setClearButtonEnabled(true);
    search_->setPlaceholderText(tr("Search (Ctrl+F)"));
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& t) { model_->set_highlight(t); });
    search_->installEventFilter(this);
    bar->addWidget(search_, 1);
    auto* prev = new QPushButton(tr("&Previous"), this);
    connect(prev, &QPushButton::clicked, this, [this] { find_next(false); });
    auto* next = new QPushButton(tr("&Next"), this);
    connect(next, &QPushButton::clicked, this, [this] { find_next(true); });
    bar->addWidget(prev);
    bar->addWidget(next);
    top->addLayout(bar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    table_ = new QTableView(split);
    table_->setModel(model_.get());
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setWordWrap(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->hide();
    // Rows of one height: the view then never measures the rows it does not show.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    QHeaderView* h = table_->horizontalHeader();
    h->setStretchLastSection(true);
    const int cw = fontMetrics().averageCharWidth();
    const QFontMetrics fixed(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const int pad = 3 * cw;
    h->resizeSection(monitor_model::col_time,
                     fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + pad);
    h->resizeSection(monitor_model::col_gap,
                     fontMetrics().horizontalAdvance(QStringLiteral("+00.000 s")) + pad);
    h->resizeSection(monitor_model::col_source,
                     fontMetrics().horizontalAdvance(QStringLiteral("refused")) + pad);
    h->resizeSection(monitor_model::col_hex,
                     fixed.horizontalAdvance(QStringLiteral("00 00 00 00 00 00 00")) + pad);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(tr("&Copy"), QKeySequence::Copy, this, [this] { copy(copy_form::text); });
        menu.addAction(tr("Copy as &hex"), this, [this] { copy(copy_form::hex); });
        menu.addAction(tr("Copy as &JSON"), this, [this] { copy(copy_form::json); });
        menu.addSeparator();
        menu.addAction(tr("Save &selection..."), this, [this] { save_dialog(true); });
        menu.addAction(tr("&Save all..."), QKeySequence::Save, this,
                       [this] { save_dialog(false); });
        menu.exec(table_->viewport()->mapToGlobal(at));
    });
    table_->installEventFilter(this);
    split->addWidget(table_);

    auto* side = new QWidget(split);
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(0, 0, 0, 0);
    stats_ = new QLabel(side);
    stats_->setObjectName("statsLabel");
    stats_->setTextFormat(Qt::PlainText);
    stats_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    side_layout->addWidget(stats_);
    plot_ = new monitor_plot(side);
    side_layout->addWidget(plot_);
    counts_ = new QPlainTextEdit(side);
    counts_->setReadOnly(true);
    counts_->setLineWrapMode(QPlainTextEdit::NoWrap);
    counts_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    side_layout->addWidget(counts_, 1);
    split->addWidget(side);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    top->addWidget(split, 1);

    auto* bottom = new QHBoxLayout;
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(status_, 1);
    auto* save = new QPushButton(tr("Sa&ve..."), this);
    connect(save, &QPushButton::clicked, this, [this] { save_dialog(false); });
    auto* rec = new QPushButton(tr("&Record..."), this);
    rec->setCheckable(true);
    connect(rec, &QPushButton::clicked, this, [this, rec] {
        if (recording()) {
            std::string error;
            record({}, error);
        } else {
            record_dialog();
        }
        rec->setChecked(recording());
    });
    auto* open = new QPushButton(tr("&Open..."), this);
    connect(open, &QPushButton::clicked, this, [this] { open_dialog(); });
    bottom->addWidget(save);
    bottom->addWidget(rec);
    bottom->addWidget(open);
    top->addLayout(bottom);

    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        search_->selectAll();
    });
    auto* f3 = new QShortcut(QKeySequence::FindNext, this);
    connect(f3, &QShortcut::activated, this, [this] { find_next(true); });
    auto* shift_f3 = new QShortcut(QKeySequence::FindPrevious, this);
    connect(shift_f3, &QShortcut::activated, this, [this] { find_next(false); });
    auto* open_key = new QShortcut(QKeySequence::Open, this);
    connect(open_key, &QShortcut::activated, this, [this] { open_dialog(); });
    auto* close_key = new QShortcut(QKeySequence::Close, this);
    connect(close_key, &QShortcut::activated, this, [this] { close(); });

    resize(cw * 150, fontMetrics().height() * 40);
    update_stats();
}

void monitor_window::poll() {
    if (!tap_) return;
    lost_ += tap_->take_lost();
    std::vector<monitor_row> rows = tap_->take();
    if (rows.empty()) {
        // The plot moves on with the clock while the bus is silent.
        if (!frozen_ && model_->advance_clock(now_ms())) stats_due_ = true;
        return;
    }
    // The counts beside the table are redrawn twice a second at most, however busy the bus.
    take_rows(std::move(rows), false);
}

void monitor_window::add_rows(std::vector<monitor_row> rows) {
    take_rows(std::move(rows), true);
}

void monitor_window::take_rows(std::vector<monitor_row> rows, bool stats_now) {
    if (rows.empty()) return;
    stats_due_ = true;
    if (writer_) {
        for (const monitor_row& r : rows)
            write_row(*writer_, r);
        if (writer_->failed()) {
            const int e = writer_->failed();
            std::string ignored;
            record({}, ignored);
            tell(tr("Recording stopped: %1").arg(qs(std::strerror(e))));
        }
    }
    if (frozen_) {
        for (monitor_row& r : rows)
            held_.push_back(std::move(r));
        while (held_.size() > model_->history().limit()) {
            held_.pop_front();
            ++held_lost_;
        }
        if (stats_now) update_stats();
        return;
    }
    show_rows(std::move(rows));
    if (stats_now) update_stats();
}

void monitor_window::show_rows(std::vector<monitor_row> rows) {
    QScrollBar* bar = table_->verticalScrollBar();
    const bool on_top = model_->newest_on_top();
    // Following the newest when the reader is at that end; else what they read stays put.
    const bool at_end = on_top ? bar->value() == 0 : bar->value() >= bar->maximum();
    const int value = bar->value();
    const int before = model_->rowCount();
    model_->append(std::move(rows));
    if (at_end) {
        if (on_top)
            table_->scrollToTop();
        else
            table_->scrollToBottom();
    } else if (on_top) {
        bar->setValue(value + model_->rowCount() - before);
    }
}

void monitor_window::add_verdict(const std::string& text, bool failure) {
    verdicts_.push_back((failure ? "FAIL " : "ok   ") + text);
    if (verdicts_.size() > 100) verdicts_.erase(verdicts_.begin());
    update_stats();
}

void monitor_window::set_frozen(bool frozen) {
    if (frozen_ == frozen) return;
    frozen_ = frozen;
    if (freeze_->isChecked() != frozen) freeze_->setChecked(frozen);
    freeze_->setText(frozen ? tr("&Resume") : tr("&Freeze"));
    if (!frozen && !held_.empty()) {
        std::vector<monitor_row> rows(std::make_move_iterator(held_.begin()),
                                      std::make_move_iterator(held_.end()));
        held_.clear();
        show_rows(std::move(rows));
    }
    update_stats();
}

void monitor_window::apply_filter() {
    std::string error;
    search_job_.reset(); // its row numbers are the old filter's
    if (!model_->set_filter(filter_->text(), error)) {
        QPalette p = filter_->palette();
        p.setColor(QPalette::Text, QColor(0xB0, 0x00, 0x20));
        filter_->setPalette(p);
        filter_->setToolTip(qs(error));
        tell(qs(error));
        return;
    }
    filter_->setPalette(QPalette());
    start_work();
}

void monitor_window::filter_done() {
    tell({});
    if (model_->newest_on_top())
        table_->scrollToTop();
    else
        table_->scrollToBottom();
    update_stats();
    if (const auto forward = std::exchange(search_after_filter_, std::nullopt)) find_next(*forward);
}

bool monitor_window::busy() const {
    return model_->refiltering() || search_job_ || search_after_filter_;
}

void monitor_window::set_slice(std::chrono::microseconds budget, std::size_t rows) {
    slice_budget_ = budget;
    slice_rows_ = std::max<std::size_t>(rows, 1);
}

// The first slice at once, so that a short history is done before the call returns; the
// rest a slice a turn, the window's input and painting between.
void monitor_window::start_work() {
    work();
}

void monitor_window::work() {
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + slice_budget_;
    bool more = false;
    do {
        if (model_->refiltering()) {
            if (!model_->refilter_step(slice_rows_)) filter_done();
        } else if (search_job_) {
            const auto found = model_->history().search_step(*search_job_, slice_rows_);
            if (found || search_job_->done()) show_found(found);
        }
        more = busy();
    } while (more && clock::now() < end);
    if (!more)
        work_timer_.stop();
    else {
        tell(model_->refiltering() ? tr("Filtering...") : tr("Searching..."));
        if (!work_timer_.isActive()) work_timer_.start();
    }
}

bool monitor_window::find_next(bool forward) {
    const QString needle = search_->text();
    if (model_->refiltering()) { // searched once the rows are judged
        search_after_filter_ = forward;
        return false;
    }
    search_job_.reset();
    if (needle.isEmpty() || model_->rowCount() == 0) return false;
    const std::size_t n = model_->history().shown().size();
    // Down the view is forward in time unless the newest are on top.
    const bool later = forward != model_->newest_on_top();
    const QModelIndex current = table_->currentIndex();
    const std::size_t from = current.isValid() ? model_->shown_index(current.row())
                             : later           ? n - 1
                                               : 0;
    search_job_ = model_->history().begin_search(from, needle.toStdString(), later);
    found_ = false;
    start_work();
    return !search_job_ && found_;
}

void monitor_window::show_found(std::optional<std::size_t> found) {
    const QString needle = search_->text();
    search_job_.reset();
    if (!found) {
        tell(tr("\"%1\" is in no row shown.").arg(needle));
        return;
    }
    const QModelIndex at = model_->index(model_->view_row(*found), monitor_model::col_text);
    table_->setCurrentIndex(at);
    table_->selectionModel()->select(at, QItemSelectionModel::ClearAndSelect |
                                             QItemSelectionModel::Rows);
    table_->scrollTo(at);
    found_ = true;
    tell({});
}

QString monitor_window::selection_text(copy_form form) const {
    std::vector<std::uint64_t> seqs;
    for (const QModelIndex& i : table_->selectionModel()->selectedRows())
        seqs.push_back(model_->seq(i.row()));
    std::sort(seqs.begin(), seqs.end()); // oldest first, whichever way the view runs
    const monitor_history& h = model_->history();
    std::string out;
    for (std::uint64_t s : seqs) {
        const monitor_row& r = h.row(s);
        const row_texts t = texts_of(r, h.full());
        switch (form) {
        case copy_form::text: {
            out += clock_text(r.time_ms);
            out += r.source == monitor_source::own       ? "  own      "
                   : r.source == monitor_source::refused ? "  refused  "
                                                         : "  other    ";
            out += t.hex;
            out += "  ";
            std::string text = t.text;
            // Later lines of a text under its first, past the time, source and hex.
            const std::size_t nl = out.rfind('\n');
            const std::string indent(out.size() - (nl == std::string::npos ? 0 : nl + 1), ' ');
            std::string line;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\r') continue;
                if (text[i] == '\n') {
                    line += '\n';
                    if (i + 1 < text.size()) line += indent;
                    continue;
                }
                line += text[i];
            }
            while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                line.pop_back();
            out += line;
            break;
        }
        case copy_form::hex:
            out += t.hex;
            break;
        case copy_form::json: {
            msg::json_entry e;
            e.time = time_of(r.time_ms);
            e.own = r.source == monitor_source::own;
            std::string j = r.source == monitor_source::refused ? std::string()
                                                                : msg::message_json(r.bytes(), e);
            if (j.empty()) { // refused or invalid: what it is, its time and its bytes
                j = "{\"kind\":\"refused\",\"time\":";
                std::string stamp;
                msg::append_utc_stamp(stamp, time_of(r.time_ms));
                msg::append_json_string(j, stamp);
                j += ",\"hex\":";
                msg::append_json_string(j, t.hex);
                j += '}';
            }
            out += j;
            break;
        }
        }
        out += '\n';
    }
    return qs(out);
}

void monitor_window::copy(copy_form form) {
    const QString text = selection_text(form);
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

bool monitor_window::save(const std::filesystem::path& file, bool selection_only,
                          std::string& error) {
    std::vector<std::uint64_t> seqs;
    if (selection_only) {
        for (const QModelIndex& i : table_->selectionModel()->selectedRows())
            seqs.push_back(model_->seq(i.row()));
        std::sort(seqs.begin(), seqs.end());
    } else {
        const auto& shown = model_->history().shown();
        seqs.assign(shown.begin(), shown.end());
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    {
        tools::capture_writer w(fd, "the Ferrovane bus monitor");
        for (std::uint64_t s : seqs)
            write_row(w, model_->history().row(s));
        if (w.failed()) error = "cannot write " + file.string() + ": " + std::strerror(w.failed());
    }
    if (::close(fd) != 0 && error.empty())
        error = "cannot write " + file.string() + ": " + std::strerror(errno);
    return error.empty();
}

bool monitor_window::record(const std::filesystem::path& file, std::string& error) {
    writer_.reset();
    if (record_fd_ >= 0) ::close(record_fd_);
    record_fd_ = -1;
    if (file.empty()) {
        tell(tr("Recording stopped."));
        return true;
    }
    record_fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record_fd_ < 0) {
        error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    writer_ = std::make_unique<tools::capture_writer>(record_fd_, "the Ferrovane bus monitor");
    tell(tr("Recording to %1").arg(qs(file.string())));
    return true;
}

void monitor_window::save_dialog(bool selection_only) {
    const QString path = QFileDialog::getSaveFileName(this, tr("Save as a recording"), {},
                                                      tr("Recordings (*.rec);;All files (*)"));
    if (path.isEmpty()) return;
    std::string error;
    if (!save(path.toStdString(), selection_only, error)) tell(qs(error));
}

void monitor_window::record_dialog() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Record to"), {},
                                                      tr("Recordings (*.rec);;All files (*)"));
    if (path.isEmpty()) return;
    std::string error;
    if (!record(path.toStdString(), error)) tell(qs(error));
}

void monitor_window::open_dialog() {
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a recording"), {},
                                                      tr("Recordings (*.rec);;All files (*)"));
    if (!path.isEmpty()) open_in_window(path.toStdString());
}

void monitor_window::open_in_window(const std::filesystem::path& file) {
    std::string error;
    std::unique_ptr<monitor_window> w = open_file(file, model_->history().limit(), error, this);
    if (!w) {
        tell(qs(error));
        return;
    }
    w->setAttribute(Qt::WA_DeleteOnClose);
    // Owned by this window as its child. Watched through a guarded pointer, not a slot on
    // its destroyed signal: Qt deletes the children in ~QWidget, when this window is no
    // longer a monitor_window, and a slot on it would run on a half-destroyed object.
    std::erase_if(opened_, [](const QPointer<monitor_window>& p) { return p.isNull(); });
    monitor_window* shown = w.release();
    opened_.emplace_back(shown);
    shown->show();
}

std::vector<monitor_window*> monitor_window::opened() const {
    std::vector<monitor_window*> open;
    for (const QPointer<monitor_window>& p : opened_)
        if (p) open.push_back(p.data());
    return open;
}

void monitor_window::update_stats() {
    stats_due_ = false;
    const monitor_history& h = model_->history();
    const monitor_history::totals& c = h.counts();
    // The last whole second, not the one still filling.
    const auto& samples = h.samples();
    monitor_sample last;
    if (samples.size() >= 2)
        last = samples[samples.size() - 2];
    else if (!samples.empty())
        last = samples.back();
    QString s = tr("Messages: %1 (own %2)\n"
                   "Rate: %3 messages/s\n"
                   "Bus load: %4% of the wire\n"
                   "Refused bytes: %5\n"
                   "Shown: %6 of %7 kept")
                    .arg(c.messages)
                    .arg(c.own)
                    .arg(last.messages)
                    .arg(monitor_history::load_percent(last), 0, 'f', 1)
                    .arg(c.refused_bytes)
                    .arg(h.shown().size())
                    .arg(h.size());
    if (lost_) s += tr("\nLost (the window fell behind): %1").arg(lost_);
    stats_->setText(s);
    plot_->set_samples(samples);

    std::vector<std::pair<std::uint64_t, int>> per;
    for (int op = 0; op < 256; ++op)
        if (c.per_opcode[static_cast<std::size_t>(op)])
            per.emplace_back(c.per_opcode[static_cast<std::size_t>(op)], op);
    std::sort(per.begin(), per.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::string text = "Per opcode:\n";
    for (auto [count, op] : per) {
        const char* name = msg::full_opcode_name(static_cast<std::uint8_t>(op));
        char line[80];
        std::snprintf(line, sizeof line, "  %-18s %llu\n", name ? name : "?",
                      static_cast<unsigned long long>(count));
        text += line;
    }
    if (!verdicts_.empty()) {
        text += "\nOwn commands:\n";
        for (auto it = verdicts_.rbegin(); it != verdicts_.rend(); ++it)
            text += "  " + *it + "\n";
    }
    if (counts_->toPlainText() != qs(text)) counts_->setPlainText(qs(text));

    QString st;
    if (frozen_) st = tr("Frozen: %1 waiting. ").arg(held_.size());
    if (held_lost_) st += tr("%1 lost while frozen. ").arg(held_lost_);
    if (recording()) st += tr("Recording. ");
    if (!status_->property("note").toString().isEmpty()) st += status_->property("note").toString();
    status_->setText(st);
}

void monitor_window::tell(const QString& text) {
    status_->setProperty("note", text);
    update_stats();
}

bool monitor_window::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (watched == table_) {
            if (k->key() == Qt::Key_Space && k->modifiers() == Qt::NoModifier) {
                set_frozen(!frozen_);
                return true;
            }
            if (k->matches(QKeySequence::Copy)) {
                copy(copy_form::text);
                return true;
            }
        }
        if (watched == search_ && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)) {
            find_next(!(k->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void monitor_window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Opened over a history, it shows the newest end, which it then follows.
    if (std::exchange(shown_once_, true)) return;
    if (model_->newest_on_top())
        table_->scrollToTop();
    else
        table_->scrollToBottom();
}

void monitor_window::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && focusWidget() == search_) {
        search_->clear();
        table_->setFocus();
        return;
    }
    QWidget::keyPressEvent(event);
}

void monitor_window::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void monitor_window::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) open_in_window(url.toLocalFile().toStdString());
    event->acceptProposedAction();
}

} // namespace ferrovane::app
