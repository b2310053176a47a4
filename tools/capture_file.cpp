#include "tools/capture_file.hpp"

#include "msg/full_decode.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

// The marks, by what they record.
constexpr struct {
    std::string_view word;
    std::optional<refusal> refused; // nothing: a framed message
    bool own;
} marks[] = {
    {"own", std::nullopt, true},
    {"bad", std::nullopt, false},
    {"stray", refusal::stray, false},
    {"long", refusal::too_long, false},
    {"cut", refusal::cut_off, false},
};

std::string_view mark_of(refusal what) {
    for (const auto& m : marks)
        if (m.refused == what) return m.word;
    return "bad";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

capture_writer::capture_writer(int fd, std::string_view source) : fd_(fd) {
    line_ = capture_header;
    line_ += '\n';
    if (!source.empty()) {
        line_ += "# recorded from ";
        line_ += source;
        line_ += '\n';
    }
    std::size_t done = 0;
    while (done < line_.size() && errno_ == 0) {
        const ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
        if (n < 0 && errno != EINTR) errno_ = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

void capture_writer::message(std::span<const std::uint8_t> bytes, const event_info& info) {
    vrk_loconet_msg m;
    std::copy_n(bytes.begin(), std::min(bytes.size(), msg_raw_size), m.raw);
    const bool valid = msg::is_valid_message(bytes) || decode_msg(m);
    write_line(info.own ? "own" : valid ? "" : "bad", bytes, info);
}

void capture_writer::refused(refusal what, std::span<const std::uint8_t> bytes,
                             const event_info& info) {
    write_line(mark_of(what), bytes, info);
}

void capture_writer::write_line(std::string_view mark, std::span<const std::uint8_t> bytes,
                                const event_info& info) {
    if (errno_ != 0) return;
    static constexpr char digits[] = "0123456789ABCDEF";
    line_ = utc_stamp(info.time.value_or(std::chrono::system_clock::now()));
    if (!mark.empty()) {
        line_ += ' ';
        line_ += mark;
    }
    for (const std::uint8_t b : bytes) {
        line_ += ' ';
        line_ += digits[b >> 4];
        line_ += digits[b & 0x0F];
    }
    line_ += '\n';
    std::size_t done = 0;
    while (done < line_.size()) {
        const ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

capture_reader::capture_reader(monitor_sink& sink) : sink_(sink) {}

std::optional<capture_error> capture_reader::feed(std::string_view text) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view piece = text.substr(0, nl);
        if (pending_.size() + piece.size() > max_line)
            return capture_error{line_ + 1, "longer than any line of a recording"};
        if (nl == std::string_view::npos) {
            pending_.append(piece);
            return std::nullopt;
        }
        text.remove_prefix(nl + 1);
        std::optional<capture_error> error;
        if (pending_.empty()) {
            error = take_line(piece);
        } else {
            pending_.append(piece);
            error = take_line(pending_);
            pending_.clear();
        }
        if (error) return error;
    }
    return std::nullopt;
}

std::optional<capture_error> capture_reader::finish() {
    if (line_ == 0 && pending_.empty()) return capture_error{1, "empty, not a recording"};
    if (pending_.empty()) return std::nullopt;
    return capture_error{line_ + 1, "cut off: the line has no end"};
}

std::optional<capture_error> capture_reader::take_line(std::string_view line) {
    ++line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_ == 1) {
        if (line == capture_header) return std::nullopt;
        if (line.substr(0, capture_family.size()) == capture_family) {
            std::string what = "version '";
            what.append(line.substr(capture_family.size()))
                .append("' is not one this program reads (1)");
            return capture_error{1, std::move(what)};
        }
        return capture_error{1, "not a recording: the first line is not \"" +
                                    std::string(capture_header) + "\""};
    }
    if (line.empty() || line[0] == '#') return std::nullopt;

    std::size_t sp = line.find(' ');
    const auto time = parse_utc_stamp(line.substr(0, sp));
    if (!time) return capture_error{line_, "no time at the start of the line"};
    event_info info{*time, false};
    std::optional<refusal> refused;
    std::array<std::uint8_t, msg_raw_size> bytes{};
    std::size_t count = 0;
    bool first = true;
    while (sp != std::string_view::npos) {
        line.remove_prefix(sp + 1);
        sp = line.find(' ');
        const std::string_view token = line.substr(0, sp);
        if (token.size() == 2 && hex_digit(token[0]) >= 0 && hex_digit(token[1]) >= 0) {
            if (count == bytes.size())
                return capture_error{line_, "more bytes than a message holds"};
            bytes[count++] = static_cast<std::uint8_t>(hex_digit(token[0]) * 16 + hex_digit(token[1]));
        } else {
            bool known = false;
            for (const auto& m : marks)
                if (first && token == m.word) {
                    known = true;
                    refused = m.refused;
                    info.own = m.own;
                }
            if (!known) {
                std::string what(1, '\'');
                what.append(token.substr(0, 40)).append("' is neither a mark nor a hex byte");
                return capture_error{line_, std::move(what)};
            }
        }
        first = false;
    }
    if (count == 0) return capture_error{line_, "no bytes"};
    const std::span<const std::uint8_t> taken(bytes.data(), count);
    if (refused)
        sink_.refused(*refused, taken, info);
    else
        sink_.message(taken, info);
    return std::nullopt;
}

} // namespace ferrovane::tools
