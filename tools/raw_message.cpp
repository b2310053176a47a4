#include "tools/raw_message.hpp"

#include "msg/framing.hpp"
#include "msg/text.hpp"
#include "tools/hex_capture.hpp"

#include <cstdio>
#include <vector>

namespace ferrovane::tools {

namespace {

std::string hex(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// "B0 (OPC_SW_REQ)", or "E4" for an opcode without a name.
std::string opcode_text(std::uint8_t opc) {
    const std::string_view name = opc_name(opc);
    return name == "?" ? hex(opc) : hex(opc) + " (" + std::string(name) + ")";
}

} // namespace

std::optional<std::string> read_raw_message(std::string_view text, vrk_loconet_msg& out) {
    out.clear();
    std::vector<std::uint8_t> bytes;
    if (auto bad = read_hex_capture(text, bytes))
        return "'" + msg::printable(bad->token) + "' is not a hex byte";
    if (bytes.empty()) return "no message given";
    if ((bytes[0] & 0x80) == 0) return "the first byte, " + hex(bytes[0]) + ", is not an opcode";
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] & 0x80)
            return "byte " + std::to_string(i + 1) + ", " + hex(bytes[i]) +
                   ", has bit 7 set: only the opcode may";
    const std::string opcode = opcode_text(bytes[0]);
    const bool counted = (bytes[0] & 0x60) == 0x60; // the variable-length class
    if (counted && bytes.size() < 2) return opcode + " needs its count byte";
    // Opcode, count and checksum at the least.
    if (counted && bytes[1] < 3) return opcode + ": count byte " + hex(bytes[1]) + " is below 3";
    const std::size_t length = declared_length(bytes);
    if (bytes.size() + 1 == length) {
        bytes.push_back(0);
        calc_chksum(bytes.data(), static_cast<int>(bytes.size()));
    } else if (bytes.size() != length) {
        return opcode + " takes " + std::to_string(length) + " bytes (" +
               std::to_string(length - 1) + " without its checksum), " +
               std::to_string(bytes.size()) + " given";
    } else if (!check_chksum(bytes.data(), static_cast<int>(bytes.size()))) {
        std::vector<std::uint8_t> right = bytes;
        calc_chksum(right.data(), static_cast<int>(right.size()));
        return "the checksum is " + hex(right.back()) + ", not " + hex(bytes.back()) +
               " (leave it out to have it appended)";
    }
    std::copy(bytes.begin(), bytes.end(), out.raw);
    out.len = static_cast<std::int32_t>(bytes.size());
    out.opc = bytes[0];
    return std::nullopt;
}

std::string hex_bytes(const vrk_loconet_msg& m) {
    std::string s;
    for (std::int32_t i = 0; i < m.len; ++i)
        s.append(i ? " " : "").append(hex(m.raw[i]));
    return s;
}

} // namespace ferrovane::tools
