#include "tools/capture_file.hpp"

#include "msg/full_decode.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

namespace ferrovane::tools {
namespace {

// What framing refused, as a recording marks it.
constexpr struct {
    refusal what;
    msg::capture_mark mark;
} refusal_marks[] = {
    {refusal::stray, msg::capture_mark::stray},
    {refusal::broken, msg::capture_mark::broken},
    {refusal::too_long, msg::capture_mark::too_long},
    {refusal::cut_off, msg::capture_mark::cut_off},
};

msg::capture_mark mark_of(refusal what) {
    for (const auto& r : refusal_marks)
        if (r.what == what) return r.mark;
    return msg::capture_mark::bad;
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
    write_line(msg::capture_mark_word(info.own ? msg::capture_mark::own
                                      : valid  ? msg::capture_mark::none
                                               : msg::capture_mark::bad),
               bytes, info);
}

void capture_writer::refused(refusal what, std::span<const std::uint8_t> bytes,
                             const event_info& info) {
    write_line(msg::capture_mark_word(mark_of(what)), bytes, info);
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
    put_line();
}

void capture_writer::note(std::string_view text, std::chrono::system_clock::time_point time) {
    if (errno_ != 0) return;
    line_ = "# ";
    line_ += utc_stamp(time);
    line_ += ' ';
    // One line, short enough for every reader of recordings.
    const std::size_t room = msg::capture_max_line - line_.size() - 1;
    for (const char c : text.substr(0, room))
        line_ += c == '\n' || c == '\r' ? ' ' : c;
    line_ += '\n';
    put_line();
}

void capture_writer::put_line() {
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
    return parser_.feed(text, [this](const msg::capture_entry& e) {
        const event_info info{e.time, e.mark == msg::capture_mark::own};
        for (const auto& r : refusal_marks)
            if (r.mark == e.mark) return sink_.refused(r.what, e.bytes(), info);
        sink_.message(e.bytes(), info); // the view judges a message's validity itself
    });
}

std::optional<capture_error> capture_reader::finish() {
    return parser_.finish();
}

} // namespace ferrovane::tools
