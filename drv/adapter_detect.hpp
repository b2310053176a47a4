// Which adapter kind a port has, from its USB identity: the vendor and product ids and the
// product string the device reports, as sysfs shows them. A port that is not a known
// buffered interface (COM1..COM4, a pty, an unknown USB serial adapter) is the plain kind.
//
//   /dev/serial/by-id/usb-RR-CirKits_LocoBuffer-USB_AB12-if00-port0
//     -> ../../ttyUSB0 -> /sys/class/tty/ttyUSB0/device -> .../1-2 (idVendor 0403,
//        product "LocoBuffer-USB")                          -> {"locobuffer", "LocoBuffer-USB"}
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct vrk_detected_adapter {
    std::string kind;  // "ms100", "locobuffer", "pr3"
    std::string label; // what the device is, for people ("LocoBuffer-USB"); empty: unknown
};

// The kind of the port at `device`. Every path is looked up below `root` ("/" on a running
// system; a test's tree of dev/ and sys/ otherwise). Never throws: what cannot be read is
// unknown, which is the plain kind.
vrk_detected_adapter vrk_detect_adapter(const std::string& device,
                                        const std::filesystem::path& root = "/");

struct vrk_detected_port {
    std::string path; // /dev/serial/by-id/..., as a user would type it
    vrk_detected_adapter adapter;
};

// The ports in /dev/serial/by-id that are known buffered interfaces, sorted by path.
std::vector<vrk_detected_port> vrk_detect_ports(const std::filesystem::path& root = "/");
