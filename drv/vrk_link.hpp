// One way of reaching the bus, behind which the driver's I/O thread does its work: an adapter
// kind on a serial port (the byte-echo MS100 kind, the buffered LocoBuffer kind) or a
// transport (LocoNet over TCP). A link delivers the bus's bytes and sends one command at a
// time, confirming it in its own way; the driver frames, dispatches and reports the verdict.
//
//   I/O thread:  begin(BB 03 00 47)      the command at the head of the transmit queue
//                step() -> pending        waits for a free line, writes, waits for its echo
//                read() -> BB 03 00 47    every byte goes to the receive byte queue, and
//                received(BB 03 00 47)    is shown to the link
//                step() -> confirmed      the echo matched
#pragma once

#include "platform/serial_port.hpp"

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
#include <vector>

namespace ferrovane::platform {
class event;
}

using vrk_clock = std::chrono::steady_clock;

// What a link tells beyond the bus's bytes, on the I/O thread: a network link's connection
// lost and back, input it refused, and what a server reports of the bus besides messages.
struct vrk_link_event {
    enum class kind {
        lost,         // text: why, and that it tries again (or not)
        back,         // text: where it is connected again
        refused,      // a line that is not one whole message: text the line and why, bytes
        bad_checksum, // the server got a message that failed its checksum: bytes
        line_break,   // the server saw a break on the bus: value its length as it gives it
        timestamp,    // the server's time for the next message: value
        server_error, // the server's ERROR line: text
    };
    kind what = kind::lost;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::uint64_t value = 0;
};
using vrk_link_listener = std::function<void(const vrk_link_event&)>;

// What the user chose for a port; each kind takes what applies to it.
struct vrk_link_settings {
    std::string adapter = "auto"; // "auto", or a kind's name: "ms100", "locobuffer", "pr3"
    std::uint32_t baud = 0;       // host side; 0: the kind's own
    bool flow_control = true;     // RTS/CTS, for the kinds that use it
    std::chrono::milliseconds echo_limit{0}; // how long a confirmation may take; 0: the kind's
    // A network link that drops connects again, waiting 0.5 s after the drop and twice as
    // long after each failed try, at most 10 s; a command on its way then fails, and one
    // queued meanwhile waits for the connection within its time. Off: the drop is the
    // port's failure.
    bool reconnect = true;
    vrk_link_listener on_event; // may be empty; called on the I/O thread
};

// A link that cannot be opened: the step that failed as the driver's error texts name it
// ("CreateFile", "SetCommState", "not support BAUD_USER", ...), the system's error code (0
// when none), and advice for the user, if any.
class vrk_link_error : public std::system_error {
public:
    vrk_link_error(std::string step, int code, std::string hint = {});
    const std::string& step() const noexcept { return step_; }
    const std::string& hint() const noexcept { return hint_; }

private:
    std::string step_;
    std::string hint_;
};

enum class vrk_tx_state {
    pending,   // waiting for the line, the write, or the confirmation
    confirmed, // the bus took it
    failed,    // not confirmed; the sender reports "Fail"
};

class vrk_link {
public:
    virtual ~vrk_link() = default;

    // The kind's name, as --adapter spells it ("ms100"), or the transport's ("lbserver").
    virtual std::string_view kind() const noexcept = 0;
    // Readable (or hung up) when read() has something to deliver.
    virtual int fd() const noexcept = 0;
    // Moves the bus bytes that have arrived into `into`; 0 when nothing is waiting. Throws
    // std::system_error when the link has failed (the device gone, the server closed).
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;
    // Every byte read() delivered, in order, each once, with the time it was read and whether
    // the stream then stands between messages (the driver follows where messages end).
    virtual void received(std::span<const std::uint8_t> bytes, vrk_clock::time_point now,
                          bool at_boundary) = 0;
    // How long one byte takes to arrive while a message comes in, when bytes come one by one
    // at the bus's pace; the I/O thread then reads the rest of a message once it can all be
    // there instead of byte by byte. Zero for a link that delivers whole messages.
    virtual std::chrono::nanoseconds byte_time() const noexcept { return {}; }

    // Takes the next command to send; only called while none is in flight.
    virtual void begin(std::span<const std::uint8_t> msg, vrk_clock::time_point now) = 0;
    // Moves the command in flight on (writes it when the line allows, judges what came back,
    // gives up when its time is out) and says where it stands. A write may wait up to a few
    // milliseconds, cut short by `stop`. Throws std::system_error when the link has failed.
    virtual vrk_tx_state step(vrk_clock::time_point now, ferrovane::platform::event& stop) = 0;
    // When step() must run again though nothing arrives; nothing: only when bytes arrive.
    virtual std::optional<vrk_clock::time_point> next_step() const noexcept = 0;
    // True when the next step() only reports a verdict already reached, with no I/O: the
    // driver then lets the command's sender go before it wakes its parse thread.
    virtual bool decided() const noexcept { return false; }
    // Forgets the command in flight: its sender stopped waiting.
    virtual void abandon() noexcept = 0;
};

// Opens the link that `target` names with `settings`: a device path (a name containing
// '/', or COM1.. for /dev/ttyS0..) for the serial kinds, or a transport's URL. `rate_filter`
// is the serial port's test seam. Throws vrk_link_error naming the failed step.
std::unique_ptr<vrk_link>
vrk_open_link(const std::string& target, const vrk_link_settings& settings,
              const ferrovane::platform::serial_port::rate_filter& filter);

// Whether --adapter may name `name`: "auto" or a serial kind.
bool vrk_adapter_kind_known(std::string_view name) noexcept;
// Advice for a command that failed for want of an echo on a link of `kind` (empty for a
// kind that has none): which kind was used, and which to try instead.
std::string vrk_no_echo_hint(std::string_view kind, const vrk_link_settings& settings);
