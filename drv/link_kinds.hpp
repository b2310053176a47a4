// The links the driver can open, each in a file of its own, and what they share. Only
// links.cpp, which picks one for a port, and the links themselves include this.
#pragma once

#include "drv/vrk_link.hpp"
#include "platform/serial_port.hpp"

#include <memory>
#include <string>

// Opens a serial port for a link, turning its failure into the vrk_link_error that names
// the step as the driver's texts do.
ferrovane::platform::serial_port
vrk_open_serial(const std::string& device, std::uint32_t baud,
                const ferrovane::platform::serial_port::rate_filter& filter);
ferrovane::platform::serial_port
vrk_open_serial(const std::string& device, const ferrovane::platform::serial_line& line,
                const ferrovane::platform::serial_port::rate_filter& filter);

// The byte-echo adapter of the MS100 kind (link_ms100.cpp).
std::unique_ptr<vrk_link>
vrk_open_ms100(const std::string& device, const vrk_link_settings& settings,
               const ferrovane::platform::serial_port::rate_filter& filter);
// The buffered interfaces, whole-message echo (link_locobuffer.cpp): the LocoBuffer kind, and
// the PR3/PR4 kind, which also selects interface mode at connect.
std::unique_ptr<vrk_link>
vrk_open_locobuffer(const std::string& device, const vrk_link_settings& settings,
                    const ferrovane::platform::serial_port::rate_filter& filter);
std::unique_ptr<vrk_link> vrk_open_pr3(const std::string& device, const vrk_link_settings& settings,
                                       const ferrovane::platform::serial_port::rate_filter& filter);
// LocoNet over TCP to a server of the LbServer protocol (link_lbserver.cpp); `address` is
// what follows "lbserver://": HOST[:PORT].
std::unique_ptr<vrk_link> vrk_open_lbserver(const std::string& address,
                                            const vrk_link_settings& settings);
