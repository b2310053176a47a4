// Uhlenbrock's LNCV programming: accessory modules configured through numbered 16-bit
// variables (LNCVs), each module named by its article number and its module address (which
// it keeps in LNCV 0). A session is opened for one module (or for every module of an article,
// which is how they are discovered), read and written LNCV by LNCV, and closed.
//
// Every message is 15 bytes, requests as OPC_IMM_PACKET, replies as OPC_PEER_XFER:
//   <opc> 0F SRC DSTL DSTH REQID PXCT1 ART_L ART_H LNCV_L LNCV_H VAL_L VAL_H FLAGS <ck>
// PXCT1 bit i is the eighth bit of the i-th data byte after it (article 6312 = 0x18A8 travels
// as 28 18 with bit 0 set; FLAGS 0x80 as 00 with bit 6 set). A read names the module address
// where a write carries the value.
//   prog on  article 6312 address 1:  ED 0F 01 05 00 21 41 28 18 00 00 01 00 00 <ck>
//   its reply (LNCV 0 holds address):  E5 0F 05 49 4B 1F 01 28 18 00 00 01 00 00 <ck>
//   read lncv 3:                       ED 0F 01 05 00 21 01 28 18 03 00 01 00 00 <ck>
//   its reply, value 42:               E5 0F 05 49 4B 1F 01 28 18 03 00 2A 00 00 <ck>
//   write lncv 3 = 7:                  ED 0F 01 05 00 20 01 28 18 03 00 07 00 00 <ck>
//   accepted / refused:                B4 6D 7F <ck> / B4 6D 01..03 <ck>
#pragma once

#include "msg/loconet_msg.hpp"
#include "msg/module_reply.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrovane::msg::lncv {

inline constexpr std::size_t length = 15;
inline constexpr std::uint8_t count_byte = 0x0F;

// REQID: what the message asks or tells.
inline constexpr std::uint8_t reqid_reply = 0x1F;   // a module's value (or presence)
inline constexpr std::uint8_t reqid_write = 0x20;   // write an LNCV
inline constexpr std::uint8_t reqid_request = 0x21; // read an LNCV, or (by its flags) a session
// FLAGS of a request: programming on (a session opens) or off.
inline constexpr std::uint8_t flag_prog_on = 0x80;
inline constexpr std::uint8_t flag_prog_off = 0x40;
// An article number or module address of all ones names every one.
inline constexpr std::uint16_t every = 0xFFFF;
// SRC: a PC or throttle, and a module; a request goes to DST 0x0005, the modules.
inline constexpr std::uint8_t src_pc = 0x01;
inline constexpr std::uint8_t src_module = 0x05;
inline constexpr std::uint8_t dst_modules_l = 0x05, dst_modules_h = 0x00;
// A module answering a PC's request addresses the Intellibox's throttle: DST "IK".
inline constexpr std::uint8_t dst_pc_l = 0x49, dst_pc_h = 0x4B;
// The acknowledgement's code for a write done; anything else refuses.
inline constexpr std::uint8_t ack_done = 0x7F;

struct message {
    std::uint8_t opc = OPC_IMM_PACKET;
    std::uint8_t src = src_pc;
    std::uint8_t dstl = dst_modules_l, dsth = dst_modules_h;
    std::uint8_t reqid = 0;
    std::uint16_t article = 0, lncv = 0, value = 0;
    std::uint8_t flags = 0;
};

enum class kind : std::uint8_t { read, write, prog_on, prog_off, reply, other };
kind kind_of(const message& m);

// The fields of an LNCV message: OPC_IMM_PACKET or OPC_PEER_XFER with count 0x0F and
// 15 bytes; nothing for any other. The checksum is the caller's to have checked.
std::optional<message> parse(wire_bytes m);

using frame = std::array<std::uint8_t, length>;
// The wire bytes, PXCT1 and checksum included.
frame encode(const message& m);

// The requests of a session as a PC sends them. prog_on with address `every` opens one for
// every module of the article, each of which answers: that is discovery.
frame prog_on(std::uint16_t article, std::uint16_t address);
frame prog_off(std::uint16_t article, std::uint16_t address);
frame read(std::uint16_t article, std::uint16_t address, std::uint16_t lncv);
frame write(std::uint16_t article, std::uint16_t lncv, std::uint16_t value);
// A module's reply to `to` (its DST follows the request's SRC).
frame reply(const message& to, std::uint16_t article, std::uint16_t lncv, std::uint16_t value,
            std::uint8_t flags);

// What a refusing acknowledgement's code says: "no such LNCV", "read-only", "value out of
// range", "refused".
std::string_view refusal_text(std::uint8_t code);

// The reply filter's rule (module_reply.hpp): a read, write or prog on waits for its answer;
// prog off completes on its echo.
std::optional<module_request> as_request(wire_bytes cmd);
//   read:    the reply of its article and LNCV -> final; an acknowledgement -> refused
//   write:   acknowledgement 7F -> final; any other code -> refused
//   prog on: a reply for LNCV 0 of its article (any, for every) and address (likewise)
module_answer answer(wire_bytes cmd, wire_bytes msg);

} // namespace ferrovane::msg::lncv
