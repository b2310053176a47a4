// The bus monitor window: the bus's history in a table with times, gaps, sources, hex and
// text; freeze, filter and search; copy, save, record and open recordings; statistics and a
// plot of the bus's load. Fed by a subscription to the driver beside the dialog, or filled
// from a recording.
#pragma once

#include "app/bus_history.hpp"
#include "app/monitor_model.hpp"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class vrk_loconet_drv;

namespace ferrovane::tools {
class capture_writer;
}

namespace ferrovane::app {

class monitor_plot;
class send_line;

class monitor_window : public QWidget {
    Q_OBJECT
public:
    // A window over the driver's traffic: subscribed for as long as the window lives.
    monitor_window(vrk_loconet_drv& driver, std::size_t limit, QWidget* parent = nullptr);
    // The same over what was kept of the driver's traffic before the window opened: its rows
    // first, then what its feed brings on.
    monitor_window(vrk_loconet_drv& driver, bus_history kept, QWidget* parent = nullptr);
    // A window over a recording; nothing when it cannot be read, with why in `error`.
    static std::unique_ptr<monitor_window> open_file(const std::filesystem::path& file,
                                                     std::size_t limit, std::string& error,
                                                     QWidget* parent = nullptr);
    ~monitor_window() override;

    // Takes what the feed holds now, as the window's timer does.
    void poll();
    // Rows as a feed would bring them (a recording, a test).
    void add_rows(std::vector<monitor_row> rows);
    // A command of the dialog and its outcome, for the statistics.
    void add_verdict(const std::string& text, bool failure);

    void set_frozen(bool frozen);
    bool frozen() const { return frozen_; }
    std::size_t waiting() const { return held_.size(); }

    // Saves every shown row (or the selected ones) as a recording; false with why in `error`.
    bool save(const std::filesystem::path& file, bool selection_only, std::string& error);
    // Records every row from now on, until stopped (an empty path stops).
    bool record(const std::filesystem::path& file, std::string& error);
    bool recording() const { return writer_ != nullptr; }

    enum class copy_form { text, hex, json };
    QString selection_text(copy_form form) const;

    // Moves the current row to the next (previous) row that holds the search text. True
    // when it did at once; over a long history the search goes on between the window's
    // events (busy()) and moves it when it finds one.
    bool find_next(bool forward = true);
    // A filter or search still at work in slices.
    bool busy() const;
    // How long one slice of that work may hold the window, and how many rows it takes
    // between looks at the clock.
    void set_slice(std::chrono::microseconds budget, std::size_t rows);

    monitor_model& model() { return *model_; }
    QTableView* table() const { return table_; }
    QLineEdit* filter_line() const { return filter_; }
    QLineEdit* search_line() const { return search_; }
    QPushButton* freeze_button() const { return freeze_; }
    QLabel* stats_label() const { return stats_; }
    monitor_plot* plot() const { return plot_; }
    // The line that sends messages and commands on the driver; none over a recording.
    send_line* sender_line() const { return send_line_; }
    // Windows this one opened for recordings (dropped or chosen).
    std::vector<monitor_window*> opened() const; // the recordings it opened, still open
    // The recording opened, if any.
    const std::filesystem::path& file() const { return file_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    monitor_window(monitor_history history, QWidget* parent);
    void live(vrk_loconet_drv& driver);
    void build();
    void take_rows(std::vector<monitor_row> rows, bool stats_now);
    void show_rows(std::vector<monitor_row> rows);
    void apply_filter();
    void start_work();
    void work();
    void filter_done();
    void show_found(std::optional<std::size_t> found);
    void update_stats();
    void copy(copy_form form);
    void save_dialog(bool selection_only);
    void record_dialog();
    void open_dialog();
    void open_in_window(const std::filesystem::path& file);
    void tell(const QString& text);

    std::unique_ptr<monitor_model> model_;
    QTableView* table_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* freeze_ = nullptr;
    QCheckBox* on_top_ = nullptr;
    QCheckBox* full_ = nullptr;
    QLabel* stats_ = nullptr;
    QPlainTextEdit* counts_ = nullptr;
    QLabel* status_ = nullptr;
    monitor_plot* plot_ = nullptr;
    send_line* send_line_ = nullptr;

    std::optional<bus_tap> tap_; // none over a recording
    bool shown_once_ = false;
    QTimer timer_;
    QTimer stats_timer_;
    QTimer work_timer_; // a slice of filtering or searching each turn of the event loop
    std::chrono::microseconds slice_budget_{6000}; // under half a frame: the view needs the rest
    std::size_t slice_rows_ = 256;
    std::optional<monitor_history::search> search_job_;
    bool found_ = false;                      // the last search moved the current row
    std::optional<bool> search_after_filter_; // a search asked for while filtering: forward?
    bool stats_due_ = false;
    bool frozen_ = false;
    std::deque<monitor_row> held_; // arrived while frozen, bounded by the line bound
    std::uint64_t held_lost_ = 0;
    std::uint64_t lost_ = 0; // entries the feed's bound took
    std::unique_ptr<tools::capture_writer> writer_;
    int record_fd_ = -1;
    std::filesystem::path file_;
    std::vector<std::string> verdicts_; // newest last
    std::vector<QPointer<monitor_window>> opened_;
};

} // namespace ferrovane::app
