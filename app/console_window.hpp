// The main dialog's window: the controls of dialog 102 laid out in dialog units, and the
// toolkit's events forwarded to CTestDlg, which owns everything the console uses.
#pragma once

#include "app/bus_history.hpp"
#include "app/console_dialog.hpp"
#include "app/dialog_units.hpp"

#include <QDialog>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

class QComboBox;
namespace ferrovane::app {
class module_window;
class monitor_window;
class programmer_window;
class state_window;
} // namespace ferrovane::app
class QLabel;
class QPlainTextEdit;
class QScrollArea;

namespace ferrovane::app {

// Shows a warning box with a title and a text, returning when the user has closed it.
using warning_sink = std::function<void(const std::string& title, const std::string& text)>;

struct window_options {
    std::filesystem::path settings;        // empty: the file beside the executable
    std::vector<std::string> ports;        // the port box's choices
    std::string preselect;                 // a port to select instead of the saved one
    warning_sink warn;                     // the data exchange's and the buttons' own boxes
    vrk_port_resolver resolve;             // port names the program serves itself ("SIM")
    std::optional<vrk_link_settings> link; // --adapter and its kin, before the saved choice
    // Looks for LocoNet-over-TCP servers on the network, on a thread of its own, for the port
    // box to offer beside its ports ("lbserver://HOST:PORT (name)"); none when empty.
    std::function<std::vector<std::string>()> find_servers;
};

// Takes away the keys and clicks that reach the windows while it is installed, so that the
// window system's other events (a close request) can be taken without them.
class input_drop : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override;
};

class console_window : public QDialog, public dlg_view {
    Q_OBJECT
public:
    explicit console_window(window_options options);
    ~console_window() override;

    CTestDlg& dlg() { return dlg_; }
    // The control with that id (resources.hpp), for the tests and the screenshot script.
    QWidget* item(int id) const;
    // The widget of the template's control at that index (nullptr for the icon kind).
    QWidget* control(std::size_t index) const;
    bool timer_running() const { return timer_.isActive(); }
    int timer_interval_ms() const { return timer_.interval(); }
    const dialog_units& units() const { return units_; }
    QPlainTextEdit* monitor() const;

    // dlg_view
    std::string item_text(int id) const override;
    void set_item_text(int id, const std::string& text) override;
    bool is_checked(int id) const override;
    void set_checked(int id, bool checked) override;
    void set_ports(const std::vector<std::string>& ports, int selected) override;
    // Offers more ports at the end of the port box's list (the servers found).
    void add_port_choices(const std::vector<std::string>& more);
    void focus_item(int id) override;
    void warn(const std::string& title, const std::string& text) override;
    void set_timer(bool running) override;
    void begin_wait_cursor() override;
    void end_wait_cursor() override;
    void prepend_monitor(const std::string& text, std::span<const int> entry_lines = {}) override;
    void clear_monitor() override;
    void command_ended() override;
    void set_monitor_limit(int lines) override;
    void show_outcome(const std::string& text, bool failure) override;
    void run_waiting(const std::function<void()>& work) override;
    bool close_requested() const override { return close_pending_; }
    void set_adapter_choice(const std::string& kind) override;
    // The interface kind beside the port box.
    QComboBox* adapter_box() const { return adapter_box_; }

    // The line under the controls that tells each command's outcome.
    QLabel* status_line() const { return status_; }
    // The controls' surface: the template's size at least, the monitor box taking the rest.
    QWidget* canvas() const { return canvas_; }
    QScrollArea* scroll_area() const { return scroll_; }

    // Opens the About box modally.
    void show_about();
    // Opens the bus monitor window beside the dialog (or brings it forward).
    void show_bus_monitor();
    monitor_window* bus_monitor() const { return bus_monitor_.get(); }
    // What is kept for that window while it has not been opened; nothing once it has.
    const bus_history* kept() const { return kept_ ? &*kept_ : nullptr; }
    // Opens the bus state window (or brings it forward).
    void show_state_window();
    state_window* bus_state() const { return state_window_.get(); }
    // Opens the programmer window (or brings it forward).
    void show_programmer();
    programmer_window* programmer() const { return programmer_window_.get(); }
    // Opens the module programming window (or brings it forward).
    void show_modules();
    module_window* modules() const { return module_window_.get(); }

public Q_SLOTS:
    // Enter, Esc and the dialog's OK and Cancel never end it; only the close box does.
    void accept() override {}
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void build_controls();
    void monitor_menu(const QPoint& at);
    void clicked(int id);

    void place_monitor();

    dialog_units units_;
    QScrollArea* scroll_ = nullptr;
    QWidget* canvas_ = nullptr;
    QLabel* status_ = nullptr;
    QComboBox* adapter_box_ = nullptr;
    std::map<int, QWidget*> items_;
    std::vector<QWidget*> controls_; // in template order
    QTimer timer_;
    warning_sink warn_;
    // A button's handler runs (and may wait on the bus or in a box); a close request meanwhile
    // is kept and carried out when the handler has returned.
    int monitor_limit_ = default_monitor_lines;
    // Lines of each entry the box holds, newest first, so that the bound drops whole entries.
    std::deque<int> entry_lines_;
    int monitor_lines_ = 0;
    bool fitted_ = false; // made to fit its screen once, when first shown
    bool busy_ = false;
    bool close_pending_ = false;
    input_drop input_drop_;
    // The servers being looked for; a window closed meanwhile waits for the search's end.
    std::future<std::vector<std::string>> servers_;
    QTimer servers_due_;
    std::unique_ptr<monitor_window> bus_monitor_; // subscribed to the driver; may outlive it
    CTestDlg dlg_; // destroyed early, while the widgets it reports to still exist
    // The bus since the console connected, until the bus monitor window opens and takes it.
    std::optional<bus_history> kept_;
    // Reads through the dialog's hub, so it goes before it.
    std::unique_ptr<state_window> state_window_;
    // Sends through the dialog's hub too: it goes before it, its task in hand ended.
    std::unique_ptr<programmer_window> programmer_window_;
    std::unique_ptr<module_window> module_window_; // the same
};

// Dialog 100.
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

} // namespace ferrovane::app
