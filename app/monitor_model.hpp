// The bus monitor's table: the rows a monitor_history lets through, as the view asks for them,
// newest at the bottom or at the top. Texts are made only for the rows the view shows.
#pragma once

#include "app/monitor_history.hpp"

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace ferrovane::app {

class monitor_model : public QAbstractTableModel {
    Q_OBJECT
public:
    enum column { col_time, col_gap, col_source, col_hex, col_text, column_count };

    explicit monitor_model(std::size_t limit, QObject* parent = nullptr);
    // Over rows kept before the model was made.
    explicit monitor_model(monitor_history history, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Appends rows at the newest end, the oldest beyond the bound going.
    void append(std::vector<monitor_row> rows);
    void clear();

    // False with `error` set for a bad term. The rows are then judged in steps
    // (refilter_step), those that pass appearing as they are judged.
    bool set_filter(const QString& line, std::string& error);
    void set_full(bool full);
    // Judges up to `rows` more rows; false once all are.
    bool refilter_step(std::size_t rows);
    bool refiltering() const { return history_.refiltering(); }
    bool full() const { return history_.full(); }
    void set_newest_on_top(bool on_top);
    bool newest_on_top() const { return on_top_; }
    // Rows that hold it are highlighted; empty: none.
    void set_highlight(const QString& needle);
    const QString& highlight() const { return highlight_; }

    // The history index (into shown()) of a view row and back.
    std::size_t shown_index(int view_row) const;
    int view_row(std::size_t shown_index) const;
    // The seq of a view row.
    std::uint64_t seq(int view_row) const;

    const monitor_history& history() const { return history_; }
    // Silent seconds for the statistics; true when one was added.
    bool advance_clock(std::int64_t now_ms) { return history_.advance(now_ms); }

private:
    // The texts of a row the view shows, made once for all its cells and repaints.
    const row_texts& texts(std::uint64_t seq) const;

    monitor_history history_;
    struct cached {
        std::uint64_t seq = ~std::uint64_t{0};
        bool full = false;
        row_texts texts;
    };
    // Direct-mapped by seq: room for every row of a tall window many times over.
    mutable std::vector<cached> cache_ = std::vector<cached>(2048);
    bool on_top_ = false;
    QString highlight_;
};

} // namespace ferrovane::app
