// Recordings of a bus session (the format and its parser: msg/capture_format.hpp): the
// writer that live --record uses, and the reader that passes a recording to a view.
#pragma once

#include "msg/capture_format.hpp"
#include "tools/monitor_view.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::tools {

using msg::capture_error;
using msg::capture_family;
using msg::capture_header;

// Writes a recording to a descriptor, one write per line, so that a crash or a pulled plug
// loses at most the line being written. A failed write (a full disk) stops it: failed()
// then holds the errno, and nothing more is written.
class capture_writer : public monitor_sink {
public:
    explicit capture_writer(int fd, std::string_view source = {});

    void message(std::span<const std::uint8_t> bytes, const event_info& info) override;
    void refused(refusal what, std::span<const std::uint8_t> bytes,
                 const event_info& info) override;
    // A comment line with the time: what the bus's own lines cannot say (the connection
    // to a server lost and back). Readers of recordings pass over it.
    void note(std::string_view text, std::chrono::system_clock::time_point time);
    int failed() const { return errno_; }

private:
    void write_line(std::string_view mark, std::span<const std::uint8_t> bytes,
                    const event_info& info);
    void put_line();

    int fd_;
    int errno_ = 0;
    std::string line_;
};

// Reads a recording piece by piece and passes each line on to a sink. A line holds at most
// max_line characters, so a runaway line is an error as soon as it is known to be one.
class capture_reader {
public:
    static constexpr std::size_t max_line = msg::capture_max_line;

    explicit capture_reader(monitor_sink& sink);
    std::optional<capture_error> feed(std::string_view text);
    // The input has ended; a last line without its line end was cut off while written.
    std::optional<capture_error> finish();

private:
    monitor_sink& sink_;
    msg::capture_parser parser_;
};

} // namespace ferrovane::tools
