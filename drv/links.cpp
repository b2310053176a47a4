// Which link a port gets: a transport by its URL's scheme, otherwise a serial port with the
// adapter kind chosen for it.
#include "drv/link_kinds.hpp"

#include <cerrno>
#include <string_view>

namespace pf = ferrovane::platform;

vrk_link_error::vrk_link_error(std::string step, int code, std::string hint)
    : std::system_error(code, std::generic_category()), step_(std::move(step)),
      hint_(std::move(hint)) {}

pf::serial_port vrk_open_serial(const std::string& device, std::uint32_t baud,
                                const pf::serial_port::rate_filter& filter) {
    try {
        return pf::serial_port(device, baud, filter);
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

// The adapter kinds a serial port can have; "auto" picks the first.
constexpr serial_kind serial_kinds[] = {
    {"ms100", vrk_open_ms100},
};

} // namespace

std::unique_ptr<vrk_link> vrk_open_link(const std::string& target,
                                        const vrk_link_settings& settings,
                                        const pf::serial_port::rate_filter& filter) {
    const std::optional<std::string> device = pf::serial_device_path(target);
    if (!device) throw vrk_link_error("CreateFile", ENOENT);
    for (const serial_kind& k : serial_kinds)
        if (settings.adapter == k.name || settings.adapter == "auto")
            return k.open(*device, settings, filter);
    throw vrk_link_error("unknown adapter kind '" + settings.adapter + "'", 0);
}
