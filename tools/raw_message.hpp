// A message a user writes as hex bytes, checked as the bus would frame it before anything is
// sent.
//
//   "B0 05 30"       -> B0 05 30 7A (the checksum appended)
//   "0xB0 05 30 7A"  -> B0 05 30 7A
//   "B0 05 30 4B"    -> error: the checksum is 7A
//   "B0 05"          -> error: OPC_SW_REQ takes 4 bytes
#pragma once

#include "msg/loconet_msg.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::tools {

// Reads one message into a cleared record's raw and len (opc set, fields not decoded); the
// error text otherwise. The opcode (for the variable-length class, the count byte) fixes the
// length; a message one byte short of it gets its checksum appended, a whole one must carry
// the right checksum.
std::optional<std::string> read_raw_message(std::string_view text, vrk_loconet_msg& out);

// The record's bytes as "B0 05 30 4A".
std::string hex_bytes(const vrk_loconet_msg& m);

} // namespace ferrovane::tools
