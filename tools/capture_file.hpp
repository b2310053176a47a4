// Recordings of a bus session: a line-oriented text format of our own that people can read
// and diff and that decode and the simulator's replay read back. The first line names it;
// each later line is one message framing took (or one thing it refused), with its arrival
// time in UTC, an optional mark, and its bytes:
//
//   # ferrovane capture 1
//   # recorded from /dev/ttyUSB0
//   2024-05-01T12:02:07.315Z 83 7C
//   2024-05-01T12:02:07.402Z own BB 03 00 47     this program's own confirmed command
//   2024-05-01T12:02:07.419Z bad 83 7D           framed, refused by decoding
//   2024-05-01T12:02:07.420Z stray 7F            framing dropped a byte
//   2024-05-01T12:02:07.421Z long E5             an opcode whose count is above 128
//   2024-05-01T12:02:07.500Z cut E7 0E 03        the input ended inside a message
//
// Lines beginning with '#' after the first are comments; blank lines are ignored.
#pragma once

#include "tools/monitor_view.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::tools {

inline constexpr std::string_view capture_header = "# ferrovane capture 1";
// Whatever begins with this is meant as a recording, of this version or another.
inline constexpr std::string_view capture_family = "# ferrovane capture ";

// Writes a recording to a descriptor, one write per line, so that a crash or a pulled plug
// loses at most the line being written. A failed write (a full disk) stops it: failed()
// then holds the errno, and nothing more is written.
class capture_writer : public monitor_sink {
public:
    explicit capture_writer(int fd, std::string_view source = {});

    void message(std::span<const std::uint8_t> bytes, const event_info& info) override;
    void refused(refusal what, std::span<const std::uint8_t> bytes,
                 const event_info& info) override;
    int failed() const { return errno_; }

private:
    void write_line(std::string_view mark, std::span<const std::uint8_t> bytes,
                    const event_info& info);

    int fd_;
    int errno_ = 0;
    std::string line_;
};

struct capture_error {
    std::size_t line; // counts from 1
    std::string what;
};

// Reads a recording piece by piece and passes each line on to a sink. A line holds at most
// max_line characters, so a runaway line is an error as soon as it is known to be one.
class capture_reader {
public:
    static constexpr std::size_t max_line = 512;

    explicit capture_reader(monitor_sink& sink);
    std::optional<capture_error> feed(std::string_view text);
    // The input has ended; a last line without its line end was cut off while written.
    std::optional<capture_error> finish();

private:
    std::optional<capture_error> take_line(std::string_view line);

    monitor_sink& sink_;
    std::string pending_;
    std::size_t line_ = 0; // lines completed
};

} // namespace ferrovane::tools
