// The main dialog's logic, free of any toolkit: its fields and their data exchange, the
// connect button, the ten command buttons, the monitor drain and the close request. The
// window it runs in implements dlg_view and forwards its events here.
#pragma once

#include "app/resources.hpp"
#include "app/vrk_profile.hpp"
#include "drv/console_commands.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrovane::app {

// What the dialog logic asks of its window. Controls are named by their ids (resources.hpp).
class dlg_view {
public:
    virtual ~dlg_view() = default;

    // Edit box text, button caption, or the port box's selected entry.
    virtual std::string item_text(int id) const = 0;
    virtual void set_item_text(int id, const std::string& text) = 0;
    virtual bool is_checked(int id) const = 0;
    virtual void set_checked(int id, bool checked) = 0;
    virtual void set_ports(const std::vector<std::string>& ports, int selected) = 0;
    // Puts the focus on a field and selects its text, for the user to correct it.
    virtual void focus_item(int id) = 0;
    // A warning box under the given title, returning when it has been closed.
    virtual void warn(const std::string& title, const std::string& text) = 0;
    virtual void set_timer(bool running) = 0;
    virtual void begin_wait_cursor() = 0;
    virtual void end_wait_cursor() = 0;
    // Puts text above everything the monitor box holds, without moving what the user reads.
    // The text is entries, newest first, of the given numbers of lines ('\n' ends each);
    // none given: the text is one entry.
    virtual void prepend_monitor(const std::string& text,
                                 std::span<const int> entry_lines = {}) = 0;
    virtual void clear_monitor() = 0;
    // The most lines the monitor box holds; beyond it the oldest go.
    virtual void set_monitor_limit(int lines) = 0;
    // The command's wait is over, before any box about its outcome opens: the window takes
    // what the system asked of it meanwhile (a close request) while nothing blocks it.
    virtual void command_ended() {}
    // A command's outcome, in a line that does not block: what it read, or why the station
    // refused it, with the station's code.
    virtual void show_outcome(const std::string& /*text*/, bool /*failure*/) {}
    // Runs a command's wait. A window keeps painting and showing the traffic meanwhile, its
    // input ignored; without one the work simply runs.
    virtual void run_waiting(const std::function<void()>& work) { work(); }
    // The user asked to close while the command waited: no box is to hold the close up.
    virtual bool close_requested() const { return false; }
    // The interface kind the port is used with ("auto", "ms100", ...), as the window offers it.
    virtual void set_adapter_choice(const std::string& /*kind*/) {}
};

class CTestDlg {
public:
    // The settings file defaults to the one beside the executable; the resolver provides
    // the port names the program serves itself, such as "SIM".
    explicit CTestDlg(dlg_view& view, std::filesystem::path settings = {},
                      vrk_port_resolver resolve = {});
    CTestDlg(const CTestDlg&) = delete;
    CTestDlg& operator=(const CTestDlg&) = delete;
    virtual ~CTestDlg() = default;

    // Fills the fields and the port box: the saved port is selected when it is one of the
    // choices, else the first. A preselected port (given on the command line) is selected
    // instead, and added to the choices when missing.
    // `link` (the command line's --adapter and its kin) goes before the saved choice.
    void on_init_dialog(const std::vector<std::string>& ports, const std::string& preselect = {},
                        const std::optional<vrk_link_settings>& link = {});

    // Reading: copies the controls into the fields in order and stops at the first that
    // fails, with its message and the focus on it. Writing: shows every field.
    bool update_data(bool save_and_validate = true);

    // The window's close request: true when the fields pass and the dialog may end.
    bool on_close_request();

    // A click on a push button of the dialog, as the message map routes it.
    void on_button(int id);
    void on_connect();
    void on_command(console::command c);
    void on_timer();
    void on_clear_screen();
    // The interface kind chosen beside the port; used from the next connection on, and saved
    // with the port once that connection is made.
    void on_adapter_choice(const std::string& kind);

    // The connection state is the connect button's caption.
    bool connected() const;
    // Records the monitor drain has taken since the dialog opened (those of a batch beyond
    // the box's bound fall off unformatted).
    std::uint64_t entries_shown() const { return entries_shown_; }
    int monitor_limit() const { return monitor_limit_; }

    // Full decoding in the monitor: a text for every valid message, those the Parts' table
    // does not know included. Off by default; the monitor's menu switches it.
    void set_full_decoding(bool on);
    bool full_decoding() const { return full_decoding_; }

    // Members in the order of ownership; the hub is destroyed first, so no driver thread
    // outlives a context.
    std::string m_strPort;
    vrk_profile m_profile;
    vrk_loconet_ctx m_ctxMonitor{false};
    vrk_loconet_ctx m_ctxCommand{false};
    vrk_loconet_hub m_hub;
    int m_nSlot = 0;
    int m_nCV = 1;
    int m_nCVValue = 0;
    int m_nLocoAdr = 0;
    int m_nSwDir = 0;
    int m_nSwAdr = 1;
    int m_bSwOn = 1;
    int m_nSpeed = 0;

private:
    // The adapter choice saved with the port, and saving it; notes a bad saved value.
    vrk_link_settings saved_link();
    bool save_link();
    console::values values() const;
    // A line of the program's own above the traffic, for what the user must know.
    void note(const std::string& text);
    // The port failed or went away while connected: the connect button says so. True then.
    bool port_gone();
    // `s` with a listener that keeps what a network link says of its connection for the
    // timer to show.
    vrk_link_settings heard(vrk_link_settings s) const;
    void show_link_notices();

    dlg_view& view_;
    std::uint64_t entries_shown_ = 0;
    int monitor_limit_ = default_monitor_lines;
    bool full_decoding_ = false;
    // The whole bus for full decoding, filled while connected.
    vrk_bus_feed bus_feed_;
    vrk_subscription bus_sub_;
    // A network link's connection lost and back, from the I/O thread to the timer; held by
    // the link's listener too, which may outlive the dialog in the driver's threads.
    struct link_notices {
        static constexpr std::size_t limit = 100;
        std::mutex lock;
        std::deque<vrk_link_event> said;
    };
    std::shared_ptr<link_notices> link_notices_ = std::make_shared<link_notices>();
    bool write_failure_said_ = false; // a settings file that cannot be written is said once
    std::string title_;               // of the dialog's own message boxes: the executable's name
};

// The message-box title the framework would use: the running executable's file name.
std::string program_name();

// What a command's final reply (or its confirmed echo, when none is expected) tells the user:
//   "Req SW with ACK: switch 5 refused by the command station (OPC_LONG_ACK 3Dh, code 00h)."
// The second is true for a refusal or a task that failed on the track.
std::pair<std::string, bool> command_outcome(console::command c, const console::values& v,
                                             const std::optional<vrk_loconet_msg>& reply);

// "CV READ(pg) of CV 17 failed on the programming track: no decoder detected (status 0x01)."
std::string track_failure_message(std::string_view caption, int cv, std::uint8_t pstat);

} // namespace ferrovane::app
