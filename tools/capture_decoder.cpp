#include "tools/capture_decoder.hpp"

#include "msg/framing.hpp"
#include "msg/full_decode.hpp"

#include <array>
#include <vector>

namespace ferrovane::tools {

void write_monitor_text(std::ostream& out, const vrk_loconet_msg& msg) {
    std::array<char, monitor_text_size> text;
    std::string lines;
    append_lines(lines, format_msg(msg, text), 0);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size())); // one write a message
}

void write_reply_text(std::ostream& out, const vrk_loconet_msg& msg) {
    vrk_loconet_msg decodes = msg;
    if (decode_msg(decodes)) return write_monitor_text(out, msg);
    std::string lines;
    append_lines(lines, ferrovane::msg::full_monitor_text(msg), 0);
    lines += '\n'; // the blank line every monitor text ends with
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
}

capture_decoder::capture_decoder(monitor_sink& sink) : sink_(sink) {}

void capture_decoder::feed(std::span<const std::uint8_t> bytes, const event_info& info) {
    queue_.append(bytes.data(), bytes.size());
    while (!queue_.empty()) {
        const std::size_t queued = queue_.size();
        const std::uint8_t head = queue_.front();
        const take_result step = take_msg(queue_, msg_);
        const std::span<const std::uint8_t> removed(msg_.raw, queued - queue_.size());
        switch (step) {
        case take_result::incomplete:
            return;
        case take_result::discarded:
            sink_.refused(refusal::stray, {&head, 1}, info);
            break;
        case take_result::broken:
            sink_.refused(refusal::broken, removed, info);
            break;
        case take_result::taken:
            sink_.message(removed, info);
            break;
        }
        // Framing writes only the bytes it takes: clearing those keeps the record cleared.
        std::fill_n(msg_.raw, removed.size(), std::uint8_t{0});
    }
}

void capture_decoder::finish(const event_info& info) {
    if (queue_.empty()) return;
    std::vector<std::uint8_t> tail(queue_.size());
    queue_.pop_front(tail.data(), tail.size());
    sink_.refused(refusal::cut_off, tail, info);
}

} // namespace ferrovane::tools
