#include "app/state_window.hpp"

#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "msg/full_decode.hpp"
#include "platform/tick.hpp"

#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <chrono>

namespace ferrovane::app {
namespace {

namespace pf = ferrovane::platform;
using msg::state_time;

constexpr int refresh_ms = 200;
const QColor highlight_color(255, 236, 140);

// The window's own clock for highlights: monotonic, in ms.
qint64 now_ms() {
    static const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

state_time wall_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

// The wall-clock time of a dispatch stamp, which is a tick count.
state_time arrival_ms(std::uint32_t stamp) {
    return wall_ms() - static_cast<state_time>(pf::tick_count() - stamp);
}

QVariant time_cell(state_time t) {
    if (t == 0) return QStringLiteral("-");
    return QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString word(std::string_view w) {
    return QString::fromUtf8(w.data(), static_cast<qsizetype>(w.size()));
}

QString opcode_text(std::uint8_t opc) {
    if (opc == 0) return QStringLiteral("-");
    if (const char* name = msg::full_opcode_name(opc)) return QString::fromLatin1(name);
    return QStringLiteral("0x%1").arg(opc, 2, 16, QLatin1Char('0')).toUpper();
}

QString functions_text(const msg::slot_state& s) {
    QStringList on;
    for (int f = 0; f <= 28; ++f)
        if (s.function(f)) on << QStringLiteral("F%1").arg(f);
    return on.isEmpty() ? QStringLiteral("-") : on.join(QLatin1Char(' '));
}

QString level(std::optional<bool> v) {
    return !v ? QStringLiteral("-") : *v ? QStringLiteral("hi") : QStringLiteral("lo");
}

QString hex2(unsigned v) {
    return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace

state_window::state_window(vrk_loconet_hub& hub, QWidget* parent)
    : QWidget(parent, Qt::Window), hub_(hub) {
    setWindowTitle(tr("Bus state"));
    setObjectName(QStringLiteral("state_window"));
    auto* top = new QVBoxLayout(this);

    auto* bar = new QHBoxLayout;
    filter_ = new QLineEdit(this);
    filter_->setPlaceholderText(tr("Filter"));
    filter_->setClearButtonEnabled(true);
    bar->addWidget(filter_, 1);
    free_slots_ = new QCheckBox(tr("&Free slots too"), this);
    bar->addWidget(free_slots_);
    scan_ = new QPushButton(tr("&Read all slots"), this);
    bar->addWidget(scan_);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, static_cast<int>(msg::scan_slots().size()));
    progress_->setValue(0);
    progress_->setVisible(false);
    bar->addWidget(progress_);
    cancel_ = new QPushButton(tr("&Cancel"), this);
    cancel_->setVisible(false);
    bar->addWidget(cancel_);
    top->addLayout(bar);

    tabs_ = new QTabWidget(this);
    top->addWidget(tabs_, 1);
    build_table(tab::slots,
                {tr("Slot"), tr("Address"), tr("Status"), tr("Speed"), tr("Steps"), tr("Direction"),
                 tr("Functions"), tr("Throttle"), tr("Consist"), tr("Changed"), tr("By")});
    build_table(tab::switches, {tr("Switch"), tr("Asked"), tr("Output"), tr("From"), tr("Answer"),
                                tr("Reported"), tr("Inputs"), tr("Changed")});
    build_table(tab::sensors,
                {tr("Sensor"), tr("State"), tr("Changes"), tr("Changed"), tr("Reported")});
    build_table(tab::system, {tr("What"), tr("State"), tr("Changed")});
    build_table(tab::transponding, {tr("Loco"), tr("Reporter"), tr("State"), tr("Changed")});
    build_table(tab::devices, {tr("Kind"), tr("ID"), tr("Address"), tr("Identity"), tr("Messages"),
                               tr("Last seen")});
    const QString names[] = {tr("&Slots"),  tr("S&witches"),     tr("Se&nsors"),
                             tr("S&ystem"), tr("&Transponding"), tr("&Devices")};
    for (int i = 0; i < tab_count; ++i)
        tabs_->addTab(tables_[i].view, names[i]);

    status_ = new QLabel(this);
    top->addWidget(status_);

    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        for (auto& t : tables_)
            t.proxy->setFilterFixedString(text);
    });
    connect(free_slots_, &QCheckBox::toggled, this, [this] { refresh(); });
    connect(scan_, &QPushButton::clicked, this, [this] { start_scan(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancel_scan(); });
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });

    subscription_ = hub_.driver().subscribe(feed_);
    timer_.start(refresh_ms);
    resize(900, 420);
    refresh();
}

state_window::~state_window() {
    timer_.stop();
    if (scan_thread_.joinable()) {
        scan_thread_.request_stop();
        scan_thread_.join();
    }
    if (scan_attached_) hub_.detach(scan_ctx_);
    subscription_.reset();
}

void state_window::build_table(tab t, const QStringList& headings) {
    table_data& d = tables_[static_cast<int>(t)];
    d.model = new QStandardItemModel(0, static_cast<int>(headings.size()), this);
    d.model->setHorizontalHeaderLabels(headings);
    d.proxy = new QSortFilterProxyModel(this);
    d.proxy->setSourceModel(d.model);
    d.proxy->setFilterKeyColumn(-1);
    d.proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    d.proxy->setDynamicSortFilter(true);
    d.view = new QTableView(this);
    d.view->setModel(d.proxy);
    d.view->setSortingEnabled(true);
    d.view->sortByColumn(0, Qt::AscendingOrder);
    d.view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    d.view->setSelectionBehavior(QAbstractItemView::SelectRows);
    d.view->verticalHeader()->setVisible(false);
    QHeaderView* header = d.view->horizontalHeader();
    header->setStretchLastSection(true);
    // Columns a user does not need are hidden from the heading's menu.
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::customContextMenuRequested, this, [this, t](const QPoint& at) {
        table_data& td = tables_[static_cast<int>(t)];
        QMenu menu(this);
        for (int c = 0; c < td.model->columnCount(); ++c) {
            QAction* a = menu.addAction(td.model->headerData(c, Qt::Horizontal).toString());
            a->setCheckable(true);
            a->setChecked(!td.view->isColumnHidden(c));
            // The first column names the row; it stays.
            a->setEnabled(c > 0);
            connect(a, &QAction::toggled, this,
                    [&td, c](bool on) { td.view->setColumnHidden(c, !on); });
        }
        menu.exec(td.view->horizontalHeader()->mapToGlobal(at));
    });
}

QTableView* state_window::table(tab t) const {
    return tables_[static_cast<int>(t)].view;
}

QStandardItemModel* state_window::model(tab t) const {
    return tables_[static_cast<int>(t)].model;
}

int state_window::row_of(tab t, int key) const {
    const QStandardItemModel* m = model(t);
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->item(r, 0)->data(Qt::UserRole).toInt() == key) return r;
    return -1;
}

bool state_window::highlighted(tab t, int key) const {
    const int r = row_of(t, key);
    if (r < 0) return false;
    return model(t)->item(r, 0)->background().color() == highlight_color;
}

// ---- Refreshing ----------------------------------------------------------------------------

void state_window::refresh() {
    for (const vrk_bus_feed::entry& e : feed_.take_all())
        if (!e.stray) state_.apply(e.wire(), arrival_ms(e.stamp), e.own);
    feed_.take_lost(); // a model fed on misses nothing it could show: the next report mends it

    // The command station cleared its slots: read them again.
    if (state_.resets() != resets_seen_) {
        resets_seen_ = state_.resets();
        if (scanning())
            scan_restart_ = true;
        else if (hub_.connected())
            start_scan();
    }

    const qint64 now = now_ms();
    update_table(tab::slots, slot_rows(), now);
    update_table(tab::switches, switch_rows(), now);
    update_table(tab::sensors, sensor_rows(), now);
    update_table(tab::system, system_rows(wall_ms()), now);
    update_table(tab::transponding, transponder_rows(), now);
    update_table(tab::devices, device_rows(), now);
    show_scan_state();
}

void state_window::update_table(tab t, const std::vector<cells>& wanted, qint64 now) {
    table_data& d = tables_[static_cast<int>(t)];
    std::map<int, const cells*> by_key;
    for (const cells& c : wanted)
        by_key[c.key] = &c;
    // Rows no longer wanted go first, from the bottom so the rows above keep their place.
    for (int r = d.model->rowCount() - 1; r >= 0; --r) {
        const int key = d.model->item(r, 0)->data(Qt::UserRole).toInt();
        if (!by_key.count(key)) {
            d.model->removeRow(r);
            d.rows.erase(key);
        }
    }
    const int rows_before = d.model->rowCount();
    std::map<int, int> row_by_key;
    for (int r = 0; r < d.model->rowCount(); ++r)
        row_by_key[d.model->item(r, 0)->data(Qt::UserRole).toInt()] = r;

    for (const cells& c : wanted) {
        int r;
        bool lit = false;
        if (auto it = row_by_key.find(c.key); it != row_by_key.end()) {
            r = it->second;
            row_state& rs = d.rows[c.key];
            if (rs.changed != c.changed) lit = true;
            rs.changed = c.changed;
        } else {
            QList<QStandardItem*> items;
            for (std::size_t i = 0; i < c.values.size(); ++i)
                items << new QStandardItem;
            items.front()->setData(c.key, Qt::UserRole);
            d.model->appendRow(items);
            r = d.model->rowCount() - 1;
            d.rows[c.key].changed = c.changed;
            lit = d.filled;
        }
        row_state& rs = d.rows[c.key];
        if (lit) rs.highlight_until = now + highlight_ms;
        const bool on = rs.highlight_until > now;
        for (int col = 0; col < static_cast<int>(c.values.size()); ++col) {
            QStandardItem* item = d.model->item(r, col);
            if (item->data(Qt::DisplayRole) != c.values[static_cast<std::size_t>(col)])
                item->setData(c.values[static_cast<std::size_t>(col)], Qt::DisplayRole);
            const QBrush brush = on ? QBrush(highlight_color) : QBrush();
            if (item->background() != brush) item->setBackground(brush);
        }
    }
    if (d.model->rowCount() != rows_before) d.view->resizeColumnsToContents();
    d.filled = true;
}

std::vector<state_window::cells> state_window::slot_rows() const {
    std::vector<cells> out;
    const bool all = free_slots_->isChecked();
    for (int n = 1; n <= 119; ++n) {
        const msg::slot_state& s = state_.slot(n);
        if (!(all ? s.known : s.in_use())) continue;
        // Heard only through a speed or direction message, the rest is not known yet.
        const QVariant unknown(QStringLiteral("?"));
        QString consist = s.linked_to ? tr("up to %1").arg(s.linked_to) : QString();
        if (s.has_members) consist += consist.isEmpty() ? tr("top") : tr(", top");
        out.push_back(
            {n,
             {n, s.image ? QVariant(s.address) : QVariant(QStringLiteral("?")),
              s.image ? word(msg::slot_status_word(s.status)) : QStringLiteral("?"),
              s.speed_known ? QVariant(s.speed) : unknown,
              s.steps_known ? QVariant(s.steps) : unknown,
              !s.direction_known ? unknown
              : s.forward        ? QVariant(tr("forward"))
                                 : QVariant(tr("reverse")),
              functions_text(s), s.throttle ? QVariant(s.throttle) : QVariant(QStringLiteral("-")),
              consist.isEmpty() ? QStringLiteral("-") : consist, time_cell(s.changed),
              opcode_text(s.changed_by) + (s.changed_by_own ? tr(" (own)") : QString())},
             s.changed});
    }
    return out;
}

std::vector<state_window::cells> state_window::switch_rows() const {
    std::vector<cells> out;
    for (int n = 1; n <= msg::bus_state::max_switch; ++n) {
        const msg::switch_state& w = state_.switch_at(n);
        if (!w.known) continue;
        const QString none = QStringLiteral("-");
        out.push_back(
            {n,
             {n, w.requested ? (w.request_closed ? tr("closed") : tr("thrown")) : none,
              w.requested ? (w.output_on ? tr("on") : tr("off")) : none,
              w.requested ? (w.request_own ? tr("own") : tr("other")) : none,
              w.refused ? tr("refused") : none, word(msg::switch_position_word(w.reported)),
              level(w.switch_input) + QLatin1Char('/') + level(w.aux_input), time_cell(w.changed)},
             w.changed});
    }
    return out;
}

std::vector<state_window::cells> state_window::sensor_rows() const {
    std::vector<cells> out;
    for (int n = 1; n <= msg::bus_state::max_sensor; ++n) {
        const msg::sensor_state& e = state_.sensor(n);
        if (!e.known) continue;
        out.push_back({n,
                       {n, e.high ? tr("hi") : tr("lo"), static_cast<qulonglong>(e.changes),
                        time_cell(e.changed), time_cell(e.reported)},
                       e.changed});
    }
    return out;
}

std::vector<state_window::cells> state_window::system_rows(state_time now) const {
    std::vector<cells> out;
    const auto& p = state_.power();
    QString power = word(msg::track_power_word(p.power));
    if (p.trk)
        power += tr(" (track byte %1%2)")
                     .arg(hex2(*p.trk), p.programming ? tr(", programming") : QString());
    out.push_back({1, {tr("Track power"), power, time_cell(p.changed)}, p.changed});
    const auto& c = state_.clock();
    if (c.known) {
        const long m = c.minutes_at(now);
        const QString text = tr("%1:%2 day %3, rate %4%5, set by %6")
                                 .arg(m / 60 % 24, 2, 10, QLatin1Char('0'))
                                 .arg(m % 60, 2, 10, QLatin1Char('0'))
                                 .arg(m / 1440)
                                 .arg(c.rate)
                                 .arg(c.valid ? QString() : tr(", not valid"))
                                 .arg(c.setter);
        out.push_back({2, {tr("Fast clock"), text, time_cell(c.reported)}, c.reported});
    }
    const auto& g = state_.programmer();
    if (g.known) {
        QString text = tr("cv %1 value %2, command %3").arg(g.cv).arg(g.value).arg(hex2(g.pcmd));
        if (g.address) text += tr(", loco %1").arg(g.address);
        if (g.busy)
            text += tr(", busy");
        else if (g.done)
            text += tr(", status %1").arg(hex2(g.pstat));
        else if (g.ack)
            text += tr(", answered %1").arg(hex2(*g.ack));
        out.push_back({3, {tr("Programmer"), text, time_cell(g.changed)}, g.changed});
    }
    if (state_.options().known) {
        QStringList bytes;
        for (const auto b : state_.options().bytes)
            bytes << hex2(b);
        out.push_back({4,
                       {tr("Option switch bytes"), bytes.join(QLatin1Char(' ')),
                        time_cell(state_.options().changed)},
                       state_.options().changed});
    }
    if (state_.resets() > 0)
        out.push_back({5,
                       {tr("Slots cleared by the station"), QVariant(state_.resets()),
                        time_cell(state_.last_reset())},
                       state_.last_reset()});
    return out;
}

std::vector<state_window::cells> state_window::transponder_rows() const {
    std::vector<cells> out;
    for (const auto& t : state_.transponders())
        out.push_back(
            {t.address,
             {t.address, t.section, t.present ? tr("present") : tr("absent"), time_cell(t.changed)},
             t.changed});
    return out;
}

std::vector<state_window::cells> state_window::device_rows() const {
    std::vector<cells> out;
    int key = 0;
    for (const auto& d : state_.devices()) {
        QString identity = QStringLiteral("-");
        if (d.manufacturer >= 0)
            identity = tr("manufacturer %1 developer %2 product %3 serial %4")
                           .arg(d.manufacturer)
                           .arg(d.developer)
                           .arg(d.product)
                           .arg(d.serial);
        if (d.model) identity = QString::fromLatin1(d.model);
        out.push_back({key++,
                       {word(msg::device_kind_word(d.kind)), d.id,
                        d.address ? QVariant(d.address) : QVariant(QStringLiteral("-")), identity,
                        static_cast<qulonglong>(d.messages), time_cell(d.last_seen)},
                       d.last_seen});
    }
    return out;
}

// ---- Reading all slots ---------------------------------------------------------------------

bool state_window::scanning() const {
    return scan_thread_.joinable() && !scan_over_;
}

bool state_window::start_scan() {
    if (scanning()) return true;
    finish_scan();
    if (!hub_.connected()) {
        status_->setText(tr("Not connected: connect the console to read the slots."));
        return false;
    }
    hub_.attach(scan_ctx_);
    scan_attached_ = true;
    scan_done_ = 0;
    scan_over_ = false;
    scan_restart_ = false;
    {
        std::lock_guard hold(scan_lock_);
        scan_error_.clear();
    }
    status_->setText(tr("Reading the slots..."));
    scan_thread_ = std::jthread([this](std::stop_token stop) { scan_loop(stop); });
    show_scan_state();
    return true;
}

// The thread ends before its next read; one waiting for its reply ends when that comes (or
// times out), without holding the window up meanwhile.
void state_window::cancel_scan() {
    if (!scanning()) return;
    scan_thread_.request_stop();
    scan_wake_.notify_all();
    status_->setText(tr("Cancelling..."));
    show_scan_state();
}

// Joins a thread that has ended (or was told to) and lets go of its context.
void state_window::finish_scan() {
    if (scan_thread_.joinable()) scan_thread_.join();
    if (scan_attached_) {
        hub_.detach(scan_ctx_);
        scan_attached_ = false;
    }
}

void state_window::show_scan_state() {
    const bool running = scanning();
    if (scan_thread_.joinable() && !running) { // ended on its own since the last look
        finish_scan();
        std::string error;
        {
            std::lock_guard hold(scan_lock_);
            error = scan_error_;
        }
        const int total = static_cast<int>(msg::scan_slots().size());
        if (!error.empty())
            status_->setText(QString::fromStdString(error));
        else if (scan_done_ < total)
            status_->setText(tr("Reading the slots was cancelled after %1 of %2.")
                                 .arg(scan_done_.load())
                                 .arg(total));
        else
            status_->setText(tr("Read %1 slots.").arg(total));
    }
    scan_->setEnabled(!running);
    cancel_->setEnabled(running && !scan_thread_.get_stop_token().stop_requested());
    progress_->setVisible(running);
    cancel_->setVisible(running);
    progress_->setValue(scan_done_);
}

void state_window::scan_loop(std::stop_token stop) {
    const auto slots = msg::scan_slots();
    const auto spacing = std::chrono::milliseconds(msg::scan_spacing_ms(scan_share));
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        {
            std::unique_lock hold(scan_lock_);
            // Spaced from the start of one read to the start of the next.
            scan_wake_.wait_until(hold, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) break;
        if (scan_restart_.exchange(false)) {
            i = 0;
            scan_done_ = 0;
        }
        next = std::chrono::steady_clock::now() + spacing;
        console::values v;
        v.slot = slots[i];
        vrk_loconet_msg cmd = console::build(console::command::read_slot, v);
        try {
            console::send(scan_ctx_, cmd);
        } catch (const vrk_exception& e) {
            std::lock_guard hold(scan_lock_);
            scan_error_ = std::string(e.text());
            break;
        }
        scan_done_ = static_cast<int>(i) + 1;
    }
    scan_over_ = true;
}

} // namespace ferrovane::app
