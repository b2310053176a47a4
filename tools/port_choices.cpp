#include "tools/port_choices.hpp"

#include "drv/adapter_detect.hpp"
#include "sim/port_provider.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ferrovane::tools {

std::vector<std::string> port_choices(const fs::path& dev) {
    std::vector<std::string> ports = {"COM1", "COM2", "COM3", "COM4"};
    std::vector<std::string> found;
    std::set<fs::path> covered; // devices that already appear under a stable name
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
        fs::path target = fs::weakly_canonical(e.path(), ec);
        if (ec) continue;
        covered.insert(target);
        std::string choice = e.path().string();
        // Its kind is found again at connect (auto); the label only tells the user.
        if (dev == "/dev")
            if (const auto a = vrk_detect_adapter(choice); !a.label.empty())
                choice += " (" + a.label + ")";
        found.push_back(std::move(choice));
    }
    std::vector<std::string> plain;
    for (const auto& e : fs::directory_iterator(dev, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
        if (covered.count(fs::weakly_canonical(e.path(), ec))) continue;
        plain.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(plain.begin(), plain.end());
    ports.insert(ports.end(), found.begin(), found.end());
    ports.insert(ports.end(), plain.begin(), plain.end());
    ports.emplace_back(sim::port_name);
    return ports;
}

std::string port_of_choice(const std::string& choice) {
    // Device paths have no " (": by-id names use '_' for spaces.
    const std::size_t at = choice.rfind(" (");
    if (at == std::string::npos || choice.back() != ')') return choice;
    return choice.substr(0, at);
}

} // namespace ferrovane::tools
