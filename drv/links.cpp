// Which link a port gets: a transport by its URL's scheme, otherwise a serial port with the
// adapter kind chosen for it.
#include "drv/adapter_detect.hpp"
#include "drv/link_kinds.hpp"

#include <cerrno>
#include <string_view>

namespace pf = ferrovane::platform;

vrk_link_error::vrk_link_error(std::string step, int code, std::string hint)
    : std::system_error(code, std::generic_category()), step_(std::move(step)),
      hint_(std::move(hint)) {}

pf::serial_port vrk_open_serial(const std::string& device, std::uint32_t baud,
                                const pf::serial_port::rate_filter& filter) {
    return vrk_open_serial(device, pf::serial_line{baud}, filter);
}

pf::serial_port vrk_open_serial(const std::string& device, const pf::serial_line& line,
                                const pf::serial_port::rate_filter& filter) {
    try {
        return pf::serial_port(device, line, filter);
    } catch (const pf::serial_open_error& e) {
        const int code = e.code().value();
        switch (e.step()) {
        case pf::serial_step::open:
            throw vrk_link_error("CreateFile", code,
                                 code == EACCES ? "Membership of the dialout group is the usual "
                                                  "fix (log in again after joining it)."
                                                : "");
        case pf::serial_step::get_line:
            throw vrk_link_error("GetCommState", code);
        case pf::serial_step::set_line:
            throw vrk_link_error("SetCommState", code);
        case pf::serial_step::rate:
            throw vrk_link_error("not support BAUD_USER", 0);
        case pf::serial_step::purge:
            throw vrk_link_error("PurgeComm", code);
        }
        throw;
    }
}

namespace {

using opener = std::unique_ptr<vrk_link> (*)(const std::string&, const vrk_link_settings&,
                                             const pf::serial_port::rate_filter&);

struct serial_kind {
    std::string_view name;
    opener open;
};

// The adapter kinds a serial port can have; "auto" picks by the port's USB identity.
constexpr serial_kind serial_kinds[] = {
    {"ms100", vrk_open_ms100},
    {"locobuffer", vrk_open_locobuffer},
    {"pr3", vrk_open_pr3},
};

struct transport {
    std::string_view scheme; // the port name's prefix, in any letter case
    std::unique_ptr<vrk_link> (*open)(const std::string& address, const vrk_link_settings&);
};

// The transports a port name can choose by its scheme; any other name is a serial port.
constexpr transport transports[] = {
    {"lbserver://", vrk_open_lbserver},
};

bool has_scheme(std::string_view name, std::string_view scheme) {
    if (name.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

} // namespace

std::unique_ptr<vrk_link> vrk_open_link(const std::string& target,
                                        const vrk_link_settings& settings,
                                        const pf::serial_port::rate_filter& filter) {
    for (const transport& t : transports)
        if (has_scheme(target, t.scheme)) return t.open(target.substr(t.scheme.size()), settings);
    const std::optional<std::string> device = pf::serial_device_path(target);
    if (!device) throw vrk_link_error("CreateFile", ENOENT);
    const std::string kind =
        settings.adapter == "auto" ? vrk_detect_adapter(*device).kind : settings.adapter;
    for (const serial_kind& k : serial_kinds)
        if (kind == k.name) return k.open(*device, settings, filter);
    throw vrk_link_error("unknown adapter kind '" + settings.adapter + "'", 0);
}

bool vrk_adapter_kind_known(std::string_view name) noexcept {
    if (name == "auto") return true;
    for (const serial_kind& k : serial_kinds)
        if (name == k.name) return true;
    return false;
}

std::string vrk_no_echo_hint(std::string_view kind, const vrk_link_settings& settings) {
    if (kind == "ms100")
        return "No echo from the adapter, which was taken for a plain MS100-kind adapter. A "
               "LocoBuffer, PR3 or other USB interface needs --adapter locobuffer (or pr3).";
    if (kind == "locobuffer" || kind == "pr3") {
        const auto limit = settings.echo_limit.count() > 0 ? settings.echo_limit.count() : 500;
        return "The " + std::string(kind) + " interface did not echo the message within " +
               std::to_string(limit) +
               " ms. A plain MS100-kind adapter needs --adapter ms100; otherwise check the "
               "baud rate (--baud) and that the interface is powered" +
               (kind == "pr3" ? std::string(" and not in programmer mode.") : std::string("."));
    }
    return {};
}
