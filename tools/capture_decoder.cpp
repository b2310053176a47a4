#include "tools/capture_decoder.hpp"

#include "msg/framing.hpp"

#include <array>
#include <cstdio>
#include <vector>

namespace ferrovane::tools {

void write_monitor_text(std::ostream& out, const vrk_loconet_msg& msg) {
    std::array<char, monitor_text_size> text{};
    format_msg(msg, text);
    // One write per message; dropping the '\r' of each "\r\n" only shortens the text.
    std::array<char, monitor_text_size + 1> lines;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines[n++] = text[i];
    }
    lines[n++] = '\n';
    out.write(lines.data(), static_cast<std::streamsize>(n));
}

capture_decoder::capture_decoder(std::ostream& out, decode_options options)
    : out_(out), options_(options) {}

void capture_decoder::feed(std::span<const std::uint8_t> bytes) {
    queue_.append(bytes.data(), bytes.size());
    while (!queue_.empty()) {
        const std::size_t queued = queue_.size();
        const std::uint8_t head = queue_.front();
        // Read before the step: a dropped opcode leaves its count byte at the head.
        const std::uint8_t count = queued > 1 ? queue_.at(1) : 0;
        msg_.clear();
        const take_result step = take_msg(queue_, msg_);
        if (step == take_result::incomplete) break;
        if (step == take_result::discarded) {
            if (!options_.dropped) continue;
            if (head & 0x80) {
                char reason[32];
                std::snprintf(reason, sizeof reason, "count byte %02X above 128", count);
                report(reason, {&head, 1});
            } else {
                report("stray byte", {&head, 1});
            }
            continue;
        }
        const std::size_t taken = queued - queue_.size();
        if (decode_msg(msg_)) {
            write_monitor_text(out_, msg_);
        } else if (options_.dropped) {
            // decode_msg sets len only for an opcode it knows.
            report(msg_.len == 0 ? "unknown opcode" : "bad checksum", {msg_.raw, taken});
        }
    }
}

void capture_decoder::finish() {
    if (queue_.empty()) return;
    if (options_.dropped) {
        std::vector<std::uint8_t> tail(queue_.size());
        queue_.pop_front(tail.data(), tail.size());
        report("incomplete at end of input", tail);
    }
    queue_.clear();
}

void capture_decoder::report(const char* reason, std::span<const std::uint8_t> bytes) {
    // The bytes in the hex capture form, so that a report pastes back into a capture.
    static constexpr char digits[] = "0123456789ABCDEF";
    out_ << "# " << reason << ':';
    for (const std::uint8_t b : bytes) {
        const char hex[3] = {' ', digits[b >> 4], digits[b & 0x0F]};
        out_.write(hex, 3);
    }
    out_ << '\n';
}

} // namespace ferrovane::tools
