// SV programming, format 2: the 16-byte OPC_PEER_XFER through which a program reads and
// writes a device's system variables (SVs), finds the devices on the bus and gives one a new
// address. Pure encode, decode and reply matching; no platform.
//
//   E5 10 SRC SV_CMD 02 SVX1 DST_L DST_H SVN_L SVN_H SVX2 D1 D2 D3 D4 CHK
//
// SVX1 and SVX2 are 0x10 plus the eighth bits of the four bytes after each (bit 0 for the
// first). DST is the device's 16-bit address, SVN the SV's; the identity commands carry the
// manufacturer in SVN_L, the developer in SVN_H, the product in D1-D2 and the serial number in
// D3-D4 (low byte first). A device answers with the request's SV_CMD plus 0x40, or, for an SV
// it lacks or a command it does not know, with OPC_LONG_ACK 65 and a code.
//
//   encode(read_one(17, 9))        -> E5 10 01 02 02 10 11 00 09 00 10 00 00 00 00 13
//   the device's reply             -> E5 10 01 42 02 10 11 00 09 00 10 2A 00 00 00 79
//   answer_to(request, that reply) -> final; reply.data[0] is SV 9's value, 42
//   B4 65 2A ..                    -> refused: SV 9 is not one the device has
#pragma once

#include "msg/module_reply.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrovane::msg::sv2 {

// SV_CMD: the requests; a reply is its request with reply_bit set.
enum class command : std::uint8_t {
    write_one = 0x01,
    read_one = 0x02,
    write_masked = 0x03, // D1 the value, D2 the mask of the bits it changes
    write_four = 0x05,
    read_four = 0x06,
    discover = 0x07,       // to every device; each answers with its address and identity
    identify = 0x08,       // to one device by address; it answers with its identity
    change_address = 0x09, // DST the new address; only the device with that identity acts
    reconfigure = 0x0F,    // the device answers with its identity, then restarts
};
inline constexpr std::uint8_t reply_bit = 0x40;
inline constexpr std::size_t message_length = 16;
// The SRC a request carries when the user does not say: a PC program's usual one.
inline constexpr std::uint8_t default_source = 0x01;
// The DST of a discover, which every device answers: no device is given it as its own.
inline constexpr std::uint16_t broadcast_address = 0;

// SVs 1..6 of every format 2 device: EEPROM size and software version (read-only), its
// address (low, high) and serial number (low, high); a device's own SVs follow.
inline constexpr int sv_eeprom_size = 1, sv_software_version = 2, sv_address_low = 3,
                     sv_address_high = 4, sv_serial_low = 5, sv_serial_high = 6, sv_first_own = 7;

// What identifies a device whatever its address.
struct identity {
    std::uint8_t manufacturer = 0;
    std::uint8_t developer = 0;
    std::uint16_t product = 0;
    std::uint16_t serial = 0;
    friend bool operator==(const identity&, const identity&) = default;
};

struct message {
    std::uint8_t src = default_source; // 7 bits
    std::uint8_t cmd = 0;              // SV_CMD, reply_bit included
    std::uint16_t dst = 0;
    std::uint16_t sv = 0; // SVN; manufacturer (low byte) and developer in identity commands
    std::array<std::uint8_t, 4> data{};

    bool is_reply() const { return (cmd & reply_bit) != 0; }
    command request() const { return static_cast<command>(cmd & ~reply_bit); }
    identity who() const; // SVN and D1-D4 read as an identity
    void set_who(const identity&);
    friend bool operator==(const message&, const message&) = default;
};

// The wire image, checksum included.
std::array<std::uint8_t, message_length> encode(const message& m);
// The message in bytes: OPC_PEER_XFER of count 0x10, SV type 2, SVX1 and SVX2 of the form
// 0x1n and a known SV_CMD, its checksum right; nothing otherwise.
std::optional<message> decode(std::span<const std::uint8_t> bytes);

// "read", "discover reply"; nullptr for an SV_CMD the format does not define.
const char* command_name(std::uint8_t cmd);

// The requests, SRC default_source.
message read_one(std::uint16_t device, std::uint16_t sv);
message write_one(std::uint16_t device, std::uint16_t sv, std::uint8_t value);
message write_masked(std::uint16_t device, std::uint16_t sv, std::uint8_t value, std::uint8_t mask);
message read_four(std::uint16_t device, std::uint16_t first_sv);
message write_four(std::uint16_t device, std::uint16_t first_sv,
                   std::array<std::uint8_t, 4> values);
message discover();
message identify(std::uint16_t device);
message change_address(const identity& device, std::uint16_t new_address);
message reconfigure(std::uint16_t device);

// Whether `bytes` answer `request`: final for the device's reply, refused for its long
// acknowledgement (long_ack_text says why). A reply answers when its SV_CMD is the request's
// with reply_bit, from the device asked (DST), about the SV asked where the request names
// one; a change of address is answered from the new address with the identity asked, or with
// a zeroed identity (done, a reconfigure is needed). Any device answers discover. A long
// acknowledgement of OPC_PEER_XFER names no device: it is taken as the refusal of the
// request that went before it, except for discover, which no refusal ends.
module_answer answer_to(const message& request, std::span<const std::uint8_t> bytes);

// The reply filter's rule (msg/module_reply.hpp): every request waits for its answer, which
// may be a long acknowledgement but for discover's.
std::optional<module_request> as_request(wire_bytes cmd);
module_answer answer(wire_bytes cmd, wire_bytes msg);

// The text of a refusal's code: 42 "no such SV", 43 "command not supported", 44 "failed
// to store the new address or to send the reply"; nullptr for another code.
const char* long_ack_text(std::uint8_t code);

} // namespace ferrovane::msg::sv2
