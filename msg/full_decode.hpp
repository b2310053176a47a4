// Full decoding: a text of our own, and the fields behind it, for every valid message of the
// published opcode list and its common extensions, beside the monitor text of the 22 opcodes
// the console decodes (whose texts stay exactly as format_msg gives them).
//
//   E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58
//     -> "OPC_PEER_XFER   ;LNCV read reply module(6861) lncv(1) value(2)"
//   ED 0B 7F 30 01 01 71 1F 00 00 <ck>
//     -> "OPC_IMM_PACKET  ;DCC packet x1: accessory signal(1) aspect(31)"
//   C3 01 02 03 04 <ck> (no decoder knows it)
//     -> "0xC3            ;C3 01 02 03 04 <ck>"
#pragma once

#include "msg/full_decode_fields.hpp"
#include "msg/loconet_msg.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::msg {

// One decoded value under a key of field_specs: a number, or a word when `word` is set.
struct full_field {
    fkey key = fkey::slot;
    std::int64_t number = 0;
    const char* word = nullptr;

    std::string_view name() const { return field_spec_of(key).name; }
};

struct full_description {
    // The opcode's name ("OPC_PEER_XFER"), or its hex ("0xC3") when no table names it.
    std::string_view name;
    // The monitor text in format_msg's form: the name in 16 columns, the detail, "\r\n"
    // between lines (and after the last where format_msg puts one).
    std::string text;
    // A decoder described the message, beyond its name and bytes.
    bool decoded = false;
    // Each key at most once, in the order the decoder gave them. Kept across reset(), so that
    // one description reused for a stream allocates only while it grows.
    std::vector<full_field> fields;

    // Empties the description, keeping what it has allocated.
    void reset();
    // Sets a field; a key given again replaces its value.
    void add(fkey key, std::int64_t number);
    void add(fkey key, const char* word);
    std::optional<std::int64_t> number(fkey key) const;
    std::optional<std::int64_t> number(std::string_view key) const;
    const char* word(fkey key) const;
    std::span<const full_field> all_fields() const { return fields; }
};

// The name of any opcode: the table's, an extension's, or nullptr for one nobody names.
const char* full_opcode_name(std::uint8_t opcode);

// True when `bytes` is one well-formed message: an opcode, data bytes, the length its class
// (or count byte) gives, and a correct checksum.
bool is_valid_message(std::span<const std::uint8_t> bytes);

// Describes a message as framing took it. Messages decode_msg accepts keep format_msg's text;
// nothing valid is left without a text. Returns false, describing nothing, when `bytes` is
// not a valid message (see is_valid_message).
bool full_decode(std::span<const std::uint8_t> bytes, full_description& out);

// The full monitor text of a decoded record (as the console holds one), or of raw bytes;
// empty for bytes that are not a valid message.
std::string full_monitor_text(const vrk_loconet_msg& msg);
std::string full_monitor_text(std::span<const std::uint8_t> bytes);

} // namespace ferrovane::msg
