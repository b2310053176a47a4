#include "app/ports.hpp"

#include "sim/port_provider.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ferrovane::app {

std::vector<std::string> port_choices(const fs::path& dev) {
    std::vector<std::string> ports = {"COM1", "COM2", "COM3", "COM4"};
    std::vector<std::string> found;
    std::set<fs::path> covered; // devices that already appear under a stable name
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
        fs::path target = fs::weakly_canonical(e.path(), ec);
        if (ec) continue;
        covered.insert(target);
        found.push_back(e.path().string());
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

} // namespace ferrovane::app
