#include "msg/message_json.hpp"

#include <charconv>
#include <ctime>

namespace ferrovane::msg {
namespace {

constexpr char digits[] = "0123456789ABCDEF";

void append_number(std::string& out, long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_padded(std::string& out, int v, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i, v /= 10)
        buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(width));
}

void append_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key; // keys are the table's own words: nothing to escape
    out += "\":";
}

bool plain_char(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Runs of plain characters go in one piece: texts are mostly plain, and a character at a
// time was most of the cost of a line.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && plain_char(static_cast<unsigned char>(text[run])))
            ++run;
        out.append(text.data() + i, run - i);
        if (run == text.size()) break;
        const auto c = static_cast<unsigned char>(text[run]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            // Texts are ASCII; anything else came from the bus and is shown as its code.
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
        i = run + 1;
    }
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

void append_utc_stamp(std::string& out, std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const long long secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm utc{};
    ::gmtime_r(&tt, &utc);
    append_padded(out, utc.tm_year + 1900, 4);
    out += '-';
    append_padded(out, utc.tm_mon + 1, 2);
    out += '-';
    append_padded(out, utc.tm_mday, 2);
    out += 'T';
    append_padded(out, utc.tm_hour, 2);
    out += ':';
    append_padded(out, utc.tm_min, 2);
    out += ':';
    append_padded(out, utc.tm_sec, 2);
    out += '.';
    append_padded(out, static_cast<int>(ms - secs * 1000), 3);
    out += 'Z';
}

void append_message_json(std::string& out, std::span<const std::uint8_t> bytes,
                         const full_description& d, std::string_view text, bool decoded,
                         const json_entry& entry) {
    out += "{\"kind\":\"message\"";
    if (entry.time) {
        out += ",\"time\":\"";
        append_utc_stamp(out, *entry.time);
        out += '"';
    }
    out += ",\"hex\":\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    out += "\",\"opcode\":";
    append_json_string(out, d.name.empty() ? std::string_view(opc_name(bytes[0])) : d.name);
    // Lines apart by "\n", none after the last.
    while (text.ends_with("\r\n"))
        text.remove_suffix(2);
    out += ",\"text\":\"";
    std::size_t start = 0;
    for (;;) {
        const std::size_t crlf = text.find("\r\n", start);
        append_escaped(out, text.substr(start, crlf - start));
        if (crlf == std::string_view::npos) break;
        out += "\\n";
        start = crlf + 2;
    }
    out += "\",\"decoded\":";
    out += decoded ? "true" : "false";
    if (entry.own) out += ",\"own\":true";
    for (const auto& f : d.all_fields()) {
        append_key(out, f.name());
        if (f.word)
            append_json_string(out, f.word);
        else
            append_number(out, f.number);
    }
    out += '}';
}

std::string message_json(std::span<const std::uint8_t> bytes, const json_entry& entry) {
    full_description d;
    std::string out;
    if (full_decode(bytes, d)) append_message_json(out, bytes, d, d.text, d.decoded, entry);
    return out;
}

} // namespace ferrovane::msg
