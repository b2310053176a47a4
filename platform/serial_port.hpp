// The serial port as the driver uses it: opened exclusively, raw 8N1 at a custom or standard
// rate, with or without RTS/CTS flow control, non-blocking, with bytes waiting and line errors from
// a status query and writes that complete when the bytes are on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

struct termios2; // <asm/termbits.h>, which clashes with <termios.h>, stays in the source file

namespace ferrovane::platform {

class event;

// Device path of a port name: "COMn" (n from 1, any letter case) names /dev/ttyS(n-1), and a
// name containing "/" is a device path itself, relative ones included; nothing for any other.
//   "COM1" -> "/dev/ttyS0", "/dev/ttyUSB0" -> "/dev/ttyUSB0", "./ttyX" -> "./ttyX",
//   "COM0", "ttyS0" -> nothing
std::optional<std::string> serial_device_path(std::string_view name);

// The step of opening a port that failed.
enum class serial_step {
    open,     // open(2) and the lock; a port held elsewhere fails here with EBUSY
    get_line, // reading the current settings; anything that is not a terminal fails here
    set_line, // raw 8N1 at the rate, flow control, the modem lines
    rate,     // the rate was refused or reads back more than 1.5% off; carries no errno (0)
    purge,    // discarding input received before the connection
};

class serial_open_error : public std::system_error {
public:
    serial_open_error(serial_step step, int code);
    serial_step step() const noexcept { return step_; }

private:
    serial_step step_;
};

struct serial_status {
    std::size_t in_queue = 0; // received bytes waiting to be read
    // Line errors counted by the device driver since the previous status query; stays 0 on
    // devices that keep no counters (pseudo-terminals).
    std::uint32_t frame_errors = 0;
    std::uint32_t overruns = 0;
    std::uint32_t parity_errors = 0;
    std::uint32_t breaks = 0;
};

// How the line is set up beyond raw 8N1.
struct serial_line {
    std::uint32_t baud = 16457;
    // RTS/CTS hardware flow control: the device stops our output while CTS is low.
    bool rts_cts = false;
    // Raise RTS and DTR once the line is set (buffered interfaces want both up; a pty has no
    // modem lines, which is no failure). Off: the lines stay as the open left them.
    bool raise_rts_dtr = false;
};

// Whether the rate goes out by its standard code (B57600) rather than as a custom rate.
bool serial_standard_rate(std::uint32_t baud) noexcept;

class serial_port {
public:
    // Test seam: sees the rate read back after setting it and returns the rate to judge.
    using rate_filter = std::function<std::uint32_t(std::uint32_t read_back)>;

    // Opens `path` non-blocking and close-on-exec, locks it against every other open (this
    // process included), sets raw 8N1 at `baud`, discards pending input and asks for low
    // latency. Throws serial_open_error naming the failed step; nothing stays acquired then.
    serial_port(const std::string& path, std::uint32_t baud, const rate_filter& filter = {});
    // The same with the line's other settings; a standard rate is set by its code.
    serial_port(const std::string& path, const serial_line& line, const rate_filter& filter = {});
    // Discards what is still queued both ways (closing never waits for output to drain),
    // restores the saved settings and latency mode, and releases the lock.
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    int fd() const noexcept { return fd_; }
    std::uint32_t baud() const noexcept { return baud_; }
    // Whether low latency was asked for and granted (USB adapters; a pty has no such mode).
    bool low_latency() const noexcept { return restore_latency_; }
    bool rts_cts() const noexcept { return rts_cts_; }
    // The CTS input as the device reports it; nothing when the device has no modem lines.
    std::optional<bool> cts() const noexcept;

    // Throws std::system_error when the port has failed or its far end is gone (EIO).
    serial_status status();
    // Reads what is waiting, up to into.size() bytes, without blocking; 0 when nothing was
    // waiting or the read failed.
    std::size_t read(std::span<std::uint8_t> into) noexcept;
    // Reads what is waiting, up to into.size() bytes, without blocking; 0 when nothing was
    // waiting. Throws std::system_error when the port has failed or hung up (EIO), as
    // status() does, but asks the device nothing more while bytes flow.
    std::size_t receive(std::span<std::uint8_t> into);
    // Writes `bytes` and waits until they are on the wire: the output queue empty and their
    // wire time (10 bits a byte) passed, bounded by `limit` and by `stop`. False only when
    // `stop` ended the wait; a failed write is not reported (the echo shows it).
    bool write(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds limit, event& stop);

private:
    void release() noexcept;

    int fd_ = -1;
    std::uint32_t baud_;
    bool rts_cts_ = false;
    bool restore_line_ = false;
    bool restore_exclusive_ = false;
    bool restore_latency_ = false;
    int saved_serial_flags_ = 0;
    std::uint32_t last_counts_[4] = {}; // frame, overrun, parity, break
    bool have_counts_ = false;
    bool no_counts_ = false; // the device keeps no line-error counters (a pty): don't ask
    std::unique_ptr<termios2> saved_line_; // as read at open, restored at close
};

} // namespace ferrovane::platform
