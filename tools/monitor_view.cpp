#include "tools/monitor_view.hpp"

#include "msg/capture_format.hpp"
#include "msg/loconet_msg.hpp"
#include "msg/message_json.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

namespace ferrovane::tools {
namespace {

using msg::full_description;

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += hex_digits[b >> 4];
        s += hex_digits[b & 0x0F];
    }
    return s;
}

// "HH:MM:SS.mmm" into buf (at least 13 bytes, terminated); its length.
std::size_t format_local_clock(wall_time t, char* buf, std::size_t size) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    std::tm local{};
    ::localtime_r(&secs, &local);
    const int n =
        std::snprintf(buf, size, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(((ms.count() % 1000) + 1000) % 1000));
    return n > 0 ? std::min(static_cast<std::size_t>(n), size - 1) : 0;
}

const char* refusal_reason(refusal what, std::span<const std::uint8_t> bytes, std::string& buf) {
    switch (what) {
    case refusal::stray:
        return "stray byte";
    case refusal::broken:
        return "broken off by the next opcode";
    case refusal::too_long: {
        char text[32];
        std::snprintf(text, sizeof text, "count byte %02X above 128",
                      bytes.size() > 1 ? unsigned{bytes[1]} : 0u);
        buf = text;
        return buf.c_str();
    }
    case refusal::cut_off:
        return "incomplete at end of input";
    }
    return "refused";
}

} // namespace

void append_lines(std::string& out, std::string_view text, std::size_t indent) {
    for (bool first = true;; first = false) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!first && !line.empty()) out.append(indent, ' ');
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// ---- view ----------------------------------------------------------------------------------

monitor_view::monitor_view(std::ostream& out, view_options options, message_filter filter)
    : out_(out), options_(options), filter_(std::move(filter)) {
    line_.reserve(1024); // most entries: grown once, then reused
}

void monitor_view::message(std::span<const std::uint8_t> bytes, const event_info& info) {
    // The plain view shows what decode_msg accepts, with format_msg's text; the full view every
    // valid message. Fields come from full decoding in both, for filters and JSON.
    full_description& d = described_;
    const bool describe = options_.full || options_.json || !filter_.empty();
    const bool full_valid = describe && msg::full_decode(bytes, d);
    std::string_view plain;
    std::array<char, monitor_text_size> plain_text; // format_msg terminates what it writes
    bool shown = full_valid;
    const char* reason = "bad checksum";
    if (!options_.full) {
        vrk_loconet_msg m;
        std::copy_n(bytes.begin(), std::min(bytes.size(), msg_raw_size), m.raw);
        shown = bytes.size() <= msg_raw_size && decode_msg(m);
        if (shown) {
            plain = format_msg(m, plain_text);
        } else if (m.len == 0) {
            reason = "unknown opcode";
        }
    } else if (!full_valid && check_chksum(bytes.data(), static_cast<int>(bytes.size()))) {
        reason = "malformed message";
    }
    if (!shown) {
        if (options_.dropped && filter_.empty()) report(reason, bytes, info);
        return;
    }
    if (!filter_.empty() && !(full_valid && filter_.pass(d))) return;
    const std::string_view text = options_.full ? std::string_view(d.text) : plain;
    if (!options_.json) {
        text_entry(text, bytes, info);
        return;
    }
    line_.clear();
    msg::append_message_json(line_, bytes, d, text, options_.full ? d.decoded : true,
                             {.time = info.time, .own = info.own});
    line_ += '\n';
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void monitor_view::refused(refusal what, std::span<const std::uint8_t> bytes,
                           const event_info& info) {
    if (!options_.dropped || !filter_.empty()) return;
    std::string buf;
    // A count byte above 128 stays in the stream: only the opcode was dropped.
    report(refusal_reason(what, bytes, buf), what == refusal::too_long ? bytes.first(1) : bytes,
           info);
}

void monitor_view::not_shown(std::size_t count) {
    notice("not_shown", count, " messages not shown: output too slow");
}

void monitor_view::bytes_lost(std::uint64_t count) {
    notice("bytes_lost", count, " bytes lost: the receive queue was full");
}

void monitor_view::notice(const char* kind, std::uint64_t count, const char* text) {
    if (options_.json) {
        nlohmann::ordered_json j;
        j["kind"] = kind;
        j["count"] = count;
        line_ = j.dump() + '\n';
    } else {
        line_ = "# " + std::to_string(count) + text + '\n';
    }
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void monitor_view::text_entry(std::string_view text, std::span<const std::uint8_t> bytes,
                              const event_info& info) {
    line_.clear();
    if (options_.time && info.time) {
        char clock[32];
        line_.append(clock, format_local_clock(*info.time, clock, sizeof clock));
        line_ += "  ";
    }
    if (options_.hex) {
        // Through a buffer: one append a message, not three a byte.
        char hex[msg_raw_size * 3];
        std::size_t n = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) hex[n++] = ' ';
            hex[n++] = hex_digits[bytes[i] >> 4];
            hex[n++] = hex_digits[bytes[i] & 0x0F];
            if (n + 3 > sizeof hex) line_.append(hex, std::exchange(n, 0));
        }
        line_.append(hex, n);
        line_ += "  ";
    }
    if (info.own) line_ += "> ";
    const std::size_t prefix = line_.size();
    append_lines(line_, text, prefix);
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void monitor_view::link_report(std::string_view kind, std::string_view reason,
                               std::span<const std::uint8_t> bytes,
                               std::optional<std::uint64_t> value, const event_info& info) {
    if (!options_.dropped || !filter_.empty()) return;
    report(reason, bytes, info, kind, value);
}

void monitor_view::report(std::string_view reason, std::span<const std::uint8_t> bytes,
                          const event_info& info, std::string_view kind,
                          std::optional<std::uint64_t> value) {
    if (options_.json) {
        nlohmann::ordered_json j;
        j["kind"] = kind;
        if (info.time) j["time"] = utc_stamp(*info.time);
        j["hex"] = hex_of(bytes);
        j["reason"] = reason;
        if (value) j["value"] = *value;
        line_ = j.dump() + '\n';
    } else {
        // The bytes in the hex capture form, so that a report pastes back into a capture.
        line_ = "# ";
        line_ += reason;
        if (value) line_ += " " + std::to_string(*value);
        line_ += ':';
        for (const std::uint8_t b : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", unsigned{b});
            line_ += hex;
        }
        line_ += '\n';
    }
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

// ---- times ---------------------------------------------------------------------------------

std::string local_clock(wall_time t) {
    char buf[32];
    return std::string(buf, format_local_clock(t, buf, sizeof buf));
}

std::string utc_stamp(wall_time t) {
    std::string s;
    msg::append_utc_stamp(s, t);
    return s;
}

std::optional<wall_time> parse_utc_stamp(std::string_view s) {
    return msg::parse_capture_time(s);
}

} // namespace ferrovane::tools
