#include "msg/capture_format.hpp"

#include <istream>

namespace ferrovane::msg {
namespace {

constexpr struct {
    capture_mark mark;
    std::string_view word;
} mark_words[] = {
    {capture_mark::own, "own"},     {capture_mark::bad, "bad"},
    {capture_mark::stray, "stray"}, {capture_mark::too_long, "long"},
    {capture_mark::cut_off, "cut"}, {capture_mark::broken, "broken"},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Enough of a piece for the stream to read at once, and few entries held from it.
constexpr std::size_t stream_piece = 4096;

} // namespace

std::string_view capture_mark_word(capture_mark mark) {
    for (const auto& m : mark_words)
        if (m.mark == mark) return m.word;
    return {};
}

std::optional<capture_time> parse_capture_time(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ, digits where the pattern has 9.
    static constexpr std::string_view pattern = "9999-99-99T99:99:99.999Z";
    if (s.size() != pattern.size()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (pattern[i] == '9' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i])
            return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    const int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
              second = num(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // Days past the month's end and a leap second carry over, as timegm would have it.
    using namespace std::chrono;
    const sys_days date{year{num(0, 4)} / month / 1};
    const sys_time<milliseconds> t = date + days{day - 1} + hours{hour} + minutes{minute} +
                                     seconds{second} + milliseconds{num(20, 3)};
    // The clock counts nanoseconds, from 1678 to 2262: a year beyond is no time it can hold.
    if (t < ceil<milliseconds>(capture_time::min()) || t > floor<milliseconds>(capture_time::max()))
        return std::nullopt;
    return capture_time{t};
}

std::optional<std::string> check_capture_header(std::string_view line) {
    if (line == capture_header) return std::nullopt;
    if (line.substr(0, capture_family.size()) == capture_family) {
        std::string what = "version '";
        what.append(line.substr(capture_family.size()))
            .append("' is not one this program reads (1)");
        return what;
    }
    return "not a recording: the first line is not \"" + std::string(capture_header) + "\"";
}

std::optional<capture_entry> parse_capture_line(std::string_view line, std::string& error) {
    if (line.empty() || line[0] == '#') return std::nullopt;
    std::size_t sp = line.find(' ');
    const auto time = parse_capture_time(line.substr(0, sp));
    if (!time) {
        error = "no time at the start of the line";
        return std::nullopt;
    }
    capture_entry e;
    e.time = *time;
    bool first = true;
    while (sp != std::string_view::npos) {
        line.remove_prefix(sp + 1);
        sp = line.find(' ');
        const std::string_view token = line.substr(0, sp);
        if (token.size() == 2 && hex_digit(token[0]) >= 0 && hex_digit(token[1]) >= 0) {
            if (e.count == e.raw.size()) {
                error = "more bytes than a message holds";
                return std::nullopt;
            }
            e.raw[e.count++] =
                static_cast<std::uint8_t>(hex_digit(token[0]) * 16 + hex_digit(token[1]));
        } else {
            bool known = false;
            for (const auto& m : mark_words)
                if (first && token == m.word) {
                    known = true;
                    e.mark = m.mark;
                }
            if (!known) {
                error = "'";
                error.append(token.substr(0, 40)).append("' is neither a mark nor a hex byte");
                return std::nullopt;
            }
        }
        first = false;
    }
    if (e.count == 0) {
        error = "no bytes";
        return std::nullopt;
    }
    return e;
}

// ---- capture_parser ------------------------------------------------------------------------

std::optional<capture_error> capture_parser::feed(std::string_view text, const entry_fn& take) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view piece = text.substr(0, nl);
        if (pending_.size() + piece.size() > capture_max_line)
            return capture_error{line_ + 1, "longer than any line of a recording"};
        if (nl == std::string_view::npos) {
            pending_.append(piece);
            return std::nullopt;
        }
        text.remove_prefix(nl + 1);
        std::optional<capture_error> error;
        if (pending_.empty()) {
            error = take_line(piece, take);
        } else {
            pending_.append(piece);
            error = take_line(pending_, take);
            pending_.clear();
        }
        if (error) return error;
    }
    return std::nullopt;
}

std::optional<capture_error> capture_parser::finish() {
    if (line_ == 0 && pending_.empty()) return capture_error{1, "empty, not a recording"};
    if (pending_.empty()) return std::nullopt;
    return capture_error{line_ + 1, "cut off: the line has no end"};
}

std::optional<capture_error> capture_parser::take_line(std::string_view line,
                                                       const entry_fn& take) {
    ++line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_ == 1) {
        if (auto what = check_capture_header(line)) return capture_error{1, std::move(*what)};
        return std::nullopt;
    }
    std::string what;
    if (const auto entry = parse_capture_line(line, what)) {
        take(*entry);
        return std::nullopt;
    }
    if (!what.empty()) return capture_error{line_, std::move(what)};
    return std::nullopt;
}

// ---- capture_stream ------------------------------------------------------------------------

std::optional<capture_entry> capture_stream::next() {
    while (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
        if (ended_ || error_) return std::nullopt;
        char piece[stream_piece];
        in_.read(piece, sizeof piece);
        const auto n = static_cast<std::size_t>(in_.gcount());
        if (in_.bad()) {
            error_ = capture_error{parser_.lines() + 1, "cannot read the recording"};
            return std::nullopt;
        }
        error_ = parser_.feed(std::string_view(piece, n),
                              [this](const capture_entry& e) { ready_.push_back(e); });
        if (!error_ && in_.eof()) {
            ended_ = true;
            error_ = parser_.finish();
        }
        // Entries before an error still count: they were read in order and are whole.
    }
    return ready_[taken_++];
}

} // namespace ferrovane::msg
