// The monitor's view of a byte stream on the command line: frames and decodes it as the
// live monitor does and prints the monitor text of each message, one line per text line.
//
//   83 7C                 -> "OPC_GPON        \n"
//   BB 03 00 47           -> "OPC_RQ_SL_DATA  ;req slot(  3) data\n"
//   7F 83 7D              -> nothing; with dropped: "# stray byte: 7F\n# bad checksum: 83 7D\n"
#pragma once

#include "msg/byte_queue.hpp"
#include "msg/loconet_msg.hpp"

#include <cstdint>
#include <ostream>
#include <span>

namespace ferrovane::tools {

// Writes the monitor text of a decoded message with each "\r\n" as "\n", then one "\n".
void write_monitor_text(std::ostream& out, const vrk_loconet_msg& msg);

struct decode_options {
    // Also report, on lines that begin with "#", every byte framing throws away, every
    // message decoding refuses and a message the stream ends inside of.
    bool dropped = false;
};

// Bytes may arrive in runs of any size: a message split across runs prints once, whole,
// when its last byte arrives. Output appears in stream order.
class capture_decoder {
public:
    capture_decoder(std::ostream& out, decode_options options);
    capture_decoder(const capture_decoder&) = delete;
    capture_decoder& operator=(const capture_decoder&) = delete;

    void feed(std::span<const std::uint8_t> bytes);
    // The stream has ended; a message still waiting for bytes never completes.
    void finish();

private:
    void report(const char* reason, std::span<const std::uint8_t> bytes);

    std::ostream& out_;
    decode_options options_;
    vrk_byte_queue queue_;
    vrk_loconet_msg msg_;
};

} // namespace ferrovane::tools
