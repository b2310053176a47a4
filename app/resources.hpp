// The console's dialog templates, strings and names, as data: what the windows are built
// from. Positions and sizes are dialog units (a quarter of the font's average character
// width, an eighth of its height).
#pragma once

#include <span>
#include <string_view>

namespace ferrovane::app {

enum ctl : int {
    IDC_CONNECT = 1000,
    IDC_PORT = 1001,
    IDC_POWER_OFF = 1003,
    IDC_POWER_ON = 1004,
    IDC_MONITOR = 1005,
    IDC_READ_SLOT = 1009,
    IDC_SLOT = 1010,
    IDC_CV_WRITE = 1011,
    IDC_CV = 1012,
    IDC_CV_VALUE = 1013,
    IDC_CV_READ = 1014,
    IDC_CLEAR = 1015,
    IDC_REQ_LOCO = 1016,
    IDC_LOCO_ADR = 1017,
    IDC_SW_CLOSED = 1018,
    IDC_SW_THROWN = 1019,
    IDC_SW_ON = 1020,
    IDC_SW_ADR = 1021,
    IDC_REQ_SW = 1022,
    IDC_SW_STATE = 1023,
    IDC_REQ_SW_ACK = 1024,
    IDC_SPEED = 1025,
    IDC_SPEED_VALUE = 1026,
    IDC_STATIC = -1,
};

enum class ctl_kind {
    push_button,
    default_button,
    combo_list, // drop-down list, no typing
    edit,
    monitor_edit, // multi-line, accepts Enter, vertical scroll bar
    label,
    group_box,
    radio_first, // starts a radio group
    radio,
    check_box,
    icon,
};

struct ctl_template {
    int id;
    ctl_kind kind;
    std::string_view text;
    int x, y, w, h;
    bool tab_stop;
};

struct dialog_template {
    std::string_view caption;
    std::string_view font; // asked for first, then under its Latin name
    std::string_view font_latin;
    std::string_view fallback_font; // the fixed or proportional Japanese font Debian ships
    bool fixed_pitch;               // the last resort is the system's fixed or general font
    int point_size;
    int w, h;
    std::span<const ctl_template> controls; // creation order, which is the tab order
};

// Dialog 102, the main dialog.
extern const dialog_template main_dialog;
// Dialog 100, the About box.
extern const dialog_template about_dialog;

// The connect button's captions, which are the dialog's connection state.
inline constexpr std::string_view connect_caption = "Connect Loconet↑";
inline constexpr std::string_view close_caption = "Close Loconet↓";
// Still connected, but the port failed or went away: pressing it closes.
inline constexpr std::string_view port_gone_caption = "Close Loconet↓ (port gone)";

// String 101: the About entry of the window's menu.
inline constexpr std::string_view about_entry = "Ferrovane のﾊﾞｰｼﾞｮﾝ情報(&A)...";

// The settings file's one value.
inline constexpr std::string_view setting_section = "SETTING";
inline constexpr std::string_view setting_port_key = "COMMPORT";
inline constexpr std::string_view default_port = "COM1";
// The adapter kind, host rate and flow control used with the port, saved beside it.
inline constexpr std::string_view setting_adapter_key = "ADAPTER";
inline constexpr std::string_view setting_baud_key = "BAUD";
inline constexpr std::string_view setting_flow_control_key = "FLOWCONTROL";
// How many lines the monitor box keeps, newest first; the oldest beyond fall off.
inline constexpr std::string_view setting_monitor_lines_key = "MONITORLINES";
inline constexpr int default_monitor_lines = 100'000;
inline constexpr int max_monitor_lines = 10'000'000;

// The monitor timer's interval.
inline constexpr int monitor_interval_ms = 500;

} // namespace ferrovane::app
