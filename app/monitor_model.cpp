#include "app/monitor_model.hpp"

#include <QBrush>
#include <QColor>
#include <QFontDatabase>

namespace ferrovane::app {

namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A monitor text on one line of a cell: its lines joined by a blank or two.
QString cell_text(const std::string& text) {
    QString out = qs(text);
    out.replace(QLatin1String("\r\n"), QLatin1String("  "));
    out.replace(QLatin1Char('\n'), QLatin1String("  "));
    return out.trimmed();
}

const char* source_name(monitor_source s) {
    switch (s) {
    case monitor_source::own:
        return "own";
    case monitor_source::refused:
        return "refused";
    case monitor_source::other:
        break;
    }
    return "other";
}

} // namespace

monitor_model::monitor_model(std::size_t limit, QObject* parent)
    : QAbstractTableModel(parent), history_(limit) {}

monitor_model::monitor_model(monitor_history history, QObject* parent)
    : QAbstractTableModel(parent), history_(std::move(history)) {}

int monitor_model::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(history_.shown().size());
}

int monitor_model::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : column_count;
}

std::size_t monitor_model::shown_index(int view_row) const {
    const auto r = static_cast<std::size_t>(view_row);
    return on_top_ ? history_.shown().size() - 1 - r : r;
}

int monitor_model::view_row(std::size_t shown_index) const {
    return static_cast<int>(on_top_ ? history_.shown().size() - 1 - shown_index : shown_index);
}

std::uint64_t monitor_model::seq(int view_row) const {
    return history_.shown()[shown_index(view_row)];
}

const row_texts& monitor_model::texts(std::uint64_t seq) const {
    cached& c = cache_[seq % cache_.size()];
    if (c.seq != seq || c.full != history_.full()) {
        c.seq = seq;
        c.full = history_.full();
        c.texts = texts_of(history_.row(seq), c.full);
    }
    return c.texts;
}

QVariant monitor_model::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const std::uint64_t s = seq(index.row());
    const monitor_row& row = history_.row(s);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case col_time:
            return qs(clock_text(row.time_ms));
        case col_gap: {
            const auto g = history_.gap(s);
            return g ? qs(gap_text(*g)) : QString();
        }
        case col_source:
            return QString::fromLatin1(source_name(row.source));
        case col_hex:
            return qs(texts(s).hex);
        case col_text:
            return cell_text(texts(s).text);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        if (index.column() == col_text) {
            QString t = qs(texts(s).text);
            t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            return t.trimmed();
        }
        return {};
    case Qt::ForegroundRole:
        if (row.source == monitor_source::refused) return QBrush(QColor(0xB0, 0x00, 0x20));
        if (row.source == monitor_source::own) return QBrush(QColor(0x00, 0x40, 0xA0));
        return {};
    case Qt::BackgroundRole:
        if (!highlight_.isEmpty() && (qs(texts(s).hex).contains(highlight_, Qt::CaseInsensitive) ||
                                      qs(texts(s).text).contains(highlight_, Qt::CaseInsensitive)))
            return QBrush(QColor(0xFF, 0xE8, 0x80));
        return {};
    case Qt::FontRole:
        if (index.column() == col_hex || index.column() == col_text)
            return QFontDatabase::systemFont(QFontDatabase::FixedFont);
        return {};
    default:
        return {};
    }
}

QVariant monitor_model::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case col_time:
        return tr("Time");
    case col_gap:
        return tr("Gap");
    case col_source:
        return tr("From");
    case col_hex:
        return tr("Hex");
    case col_text:
        return tr("Message");
    default:
        return {};
    }
}

void monitor_model::append(std::vector<monitor_row> rows) {
    if (rows.empty()) return;
    const std::size_t count = rows.size();
    if (count >= history_.limit()) { // a batch that replaces everything
        beginResetModel();
        for (monitor_row& r : rows)
            history_.add(std::move(r));
        endResetModel();
        return;
    }
    // Room for the batch first, the oldest rows going: at the top of the view, or at its
    // bottom when the newest are on top.
    const std::size_t room = history_.limit() - history_.size();
    if (count > room) {
        const std::uint64_t new_first = history_.first_seq() + (count - room);
        const std::deque<std::uint64_t>& shown = history_.shown();
        const auto gone = static_cast<int>(std::lower_bound(shown.begin(), shown.end(), new_first) -
                                           shown.begin());
        if (gone) {
            const int first = on_top_ ? rowCount() - gone : 0;
            beginRemoveRows({}, first, first + gone - 1);
        }
        history_.drop_oldest(count - room);
        if (gone) endRemoveRows();
    }
    // Then the rows themselves, each judged by the filter as it comes, told as one insertion.
    const int before = rowCount();
    for (monitor_row& r : rows)
        history_.add(std::move(r));
    const int added = rowCount() - before;
    if (added) {
        const int first = on_top_ ? 0 : before;
        beginInsertRows({}, first, first + added - 1);
        endInsertRows();
    }
}

void monitor_model::clear() {
    beginResetModel();
    history_.clear();
    endResetModel();
}

bool monitor_model::set_filter(const QString& line, std::string& error) {
    beginResetModel();
    const bool ok = history_.set_filter(line.toStdString(), error);
    endResetModel();
    return ok;
}

bool monitor_model::refilter_step(std::size_t rows) {
    const int before = rowCount();
    const bool more = history_.refilter_step(rows);
    const int added = rowCount() - before;
    if (added) {
        const int first = on_top_ ? 0 : before;
        beginInsertRows({}, first, first + added - 1);
        endInsertRows();
    }
    return more;
}

void monitor_model::set_full(bool full) {
    beginResetModel();
    history_.set_full(full);
    endResetModel();
}

void monitor_model::set_newest_on_top(bool on_top) {
    if (on_top_ == on_top) return;
    beginResetModel();
    on_top_ = on_top;
    endResetModel();
}

void monitor_model::set_highlight(const QString& needle) {
    highlight_ = needle;
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, column_count - 1),
                           {Qt::BackgroundRole});
}

} // namespace ferrovane::app
