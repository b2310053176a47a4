// Helpers that let the message tests read as wire bytes and monitor lines:
// "B0 00 30 7F" in, "OPC_SW_REQ      ;req switch ..." out.
#pragma once

#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

// GoogleTest finds this by the enum's namespace, so failures print the outcome's name.
inline void PrintTo(take_result r, std::ostream* os) {
    switch (r) {
    case take_result::taken:
        *os << "taken";
        return;
    case take_result::discarded:
        *os << "discarded";
        return;
    case take_result::broken:
        *os << "broken";
        return;
    case take_result::incomplete:
        *os << "incomplete";
        return;
    }
    *os << "take_result(" << static_cast<int>(r) << ")";
}

namespace msgtest {

using bytes = std::vector<std::uint8_t>;

// "B0 00 30 7F" -> {0xB0, 0x00, 0x30, 0x7F}. Tokens are hex byte values separated by spaces.
inline bytes from_hex(std::string_view text) {
    bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        const std::string token(text.substr(i, end - i));
        std::size_t used = 0;
        const unsigned long value = std::stoul(token, &used, 16);
        if (used != token.size() || value > 0xFF) {
            ADD_FAILURE() << "bad hex token in test data: " << token;
            return out;
        }
        out.push_back(static_cast<std::uint8_t>(value));
        i = end;
    }
    return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t n) {
    std::string out;
    char cell[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", unsigned{data[i]});
        if (i != 0) out += ' ';
        out += cell;
    }
    return out;
}

inline std::string to_hex(const bytes& b) {
    return to_hex(b.data(), b.size());
}

// The wire image raw[0 .. len-1] of a record.
inline std::string wire_of(const vrk_loconet_msg& m) {
    return m.len < 0 ? "len<0" : to_hex(m.raw, static_cast<std::size_t>(m.len));
}

// A cleared record whose raw holds the given bytes, as framing leaves it for decoding.
inline vrk_loconet_msg framed(const bytes& b) {
    vrk_loconet_msg m;
    EXPECT_LE(b.size(), msg_raw_size);
    for (std::size_t i = 0; i < b.size() && i < msg_raw_size; ++i)
        m.raw[i] = b[i];
    return m;
}

inline std::string text_of(const vrk_loconet_msg& m) {
    std::array<char, monitor_text_size> out;
    out.fill('#');
    const char* text = format_msg(m, out);
    EXPECT_EQ(text, out.data());
    return std::string(text);
}

inline bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The decoded-field area as bytes, for checking that an operation left it alone.
inline bytes fields_of(const vrk_loconet_msg& m) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&m.u);
    return bytes(p, p + sizeof m.u);
}

// Names the instances of a table-driven test after the rows' name fields.
struct case_name {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

} // namespace msgtest
