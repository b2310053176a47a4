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
#include <optional>
#include <span>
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

// The LocoNet-over-MQTT convention of IoTT nodes (the IoTT Stick and its MQTT library): each
// message is a JSON object on a broadcast topic (lnIn), {"From":"node","Data":[131,124]}, a
// gateway puts other nodes' messages on the bus and confirms each on an echo topic (lnEcho).
struct iott_message {
    std::string from;
    std::vector<std::uint8_t> wire; // a valid message
    std::optional<std::int64_t> req_id;
};

// The message a payload on the broadcast topic carries; nothing for one that is not a JSON
// object with a "From" string and a "Data" array holding one valid message.
std::optional<iott_message> parse_iott_message(std::string_view payload);

// {"From":"node","ReqID":7,"Valid":1,"Data":[131,124]}; ReqID only when given.
std::string iott_json(std::string_view from, std::span<const std::uint8_t> wire,
                      std::optional<std::int64_t> req_id = std::nullopt);

} // namespace ferrovane::tools
