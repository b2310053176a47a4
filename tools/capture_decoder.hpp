// Framing of a captured byte stream as the live monitor frames it: every message framing
// takes, every stray byte it drops and a message the stream ends inside of go to a sink,
// in stream order (tools/monitor_view.hpp prints them).
//
//   83 7C        -> message(83 7C)
//   7F 83 7D     -> refused(stray, 7F), message(83 7D)
//   E7 0E 03 end -> refused(cut_off, E7 0E 03)
#pragma once

#include "msg/byte_queue.hpp"
#include "msg/loconet_msg.hpp"
#include "tools/monitor_view.hpp"

#include <cstdint>
#include <ostream>
#include <span>

namespace ferrovane::tools {

// Writes the monitor text of a decoded message with each "\r\n" as "\n", then one "\n".
void write_monitor_text(std::ostream& out, const vrk_loconet_msg& msg);
// The same for a reply as received: a module's message, which no record decodes, in its
// full text.
void write_reply_text(std::ostream& out, const vrk_loconet_msg& msg);

// Bytes may arrive in runs of any size: a message split across runs is passed on once, whole,
// when its last byte arrives.
class capture_decoder {
public:
    explicit capture_decoder(monitor_sink& sink);
    capture_decoder(const capture_decoder&) = delete;
    capture_decoder& operator=(const capture_decoder&) = delete;

    // `info` is passed on with every verdict the run completes.
    void feed(std::span<const std::uint8_t> bytes, const event_info& info = {});
    // The stream has ended; a message still waiting for bytes never completes.
    void finish(const event_info& info = {});

private:
    monitor_sink& sink_;
    vrk_byte_queue queue_;
    vrk_loconet_msg msg_;
};

} // namespace ferrovane::tools
