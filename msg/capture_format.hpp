// Recordings of a bus session: a line-oriented text format of our own that people can read
// and diff, and that ferrovane-mon decode and the simulator's replay read back. The first
// line names it; each later line is one message framing took (or one thing it refused),
// with its arrival time in UTC, an optional mark, and its bytes:
//
//   # ferrovane capture 1
//   # recorded from /dev/ttyUSB0
//   2024-05-01T12:02:07.315Z 83 7C
//   2024-05-01T12:02:07.402Z own BB 03 00 47     the recording program's own command
//   2024-05-01T12:02:07.419Z bad 83 7D           framed, refused by decoding
//   2024-05-01T12:02:07.420Z stray 7F            framing dropped a byte
//   2024-05-01T12:02:07.421Z broken B4 01 25     the next opcode came before its end
//   2024-05-01T12:02:07.500Z cut E7 0E 03        the input ended inside a message
//
// Older recordings may also hold "long E5": an opcode whose count byte was above 128.
//
// Lines beginning with '#' after the first are comments; blank lines are ignored. This is
// the parser only: it reads text it is given and does no I/O of its own.
#pragma once

#include "msg/loconet_msg.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::msg {

inline constexpr std::string_view capture_header = "# ferrovane capture 1";
// Whatever begins with this is meant as a recording, of this version or another.
inline constexpr std::string_view capture_family = "# ferrovane capture ";
// No line of a recording is longer; a longer one is refused as soon as it is known to be.
inline constexpr std::size_t capture_max_line = 512;

enum class capture_mark : std::uint8_t {
    none,     // a message framing took and decoding accepted
    own,      // the recording program's own confirmed command
    bad,      // framed, refused by decoding
    stray,    // a byte framing dropped
    too_long, // an opcode whose count byte is above 128 (written by older versions only)
    cut_off,  // the input ended inside a message
    broken,   // a message a byte with bit 7 set broke off before its end
};

// The word a line carries for the mark ("own", "stray", ...); empty for none.
std::string_view capture_mark_word(capture_mark mark);

using capture_time = std::chrono::system_clock::time_point;

// "2024-05-01T12:02:07.315Z"; nothing for text of another form.
std::optional<capture_time> parse_capture_time(std::string_view text);

struct capture_entry {
    capture_time time;
    capture_mark mark = capture_mark::none;
    std::array<std::uint8_t, msg_raw_size> raw{};
    std::size_t count = 0;

    std::span<const std::uint8_t> bytes() const { return {raw.data(), count}; }
};

struct capture_error {
    std::size_t line; // counts from 1
    std::string what;
};

// The first line: nothing when it names this version, else what is wrong with it.
std::optional<std::string> check_capture_header(std::string_view line);

// A later line (without its line end): an entry, or nothing for a comment or a blank line;
// what is wrong with it in error otherwise.
std::optional<capture_entry> parse_capture_line(std::string_view line, std::string& error);

// Reads a recording from pieces of text, however they split its lines, passing each entry
// on in order. Holds at most one line, so memory does not follow the input's size.
class capture_parser {
public:
    using entry_fn = std::function<void(const capture_entry&)>;

    // Stops at the first error; the parser is of no further use after one.
    std::optional<capture_error> feed(std::string_view text, const entry_fn& take);
    // The input has ended; a last line without its line end was cut off while written.
    std::optional<capture_error> finish();

    std::size_t lines() const { return line_; } // lines completed

private:
    std::optional<capture_error> take_line(std::string_view line, const entry_fn& take);

    std::string pending_;
    std::size_t line_ = 0;
};

// Pulls the entries of a recording from a stream one at a time, reading it in small pieces.
class capture_stream {
public:
    explicit capture_stream(std::istream& in) : in_(in) {}

    // The next entry; nothing at the end of the recording or at an error, which error() then
    // holds (a stream that fails to read is an error too).
    std::optional<capture_entry> next();
    const std::optional<capture_error>& error() const { return error_; }
    std::size_t lines() const { return parser_.lines(); }

private:
    std::istream& in_;
    capture_parser parser_;
    std::vector<capture_entry> ready_; // entries of the last piece read, not yet taken
    std::size_t taken_ = 0;
    std::optional<capture_error> error_;
    bool ended_ = false;
};

} // namespace ferrovane::msg
