// The LocoNet-over-TCP text protocol (the "LbServer" protocol, versions 1 and 2), as pure
// logic: lines in, tokens and bytes out, and the lines each side sends. Strict in what it
// writes (upper-case tokens, two upper-case hex digits per byte, one space, CR LF), liberal
// in what it reads (CR, LF or both, empty lines skipped, any run of blanks, either case).
//
//   client: SEND B0 00 30 7F              server: RECEIVE B0 00 30 7F
//                                                 SENT OK
#pragma once

#include "msg/text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lbserver {

inline constexpr std::uint16_t default_port = 1234;
// Longest line either side takes; the longest message (128 bytes) as "RECEIVE ..." is 391.
inline constexpr std::size_t max_line = 1024;
// Longest LocoNet message a line may carry.
inline constexpr std::size_t max_message = 128;

enum class token {
    send,           // client: SEND <bytes>
    receive,        // RECEIVE <bytes>
    sent_ok,        // SENT OK [comment]
    sent_error,     // SENT ERROR [reason]
    version,        // VERSION <text>
    timestamp,      // TIMESTAMP <ms>
    line_break,     // BREAK <ms>
    error_checksum, // ERROR CHECKSUM <bytes>
    error_line,     // ERROR LINE <text>
    error_message,  // ERROR MESSAGE <text>
    error_other,    // ERROR <text>: any other trouble, such as why the server closes
    unknown,        // anything else, SENT and ERROR with another word included
};

struct line {
    token kind = token::unknown;
    std::string_view param; // what follows the token, blanks around it trimmed
};

// Reads one line (without its line end); tokens in any case.
line parse_line(std::string_view text);

// Hex bytes "B0 00 30 7F": one or two hex digits each, either case, separated by blanks
// (spaces, tabs) and optionally commas. The number of bytes written to `out`, or nothing with
// `why` set when a token is not hex or there are more than out.size().
std::optional<std::size_t> parse_hex(std::string_view text, std::span<std::uint8_t> out,
                                     std::string& why);

// Why `msg` is not a LocoNet message that may go on the bus, or nothing when it is: an
// opcode byte first, data bytes below 0x80, the length its opcode (or count byte) fixes, a
// correct checksum.
std::optional<std::string> check_message(std::span<const std::uint8_t> msg);

// The lines as sent, each ending in CR LF.
std::string format_bytes(token kind,
                         std::span<const std::uint8_t> msg); // SEND, RECEIVE, ERROR CHECKSUM
std::string format_sent_ok();
std::string format_sent_error(std::string_view reason);
std::string format_version(std::string_view text);
std::string format_error_line(std::string_view text);
std::string format_error(std::string_view text); // ERROR <text>
std::string format_break(std::uint64_t length);  // BREAK <length>
// Text of someone else's making as a line may carry it: printable ASCII only, anything else
// as \xHH, cut short past 80 characters.
inline std::string printable(std::string_view text, std::size_t limit = 80) {
    return ferrovane::msg::printable(text, limit);
}

// Cuts a byte stream into lines at CR and LF, skipping empty ones. A line longer than its
// limit is not delivered: feed() reports it, and the rest of it up to its end is skipped.
class line_splitter {
public:
    explicit line_splitter(std::size_t limit = max_line) : limit_(limit) {}
    // Calls on_line for each complete line, in order, until it returns false; returns the
    // number of over-long lines met (0 when on_line stopped it first).
    std::size_t feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
    // Bytes of an unfinished line held.
    std::size_t held() const noexcept { return partial_.size(); }
    // The unfinished line, for a stream that ended without its line end; empty when none
    // (or when it was over-long). The splitter starts clean.
    std::string take_rest();

private:
    std::size_t limit_;
    std::string partial_;
    bool skipping_ = false;
};

} // namespace lbserver
