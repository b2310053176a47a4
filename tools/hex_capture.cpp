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

std::optional<hex_error> hex_stream::end_token(std::vector<std::uint8_t>& out) {
    if (token_.empty()) return std::nullopt;
    const auto byte = parse_byte(token_);
    if (!byte) return hex_error{line_, token_};
    out.push_back(*byte);
    token_.clear();
    return std::nullopt;
}

std::optional<hex_error> hex_stream::feed(std::string_view text, std::vector<std::uint8_t>& out) {
    for (const char c : text) {
        if (comment_) {
            if (c != '\n') continue;
            comment_ = false;
        }
        if (is_space(c) || c == '#') {
            if (auto error = end_token(out)) return error;
            if (c == '\n') ++line_;
            comment_ = c == '#';
            continue;
        }
        token_ += c;
        if (token_.size() >= token_limit) return hex_error{line_, token_};
    }
    return std::nullopt;
}

std::optional<hex_error> hex_stream::finish(std::vector<std::uint8_t>& out) {
    comment_ = false;
    return end_token(out);
}

std::optional<hex_error> read_hex_capture(std::string_view text, std::vector<std::uint8_t>& out) {
    hex_stream stream;
    if (auto error = stream.feed(text, out)) return error;
    return stream.finish(out);
}

} // namespace ferrovane::tools
