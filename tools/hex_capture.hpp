// Reader of hex captures: the text form of a byte stream that users write by hand, paste
// from a trace or keep beside a test.
//
//   "83 7C"                  -> 83 7C
//   "0xB0 0x00 0X30 7f\n"    -> B0 00 30 7F
//   "# power on\n83 7C  # echo"  -> 83 7C
//   "83 7C\nB0 100 30"       -> 83 7C B0, error {line 2, token "100"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::tools {

struct hex_error {
    std::size_t line;  // counts from 1
    std::string token; // a runaway token is cut after hex_stream::token_limit characters
};

// The same syntax read piece by piece: tokens and comments may straddle pieces, and the
// parser holds at most one token, so memory does not depend on the length of a line.
class hex_stream {
public:
    // A token longer than this is an error at once, without reading the rest of it.
    static constexpr std::size_t token_limit = 41;

    // Appends the bytes of the tokens the piece completes; at the first bad token returns it.
    std::optional<hex_error> feed(std::string_view text, std::vector<std::uint8_t>& out);
    // The text has ended: the last token, if one is open, is complete.
    std::optional<hex_error> finish(std::vector<std::uint8_t>& out);

private:
    std::optional<hex_error> end_token(std::vector<std::uint8_t>& out);

    std::size_t line_ = 1;
    std::string token_;
    bool comment_ = false;
};

// Byte values of one or two hex digits, optional 0x/0X prefix, separated by white space;
// '#' starts a comment to the end of the line. Appends the bytes to out; at the first bad
// token returns it with its line, out then holding the bytes before it.
std::optional<hex_error> read_hex_capture(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace ferrovane::tools
