#include "tools/monitor_view.hpp"

#include "msg/capture_format.hpp"
#include "msg/loconet_msg.hpp"
#include "msg/message_json.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace ferrovane::tools {
namespace {

using msg::full_description;

std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

// The monitor text as lines: each "\r\n" a line break, no break after the last line.
std::string as_lines(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        s += text[i];
    }
    return s;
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

// ---- view ----------------------------------------------------------------------------------

monitor_view::monitor_view(std::ostream& out, view_options options, message_filter filter)
    : out_(out), options_(options), filter_(std::move(filter)) {}

void monitor_view::message(std::span<const std::uint8_t> bytes, const event_info& info) {
    // The plain view shows what decode_msg accepts, with format_msg's text; the full view every
    // valid message. Fields come from full decoding in both, for filters and JSON.
    full_description& d = described_;
    const bool describe = options_.full || options_.json || !filter_.empty();
    const bool full_valid = describe && msg::full_decode(bytes, d);
    std::string plain;
    bool shown = full_valid;
    const char* reason = "bad checksum";
    if (!options_.full) {
        vrk_loconet_msg m;
        std::copy_n(bytes.begin(), std::min(bytes.size(), msg_raw_size), m.raw);
        shown = bytes.size() <= msg_raw_size && decode_msg(m);
        if (shown) {
            std::array<char, monitor_text_size> text{};
            plain = format_msg(m, text);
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
    std::string prefix;
    if (options_.time && info.time) prefix += local_clock(*info.time) + "  ";
    if (options_.hex) prefix += hex_of(bytes) + "  ";
    if (info.own) prefix += "> ";
    const std::string lines = as_lines(text) + '\n';
    line_.clear();
    // The prefix on the first line; continuation lines indented under it, blank lines blank.
    std::size_t start = 0;
    for (bool first = true; start < lines.size(); first = false) {
        const std::size_t nl = lines.find('\n', start);
        const std::string_view line(lines.data() + start, nl - start);
        if (first)
            line_ += prefix;
        else if (!line.empty())
            line_.append(prefix.size(), ' ');
        line_ += line;
        line_ += '\n';
        start = nl + 1;
    }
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
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(((ms.count() % 1000) + 1000) % 1000));
    return buf;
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
