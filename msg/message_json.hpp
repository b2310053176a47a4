// One message as a JSON object, the form ferrovane-mon --json prints a line of, and the
// console and the bridge publish: fixed keys first, then full decoding's fields by their
// names in field_specs (docs/json.md lists them all).
//   message_json(83 7C) ->
//     {"kind":"message","hex":"83 7C","opcode":"OPC_GPON","text":"OPC_GPON        ;global
//      power on","decoded":true}
#pragma once

#include "msg/full_decode.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrovane::msg {

struct json_entry {
    std::optional<std::chrono::system_clock::time_point> time; // when it arrived, if known
    bool own = false; // the echo of this program's own confirmed command
};

// Appends the object (no line end) for a message full decoding described in `d`. `text` is
// the text shown for it, "\r\n" between lines (full decoding's, or the monitor text of the
// plain view); `decoded` says a decoder read it beyond its name.
void append_message_json(std::string& out, std::span<const std::uint8_t> bytes,
                         const full_description& d, std::string_view text, bool decoded,
                         const json_entry& entry = {});

// The object for one message with its full text; empty for bytes that are not one valid
// message. Allocates its result; a stream reuses a description and append_message_json.
std::string message_json(std::span<const std::uint8_t> bytes, const json_entry& entry = {});

// "2024-05-01T12:02:07.315Z": the time in UTC to the millisecond, as recordings carry it.
void append_utc_stamp(std::string& out, std::chrono::system_clock::time_point t);

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

} // namespace ferrovane::msg
