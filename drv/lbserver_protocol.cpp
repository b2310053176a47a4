#include "drv/lbserver_protocol.hpp"

#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"

#include <array>
#include <cstdio>

namespace lbserver {

namespace {

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

using ferrovane::msg::trim;

// The first word of s and what follows it, trimmed.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
    s = trim(s);
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end]))
        ++end;
    return {s.substr(0, end), trim(s.substr(end))};
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

struct word_row {
    std::string_view first;
    std::string_view second; // empty: the token is one word
    token kind;
};

// Every line a peer may send, by its leading words.
constexpr word_row words[] = {
    {"SEND", "", token::send},
    {"RECEIVE", "", token::receive},
    {"SENT", "OK", token::sent_ok},
    {"SENT", "ERROR", token::sent_error},
    {"VERSION", "", token::version},
    {"TIMESTAMP", "", token::timestamp},
    {"BREAK", "", token::line_break},
    {"ERROR", "CHECKSUM", token::error_checksum},
    {"ERROR", "LINE", token::error_line},
    {"ERROR", "MESSAGE", token::error_message},
    {"ERROR", "", token::error_other},
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string with_end(std::string s) {
    s += "\r\n";
    return s;
}

} // namespace

line parse_line(std::string_view text) {
    const auto [first, rest] = split_word(text);
    const auto [second, after_second] = split_word(rest);
    for (const word_row& w : words) {
        if (!equal_nocase(first, w.first)) continue;
        if (w.second.empty()) return {w.kind, rest};
        if (equal_nocase(second, w.second)) return {w.kind, after_second};
    }
    return {token::unknown, trim(text)};
}

std::optional<std::size_t> parse_hex(std::string_view text, std::span<std::uint8_t> out,
                                     std::string& why) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i]) || text[i] == ',') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_blank(text[end]) && text[end] != ',')
            ++end;
        const std::string_view word = text.substr(i, end - i);
        const int hi = hex_value(word[0]);
        const int lo = word.size() == 2 ? hex_value(word[1]) : 0;
        if (word.size() > 2 || hi < 0 || lo < 0) {
            // Appended, not prepended: g++ 12 at -O3 takes "'" + string for an
            // overlapping copy (-Wrestrict).
            why = std::string("'").append(printable(word, 16)).append("' is not a hex byte");
            return std::nullopt;
        }
        if (n == out.size()) {
            why = "more than " + std::to_string(out.size()) + " bytes";
            return std::nullopt;
        }
        out[n++] = static_cast<std::uint8_t>(word.size() == 2 ? hi * 16 + lo : hi);
        i = end;
    }
    return n;
}

std::optional<std::string> check_message(std::span<const std::uint8_t> msg) {
    char text[96];
    if (msg.empty()) return "no bytes";
    if ((msg[0] & 0x80) == 0) {
        std::snprintf(text, sizeof text, "opcode byte missing: %02X has bit 7 clear", msg[0]);
        return text;
    }
    for (std::size_t i = 1; i < msg.size(); ++i)
        if (msg[i] & 0x80) {
            std::snprintf(text, sizeof text, "byte %zu (%02X) has bit 7 set", i + 1, msg[i]);
            return text;
        }
    const std::size_t want = declared_length(msg);
    if (want < 2 || want > max_message) {
        std::snprintf(text, sizeof text, "opcode %02X: count byte %zu is not a message length",
                      msg[0], want);
        return text;
    }
    if (msg.size() != want) {
        std::snprintf(text, sizeof text, "wrong length: opcode %02X takes %zu bytes, got %zu",
                      msg[0], want, msg.size());
        return text;
    }
    if (!check_chksum(msg.data(), static_cast<int>(msg.size())))
        return std::string("wrong checksum");
    return std::nullopt;
}

std::string format_bytes(token kind, std::span<const std::uint8_t> msg) {
    std::string_view name = "RECEIVE";
    if (kind == token::send) name = "SEND";
    if (kind == token::error_checksum) name = "ERROR CHECKSUM";
    std::string s;
    s.reserve(name.size() + msg.size() * 3 + 2);
    s += name;
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const std::uint8_t b : msg) {
        s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return with_end(std::move(s));
}

std::string format_sent_ok() {
    return with_end("SENT OK");
}

std::string format_sent_error(std::string_view reason) {
    return with_end("SENT ERROR " + printable(reason));
}

std::string format_version(std::string_view text) {
    return with_end("VERSION " + printable(text));
}

std::string format_error_line(std::string_view text) {
    return with_end("ERROR LINE " + printable(text));
}

std::string format_error(std::string_view text) {
    return with_end("ERROR " + printable(text));
}

std::string format_break(std::uint64_t length) {
    return with_end("BREAK " + std::to_string(length));
}

std::string line_splitter::take_rest() {
    std::string rest = std::move(partial_);
    partial_.clear();
    skipping_ = false;
    return rest;
}

std::size_t line_splitter::feed(std::string_view bytes,
                                const std::function<bool(std::string_view)>& on_line) {
    std::size_t overlong = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        const std::string_view piece = bytes.substr(i, end - i);
        const bool complete = end < bytes.size();
        if (!skipping_) {
            if (partial_.size() + piece.size() > limit_) {
                ++overlong;
                partial_.clear();
                skipping_ = true;
            } else if (!complete) {
                partial_.append(piece);
            } else {
                bool go_on = true;
                if (partial_.empty()) {
                    if (!piece.empty()) go_on = on_line(piece);
                } else {
                    partial_.append(piece);
                    const std::string whole = std::move(partial_);
                    partial_.clear();
                    go_on = on_line(whole);
                }
                if (!go_on) return overlong;
            }
        }
        if (complete) skipping_ = false;
        i = complete ? end + 1 : end;
    }
    return overlong;
}

} // namespace lbserver
