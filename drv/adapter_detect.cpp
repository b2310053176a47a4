#include "drv/adapter_detect.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct usb_identity {
    std::string vendor;  // "04d8", as sysfs spells it
    std::string product; // "000a"
    std::string name;    // the product string
};

// Known buffered interfaces. A row matches when each of its non-empty fields does; a product
// string matches when it contains the row's text, ignoring case. First match wins.
struct known_interface {
    std::string_view vendor;
    std::string_view product;
    std::string_view name;
    std::string_view kind;
    std::string_view label; // empty: the device's own product string
};

constexpr known_interface known_interfaces[] = {
    {"", "", "LocoBuffer", "locobuffer", ""},
    {"", "", "PR4", "pr3", "PR4"},
    {"", "", "PR3", "pr3", "PR3"},
    // The PR3 reports itself with Microchip's CDC ids.
    {"04d8", "000a", "", "pr3", "PR3"},
    // Command stations whose USB port is a LocoBuffer-kind interface.
    {"", "", "DCS240", "locobuffer", ""},
    {"", "", "DCS210", "locobuffer", ""},
    {"", "", "DCS52", "locobuffer", ""},
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool contains_nocase(const std::string& hay, std::string_view needle) {
    return lower(hay).find(lower(std::string(needle))) != std::string::npos;
}

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// `p` (absolute, as the running system names it) below root.
fs::path under(const fs::path& root, const fs::path& p) {
    return root / p.relative_path();
}

// The tty's name: the device path with its symbolic links (by-id, by-path) followed.
std::optional<std::string> tty_name(const std::string& device, const fs::path& root) {
    std::error_code ec;
    fs::path p = fs::path(device).is_absolute() ? under(root, device) : fs::path(device);
    // A link's target may be absolute on the running system: follow by hand, below root.
    for (int hops = 0; hops < 8 && fs::is_symlink(p, ec); ++hops) {
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) return std::nullopt;
        p = target.is_absolute() ? under(root, target) : p.parent_path() / target;
    }
    std::string name = p.filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

// The USB device above the tty in sysfs: the first directory upwards with an idVendor.
std::optional<usb_identity> identity_of(const std::string& tty, const fs::path& root) {
    std::error_code ec;
    fs::path dir = fs::canonical(root / "sys/class/tty" / tty / "device", ec);
    if (ec) return std::nullopt;
    for (int up = 0; up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        return usb_identity{lower(first_line(dir / "idVendor")),
                            lower(first_line(dir / "idProduct")), first_line(dir / "product")};
    }
    return std::nullopt;
}

bool matches(const known_interface& k, const usb_identity& id) {
    return (k.vendor.empty() || k.vendor == id.vendor) &&
           (k.product.empty() || k.product == id.product) &&
           (k.name.empty() || contains_nocase(id.name, k.name));
}

} // namespace

vrk_detected_adapter vrk_detect_adapter(const std::string& device, const fs::path& root) {
    try {
        const std::optional<std::string> tty = tty_name(device, root);
        const std::optional<usb_identity> id = tty ? identity_of(*tty, root) : std::nullopt;
        if (id)
            for (const known_interface& k : known_interfaces)
                if (matches(k, *id))
                    return {std::string(k.kind), k.label.empty() ? id->name : std::string(k.label)};
    } catch (const std::exception&) {
        // An unreadable tree is an unknown port.
    }
    return {"ms100", {}};
}

std::vector<vrk_detected_port> vrk_detect_ports(const fs::path& root) {
    std::vector<vrk_detected_port> found;
    std::error_code ec;
    const fs::path by_id = root / "dev/serial/by-id";
    for (fs::directory_iterator it(by_id, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = "/dev/serial/by-id/" + it->path().filename().string();
        vrk_detected_adapter a = vrk_detect_adapter(path, root);
        if (a.kind != "ms100") found.push_back({path, std::move(a)});
    }
    std::sort(
        found.begin(), found.end(),
        [](const vrk_detected_port& a, const vrk_detected_port& b) { return a.path < b.path; });
    return found;
}
