#include "tools/hex_capture.hpp"

namespace ferrovane::tools {
namespace {

// The C locale's white space; '\n' also ends a comment and counts a line.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint8_t> parse_byte(std::string_view token) {
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.remove_prefix(2);
    if (token.empty() || token.size() > 2) return std::nullopt;
    int value = 0;
    for (const char c : token) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + d;
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

std::optional<hex_error> read_hex_capture(std::string_view text, std::vector<std::uint8_t>& out) {
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (is_space(c)) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else {
            const std::size_t start = i;
            while (i < text.size() && !is_space(text[i]) && text[i] != '#')
                ++i;
            const std::string_view token = text.substr(start, i - start);
            const auto byte = parse_byte(token);
            if (!byte) return hex_error{line, std::string(token)};
            out.push_back(*byte);
        }
    }
    return std::nullopt;
}

} // namespace ferrovane::tools
