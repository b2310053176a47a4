// The bus at a glance, in a window of its own: a tab per table of the bus state model
// (msg/bus_state), sortable and filterable, each change highlighted for a moment. It follows
// the driver through a feed of its own, so it shows what the bus says whether or not the
// dialog's monitor runs, and "Read all slots" reads every slot with READ SLOT, spaced to a
// fifth of the bus, on a thread of its own so that the window stays live meanwhile.
#pragma once

#include "drv/bus_feed.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "msg/bus_state.hpp"

#include <QTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class vrk_loconet_hub;

namespace ferrovane::app {

class state_window : public QWidget {
    Q_OBJECT

public:
    enum class tab { slots, switches, sensors, system, transponding, devices };
    static constexpr int tab_count = 6;
    static constexpr int highlight_ms = 1500;
    static constexpr double scan_share = 0.2; // of the bus, at most

    // The hub must outlive the window.
    explicit state_window(vrk_loconet_hub& hub, QWidget* parent = nullptr);
    ~state_window() override;

    // Takes what the feed holds into the model and brings the tables up to date; the
    // window's timer calls it.
    void refresh();

    // Starts reading every slot; false (and a line below the tables) when not connected.
    bool start_scan();
    void cancel_scan();
    bool scanning() const;

    const msg::bus_state& state() const { return state_; }
    QTableView* table(tab t) const;
    QStandardItemModel* model(tab t) const;
    QTabWidget* tabs() const { return tabs_; }
    QLineEdit* filter() const { return filter_; }
    QCheckBox* free_slots() const { return free_slots_; }
    QPushButton* scan_button() const { return scan_; }
    QPushButton* cancel_button() const { return cancel_; }
    QProgressBar* progress() const { return progress_; }
    QLabel* status_line() const { return status_; }
    // The row of `key` (slot, switch or sensor number, ...) in a tab's model, -1 if not shown.
    int row_of(tab t, int key) const;
    bool highlighted(tab t, int key) const;

private:
    // One table's rows by key, what each showed last and when it lights up.
    struct row_state {
        msg::state_time changed = 0;
        qint64 highlight_until = 0; // ms on the window's clock; 0: not lit
    };
    struct table_data {
        QStandardItemModel* model = nullptr;
        QSortFilterProxyModel* proxy = nullptr;
        QTableView* view = nullptr;
        std::map<int, row_state> rows;
        bool filled = false; // the first fill lights nothing
    };
    struct cells {
        int key;
        std::vector<QVariant> values;
        msg::state_time changed;
    };

    void build_table(tab t, const QStringList& headings);
    void update_table(tab t, const std::vector<cells>& wanted, qint64 now);
    std::vector<cells> slot_rows() const;
    std::vector<cells> switch_rows() const;
    std::vector<cells> sensor_rows() const;
    std::vector<cells> system_rows(msg::state_time now) const;
    std::vector<cells> transponder_rows() const;
    std::vector<cells> device_rows() const;
    void scan_loop(std::stop_token stop);
    void finish_scan();
    void show_scan_state();

    vrk_loconet_hub& hub_;
    msg::bus_state state_;
    vrk_bus_feed feed_;
    vrk_subscription subscription_;
    std::uint32_t resets_seen_ = 0;

    QTabWidget* tabs_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* free_slots_ = nullptr;
    QPushButton* scan_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    table_data tables_[tab_count];
    QTimer timer_;

    // The scan: its own context (attached while it runs), its thread, and what it tells the
    // window through atomics and one string under a lock.
    vrk_loconet_ctx scan_ctx_{false};
    std::jthread scan_thread_;
    std::mutex scan_lock_;
    std::condition_variable_any scan_wake_;
    std::string scan_error_;                // guarded by scan_lock_
    std::atomic<int> scan_done_{0};         // slots read
    std::atomic<bool> scan_over_{false};    // the thread has ended
    std::atomic<bool> scan_restart_{false}; // start from the first slot again
    bool scan_attached_ = false;
};

} // namespace ferrovane::app
