#include "app/console_dialog.hpp"

#include "app/ports.hpp"
#include "app/resources.hpp"
#include "drv/vrk_exception.hpp"
#include "msg/full_decode.hpp"
#include "tools/link_options.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

namespace ferrovane::app {

namespace {

enum class exchange { integer, radio, check };

// The data exchange in its order. Ranges are the dialog's; what a message can carry is
// checked by the command itself.
struct ddx_field {
    int id;
    int CTestDlg::*member;
    exchange kind;
    std::optional<console::field> field; // the value a command checks; its name is shown
    bool ranged;
    int min, max;
};

constexpr ddx_field ddx_fields[] = {
    {IDC_SLOT, &CTestDlg::m_nSlot, exchange::integer, console::field::slot, false, 0, 0},
    {IDC_CV, &CTestDlg::m_nCV, exchange::integer, console::field::cv, true, 1, 1024},
    {IDC_CV_VALUE, &CTestDlg::m_nCVValue, exchange::integer, console::field::cv_value, true, 0,
     255},
    {IDC_LOCO_ADR, &CTestDlg::m_nLocoAdr, exchange::integer, console::field::loco_adr, true, 0,
     9999},
    {IDC_SW_CLOSED, &CTestDlg::m_nSwDir, exchange::radio, std::nullopt, false, 0, 0},
    {IDC_SW_ADR, &CTestDlg::m_nSwAdr, exchange::integer, console::field::sw_adr, true, 1, 9999},
    {IDC_SW_ON, &CTestDlg::m_bSwOn, exchange::check, std::nullopt, false, 0, 0},
    {IDC_SPEED_VALUE, &CTestDlg::m_nSpeed, exchange::integer, console::field::speed, true, 0, 123},
};

// The command buttons and what each sends.
struct command_button {
    int id;
    console::command cmd;
};
constexpr command_button command_buttons[] = {
    {IDC_POWER_OFF, console::command::power_off}, {IDC_POWER_ON, console::command::power_on},
    {IDC_READ_SLOT, console::command::read_slot}, {IDC_CV_READ, console::command::cv_read},
    {IDC_CV_WRITE, console::command::cv_write},   {IDC_REQ_LOCO, console::command::loco_adr},
    {IDC_REQ_SW, console::command::sw_req},       {IDC_SW_STATE, console::command::sw_state},
    {IDC_REQ_SW_ACK, console::command::sw_ack},   {IDC_SPEED, console::command::speed},
};

// The radio buttons of the group that starts at IDC_SW_CLOSED, in index order.
constexpr int sw_dir_buttons[] = {IDC_SW_CLOSED, IDC_SW_THROWN};

// The edit box that holds each value a command checks.
int control_of(console::field f) {
    for (const ddx_field& d : ddx_fields)
        if (d.field == f) return d.id;
    return IDC_SLOT;
}

class wait_cursor {
public:
    explicit wait_cursor(dlg_view& view) : view_(view) { view_.begin_wait_cursor(); }
    wait_cursor(const wait_cursor&) = delete;
    wait_cursor& operator=(const wait_cursor&) = delete;
    ~wait_cursor() { view_.end_wait_cursor(); }

private:
    dlg_view& view_;
};

// A message text as the monitor box shows it: its "\r\n" become line breaks of the box.
// Returns the entry's number of lines.
int append_entry(std::string& out, const char* text) {
    int lines = 1;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            out += '\n';
            ++lines;
            if (*p == '\r' && p[1] == '\n') ++p;
        } else {
            out += *p;
        }
    }
    out += '\n';
    return lines;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02Xh", v & 0xFFu);
    return b;
}

// The station's code in a reply: an acknowledgement's opcode and code, else the opcode.
std::string station_code(const vrk_loconet_msg& reply) {
    if (reply.opc == OPC_LONG_ACK)
        return "OPC_LONG_ACK " + hex2(reply.u.long_ack.lopc) + ", code " +
               hex2(reply.u.long_ack.ack1);
    return std::string(opc_name(reply.opc));
}

// A monitor text on one line, its runs of blanks and line breaks made single blanks.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\r' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace

std::string track_failure_message(std::string_view caption, int cv, std::uint8_t pstat) {
    // The programmer's status bits, the most telling first.
    static constexpr std::pair<std::uint8_t, std::string_view> reasons[] = {
        {0x08, "the task was aborted"},
        {0x04, "no read acknowledge from the decoder"},
        {0x02, "no write acknowledge from the decoder"},
        {0x01, "no decoder detected"},
    };
    std::string_view reason = "the station reported a failure";
    for (auto [bit, text] : reasons)
        if (pstat & bit) {
            reason = text;
            break;
        }
    char status[8];
    std::snprintf(status, sizeof status, "0x%02X", pstat);
    return std::string(caption) + " of CV " + std::to_string(cv) +
           " failed on the programming track: " + std::string(reason) + " (status " + status + ").";
}

std::pair<std::string, bool> command_outcome(console::command c, const console::values& v,
                                             const std::optional<vrk_loconet_msg>& reply) {
    using cmd = console::command;
    const std::string caption(console::info(c).caption);
    const bool programming = c == cmd::cv_read || c == cmd::cv_write;
    const std::string what = programming ? caption + " of CV " + std::to_string(v.cv) : caption;
    const console::answer a = console::judge(c, reply);
    if (a.what == console::verdict::confirmed) return {what + ": sent, its echo confirmed.", false};
    if (a.what == console::verdict::refused) {
        const std::string code = " (" + station_code(*reply) + ").";
        switch (c) {
        case cmd::loco_adr:
            return {caption + ": no free slot for address " + std::to_string(v.loco_adr) + code,
                    true};
        case cmd::sw_ack:
            return {caption + ": switch " + std::to_string(v.sw_adr) +
                        " refused by the command station" + code,
                    true};
        default:
            return {what + ": refused by the command station" + code, true};
        }
    }
    if (programming && a.what == console::verdict::failed_on_track)
        return {track_failure_message(caption, v.cv, a.pstat), true};
    if (a.what == console::verdict::value_read)
        return {what + ": value " + std::to_string(a.value) + ".", false};
    if (c == cmd::cv_write)
        return {what + ": value " + std::to_string(v.cv_value) + " written.", false};
    char buf[monitor_text_size];
    return {caption + ": " + one_line(format_msg(*reply, std::span<char, monitor_text_size>(buf))),
            false};
}

std::string program_name() {
    return executable_path().stem().string();
}

CTestDlg::CTestDlg(dlg_view& view, std::filesystem::path settings, vrk_port_resolver resolve)
    : m_profile(settings.empty() ? settings_location_for(executable_path())
                                 : settings_location{std::move(settings)}),
      m_hub(std::move(resolve)), view_(view), title_(program_name()) {}

void CTestDlg::on_init_dialog(const std::vector<std::string>& ports, const std::string& preselect,
                              const std::optional<vrk_link_settings>& link) {
    update_data(false);
    m_strPort = m_profile.get_string(setting_section, setting_port_key, default_port);
    std::vector<std::string> choices = ports;
    const std::string& wanted = preselect.empty() ? m_strPort : preselect;
    int selected = -1;
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (port_of_choice(choices[i]) == wanted) selected = static_cast<int>(i);
    // A device named by its path (an adapter's by-id name, a link) may be missing from the
    // list while it is unplugged; the user's choice is kept all the same.
    if (selected < 0 && (!preselect.empty() || wanted.find('/') != std::string::npos)) {
        choices.push_back(wanted);
        selected = static_cast<int>(choices.size() - 1);
    }
    view_.set_ports(choices, selected < 0 ? 0 : selected);
    view_.set_item_text(IDC_CONNECT, std::string(connect_caption));

    const std::string lines = m_profile.get_string(setting_section, setting_monitor_lines_key, "");
    if (!lines.empty()) {
        const std::optional<int> n = console::parse_int(lines);
        if (n && *n >= 1 && *n <= max_monitor_lines)
            monitor_limit_ = *n;
        else
            note("Settings: " + std::string(setting_monitor_lines_key) + "=" + lines + " in " +
                 m_profile.path().string() + " is not a number of lines from 1 to " +
                 std::to_string(max_monitor_lines) + "; the monitor keeps " +
                 std::to_string(monitor_limit_) + ".");
    }
    view_.set_monitor_limit(monitor_limit_);
    m_hub.driver().set_link_settings(heard(link ? *link : saved_link()));
    view_.set_adapter_choice(m_hub.driver().link_settings().adapter);
}

void CTestDlg::on_adapter_choice(const std::string& kind) {
    vrk_link_settings s = m_hub.driver().link_settings();
    if (s.adapter == kind) return;
    s.adapter = kind;
    s.baud = 0; // a rate chosen for one kind is not another's
    m_hub.driver().set_link_settings(heard(s));
}

vrk_link_settings CTestDlg::heard(vrk_link_settings s) const {
    s.on_event = [notices = link_notices_](const vrk_link_event& e) {
        using kind = vrk_link_event::kind;
        if (e.what != kind::lost && e.what != kind::back) return;
        std::lock_guard hold(notices->lock);
        if (notices->said.size() >= link_notices::limit) notices->said.pop_front();
        notices->said.push_back(e);
    };
    return s;
}

void CTestDlg::show_link_notices() {
    std::deque<vrk_link_event> said;
    {
        std::lock_guard hold(link_notices_->lock);
        said.swap(link_notices_->said);
    }
    // The newest says where the connection stands; the monitor keeps the whole story.
    for (const vrk_link_event& e : said) {
        const bool lost = e.what == vrk_link_event::kind::lost;
        const std::string text = "LocoNet over TCP: " + e.text + ".";
        note(text);
        view_.show_outcome(text, lost);
    }
}

bool CTestDlg::port_gone() {
    if (view_.item_text(IDC_CONNECT) == connect_caption) return false;
    if (!m_hub.driver().io_failure()) return false;
    view_.set_item_text(IDC_CONNECT, std::string(port_gone_caption));
    return true;
}

vrk_link_settings CTestDlg::saved_link() {
    vrk_link_settings s;
    std::string error;
    const std::string kind = m_profile.get_string(setting_section, setting_adapter_key, "");
    if (!kind.empty() && !tools::parse_adapter_kind(kind, s.adapter, error))
        note("Settings: " + error + " in " + m_profile.path().string() + "; auto is used.");
    const std::string baud = m_profile.get_string(setting_section, setting_baud_key, "");
    if (!baud.empty() && baud != "0" && !tools::parse_baud(baud, s.baud, error))
        note("Settings: " + error + " in " + m_profile.path().string() +
             "; the kind's own is used.");
    s.flow_control = m_profile.get_string(setting_section, setting_flow_control_key, "1") != "0";
    return s;
}

bool CTestDlg::save_link() {
    const vrk_link_settings& s = m_hub.driver().link_settings();
    const vrk_link_settings defaults;
    // A file that never had a choice other than the default keeps its one value.
    const auto put = [this](std::string_view key, const std::string& value, bool is_default) {
        constexpr std::string_view absent = "\x01";
        if (is_default && m_profile.get_string(setting_section, key, absent) == absent) return true;
        return m_profile.put_string(setting_section, key, value);
    };
    return put(setting_adapter_key, s.adapter, s.adapter == defaults.adapter) &&
           put(setting_baud_key, std::to_string(s.baud), s.baud == defaults.baud) &&
           put(setting_flow_control_key, s.flow_control ? "1" : "0",
               s.flow_control == defaults.flow_control);
}

void CTestDlg::note(const std::string& text) {
    std::string entry;
    const int lines[] = {append_entry(entry, text.c_str())};
    view_.prepend_monitor(entry, lines);
}

bool CTestDlg::update_data(bool save_and_validate) {
    for (const ddx_field& f : ddx_fields) {
        int& member = this->*f.member;
        switch (f.kind) {
        case exchange::integer: {
            if (!save_and_validate) {
                view_.set_item_text(f.id, std::to_string(member));
                break;
            }
            const std::string_view name = console::info(*f.field).name;
            if (auto v = console::parse_int(view_.item_text(f.id))) {
                member = *v;
            } else {
                view_.warn(title_, console::integer_message(name));
                view_.focus_item(f.id);
                return false;
            }
            if (f.ranged && (member < f.min || member > f.max)) {
                // The range a command checks too, so that a field has one message: the
                // dialog's own range is never narrower.
                const console::field_info& carried = console::info(*f.field);
                view_.warn(title_, console::range_message(name, carried.min, carried.max));
                view_.focus_item(f.id);
                return false;
            }
            break;
        }
        case exchange::radio:
            if (save_and_validate) {
                member = -1;
                for (std::size_t i = 0; i < std::size(sw_dir_buttons); ++i)
                    if (view_.is_checked(sw_dir_buttons[i])) {
                        member = static_cast<int>(i);
                        break;
                    }
            } else {
                for (std::size_t i = 0; i < std::size(sw_dir_buttons); ++i)
                    view_.set_checked(sw_dir_buttons[i], member == static_cast<int>(i));
            }
            break;
        case exchange::check:
            if (save_and_validate)
                member = view_.is_checked(f.id) ? 1 : 0;
            else
                view_.set_checked(f.id, member != 0);
            break;
        }
    }
    return true;
}

void CTestDlg::on_button(int id) {
    if (id == IDC_CONNECT) return on_connect();
    if (id == IDC_CLEAR) return on_clear_screen();
    for (const command_button& b : command_buttons)
        if (b.id == id) return on_command(b.cmd);
}

bool CTestDlg::on_close_request() {
    return update_data(true);
}

bool CTestDlg::connected() const {
    return view_.item_text(IDC_CONNECT) != connect_caption;
}

void CTestDlg::on_connect() {
    wait_cursor wait(view_);
    const std::string caption = view_.item_text(IDC_CONNECT);
    m_strPort = port_of_choice(view_.item_text(IDC_PORT));
    try {
        if (caption == connect_caption) {
            m_hub.connect(m_strPort);
            if (!(m_profile.put_string(setting_section, setting_port_key, m_strPort) &&
                  save_link()) &&
                !write_failure_said_) {
                write_failure_said_ = true;
                note("Settings: cannot write " + m_profile.path().string() +
                     "; the port will not be remembered.");
            }
            m_ctxMonitor.accept_all = true;
            bus_feed_.take_all(); // nothing of an earlier connection
            bus_sub_ = m_hub.driver().subscribe(bus_feed_);
            m_hub.attach(m_ctxMonitor);
            m_hub.attach(m_ctxCommand);
            view_.set_timer(true);
            view_.set_item_text(IDC_CONNECT, std::string(close_caption));
        } else {
            m_hub.detach(m_ctxMonitor);
            m_hub.detach(m_ctxCommand);
            m_hub.close();
            bus_sub_.reset();
            view_.set_timer(false);
            view_.set_item_text(IDC_CONNECT, std::string(connect_caption));
        }
    } catch (const vrk_exception& e) {
        e.show();
    }
}

console::values CTestDlg::values() const {
    console::values v;
    v.slot = m_nSlot;
    v.cv = m_nCV;
    v.cv_value = m_nCVValue;
    v.loco_adr = m_nLocoAdr;
    v.sw_dir = m_nSwDir;
    v.sw_adr = m_nSwAdr;
    v.sw_on = m_bSwOn;
    v.speed = m_nSpeed;
    return v;
}

void CTestDlg::on_command(console::command c) {
    const console::command_info& cmd_info = console::info(c);
    std::optional<wait_cursor> wait;
    if (cmd_info.reads_fields) wait.emplace(view_);
    if (!connected()) {
        view_.warn(title_, "Not connected: choose a port and press \"" +
                               std::string(connect_caption) + "\" before sending " +
                               std::string(cmd_info.caption) + ".");
        return;
    }
    if (port_gone()) {
        const std::string cause = one_line(m_hub.driver().io_failure()->text());
        view_.show_outcome(std::string(cmd_info.caption) + ": not sent, the port is gone.", true);
        view_.warn(title_, std::string(cmd_info.caption) + " not sent: the port is gone (" + cause +
                               "). Press \"" + std::string(port_gone_caption) +
                               "\" and connect again.");
        return;
    }
    if (cmd_info.reads_fields && !update_data(true)) return;
    const console::values v = values();
    if (auto bad = console::check(c, v)) {
        view_.warn(title_, bad->message);
        view_.focus_item(control_of(bad->id));
        return;
    }
    vrk_loconet_msg cmd = console::build(c, v);
    // The wait runs aside while the window goes on painting and showing the traffic; what it
    // raised is shown here, on the window's own thread.
    std::optional<vrk_loconet_msg> reply;
    std::optional<vrk_exception> error;
    view_.run_waiting([&] {
        try {
            reply = console::send(m_ctxCommand, cmd);
        } catch (const vrk_exception& e) {
            error = e;
        }
    });
    view_.command_ended();
    port_gone();
    if (error) {
        view_.show_outcome(std::string(cmd_info.caption) + ": " + one_line(error->text()), true);
        if (!view_.close_requested()) error->show();
        return;
    }
    const auto [outcome, failure] = command_outcome(c, v, reply);
    view_.show_outcome(outcome, failure);
    // A refusal (failed) is the station's answer and gets no box; a task that failed on the
    // track carries no value, only the command's own guess echoed back.
    const console::answer a = console::judge(c, reply);
    if (c == console::command::cv_read && a.what == console::verdict::failed_on_track) {
        if (!view_.close_requested())
            view_.warn(title_, track_failure_message(cmd_info.caption, v.cv, a.pstat));
    } else if (a.what == console::verdict::value_read) {
        m_nCVValue = a.value;
        update_data(false);
    }
}

void CTestDlg::set_full_decoding(bool on) {
    full_decoding_ = on;
}

namespace {

// A feed's messages as records for the monitor's texts: decoded where the table reads them,
// else with opc 0 and the bytes as framing took them. Stray bytes have no line here.
std::deque<vrk_loconet_msg> records_of(const std::deque<vrk_bus_feed::entry>& entries) {
    std::deque<vrk_loconet_msg> records;
    for (const vrk_bus_feed::entry& e : entries) {
        if (e.stray) continue;
        vrk_loconet_msg raw{};
        std::copy(e.bytes.begin(), e.bytes.begin() + e.len, raw.raw);
        raw.len = e.len;
        raw.own = e.own;
        raw.stamp = e.stamp;
        vrk_loconet_msg& r = records.emplace_back(raw);
        if (!decode_msg(r)) r = raw;
    }
    return records;
}

} // namespace

void CTestDlg::on_timer() {
    port_gone();
    show_link_notices();
    // Taken in one step, so that the parse thread never waits on the formatting. Both hold
    // the same traffic; full decoding shows the whole bus, the table's messages and the rest
    // in their order, from the feed.
    const bool full = full_decoding();
    std::deque<vrk_loconet_msg> taken = m_ctxMonitor.take_all();
    const std::deque<vrk_bus_feed::entry> bus = bus_feed_.take_all();
    if (full) taken = records_of(bus);
    if (taken.empty()) return;
    entries_shown_ += taken.size();
    // Every entry takes a line at least, so no more than the bound's newest can stay.
    const std::size_t keep = std::min(taken.size(), static_cast<std::size_t>(monitor_limit_));
    std::string batch; // newest first
    std::vector<int> lines;
    lines.reserve(keep);
    char buf[monitor_text_size];
    for (auto it = taken.rbegin(); it != taken.rbegin() + static_cast<std::ptrdiff_t>(keep); ++it)
        if (full || it->opc == 0)
            lines.push_back(append_entry(batch, msg::full_monitor_text(*it).c_str()));
        else
            lines.push_back(
                append_entry(batch, format_msg(*it, std::span<char, monitor_text_size>(buf))));
    view_.prepend_monitor(batch, lines);
}

void CTestDlg::on_clear_screen() {
    view_.clear_monitor();
}

} // namespace ferrovane::app
