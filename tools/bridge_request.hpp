// What a payload on the bridge's command topic asks for: one LocoNet message in hex, or one
// of the console's commands in the words `ferrovane-mon send` takes. Anything else is refused
// with the reason, and nothing of it goes on the bus.
//
//   "B0 00 30 7F"        -> message B0 00 30 7F (sent as it is, confirmed by its echo)
//   "sw-req 1 closed on" -> command sw_req {sw_adr 1, closed, on} (answered as send answers)
//   "b0 00 30 00"        -> refused: "checksum ..."
#pragma once

#include "drv/console_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::tools {

struct bridge_request {
    enum class kind { message, command, refused };
    kind what = kind::refused;
    std::vector<std::uint8_t> wire; // message: 2..128 bytes that pass the message check
    console::command cmd = console::command::power_off;
    console::values values;
    std::string error; // refused: why, in words fit to publish
};

// Longer payloads are refused unread.
inline constexpr std::size_t max_request = 1024;

bridge_request parse_bridge_request(std::string_view payload);

} // namespace ferrovane::tools
