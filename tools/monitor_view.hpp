// What ferrovane-mon prints for each message, the same for live, decode and a recording read
// back: framing's output arrives at a monitor_sink, and monitor_view turns it into monitor
// text (with time and hex prefixes, or full decoding) or JSON Lines, through the filters.
//
//   view({.hex = true}).message(83 7C)            -> "83 7C  OPC_GPON        \n"
//   view({.json = true}).message(83 7C, 12:00:00) ->
//     {"kind":"message","time":"...","hex":"83 7C","opcode":"OPC_GPON","text":"...",...}
#pragma once

#include "msg/full_decode.hpp"
#include "msg/message_filter.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::tools {

using wall_time = std::chrono::system_clock::time_point;

struct event_info {
    std::optional<wall_time> time; // when the message arrived, if known
    bool own = false;              // this program's own confirmed transmission
};

// What framing throws away without taking a message.
enum class refusal {
    stray,    // a byte that cannot begin a message
    broken,   // a message a byte with bit 7 set broke off before its end (that byte begins
              // the next)
    too_long, // read back from older recordings only: an opcode whose count byte was above
              // 128, passed on with that byte, which began the next message
    cut_off,  // the input ended inside a message
};

// Receives framing's verdicts in stream order.
class monitor_sink {
public:
    virtual ~monitor_sink() = default;
    // A message as framing took it, valid or not.
    virtual void message(std::span<const std::uint8_t> bytes, const event_info& info) = 0;
    virtual void refused(refusal what, std::span<const std::uint8_t> bytes,
                         const event_info& info) = 0;
};

using msg::message_filter;

struct view_options {
    bool full = false;    // full decoding instead of the 22-opcode monitor texts
    bool time = false;    // "HH:MM:SS.mmm  " before each message
    bool hex = false;     // its bytes before each message
    bool json = false;    // JSON Lines instead of text
    bool dropped = false; // also show what framing and decoding refused
};

class monitor_view : public monitor_sink {
public:
    monitor_view(std::ostream& out, view_options options, message_filter filter = {});

    void message(std::span<const std::uint8_t> bytes, const event_info& info) override;
    void refused(refusal what, std::span<const std::uint8_t> bytes,
                 const event_info& info) override;

    // What is printed for a run of messages that could not be shown, and for bytes the
    // receiving side had to throw away.
    // What a network link reported beyond messages (a refused line, a server's checksum
    // error, a break, a time stamp, an ERROR line), shown with the refused input: `kind` as
    // JSON names it, the reason, its bytes, a number when it carries one.
    void link_report(std::string_view kind, std::string_view reason,
                     std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> value,
                     const event_info& info);
    void not_shown(std::size_t count);
    void bytes_lost(std::uint64_t count);

private:
    // A count the reader must know of: "# N<text>", or {"kind":kind,"count":N}.
    void notice(const char* kind, std::uint64_t count, const char* text);
    void text_entry(std::string_view text, std::span<const std::uint8_t> bytes,
                    const event_info& info);
    void report(std::string_view reason, std::span<const std::uint8_t> bytes,
                const event_info& info, std::string_view kind = "refused",
                std::optional<std::uint64_t> value = std::nullopt);

    std::ostream& out_;
    view_options options_;
    message_filter filter_;
    std::string line_;                // one entry, written in one piece
    msg::full_description described_; // reused, so that a stream allocates only while it grows
};

// Appends a monitor text as lines: each "\r\n" (or "\n") ends a line, and so does the last
// one; a continuation line that is not blank begins with `indent` spaces, so that it lines
// up under a prefix of that width on the first.
//   append_lines(s, "A\r\n    B\r\n", 3) -> s + "A\n       B\n\n"
void append_lines(std::string& out, std::string_view text, std::size_t indent);

// "14:02:07.315": a wall-clock time in local time, as live -t prints it.
std::string local_clock(wall_time t);
// "2024-05-01T12:02:07.315Z": the form recordings and JSON carry.
std::string utc_stamp(wall_time t);
// The inverse of utc_stamp; nothing for text of another form.
std::optional<wall_time> parse_utc_stamp(std::string_view text);

} // namespace ferrovane::tools
