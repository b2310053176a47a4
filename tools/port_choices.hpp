// The ports a user may name: the console's port box and ferrovane-mon ports list them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ferrovane::tools {

// "COM1" to "COM4", then the serial adapters found under dev, sorted: the stable names of
// dev/serial/by-id where they exist, else dev/ttyUSBn and dev/ttyACMn; then "SIM".
// On the running system ("/dev") a known buffered interface is shown with what it is,
// "/dev/serial/by-id/usb-RR-CirKits_LocoBuffer-USB_A1-if00-port0 (LocoBuffer-USB)".
std::vector<std::string> port_choices(const std::filesystem::path& dev = "/dev");

// The port a choice names: the choice without the label port_choices gave it.
std::string port_of_choice(const std::string& choice);

} // namespace ferrovane::tools
