// The choices of the port box.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ferrovane::app {

// "COM1" to "COM4", then the serial adapters found under dev, sorted: the stable names of
// dev/serial/by-id where they exist, else dev/ttyUSBn and dev/ttyACMn; then "SIM".
std::vector<std::string> port_choices(const std::filesystem::path& dev = "/dev");

} // namespace ferrovane::app
