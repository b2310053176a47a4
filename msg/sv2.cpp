// Layout and commands: the SV programming format 2 as JMRI's LocoNet documentation and its
// LnSv2MessageContents, and the MRRwA LocoNet library's SV device, describe it; the
// long-acknowledgement codes (42, 43, 44) from the latter. Read for facts only.
#include "msg/sv2.hpp"

#include "msg/loconet_msg.hpp"

namespace ferrovane::msg::sv2 {
namespace {

using u8 = std::uint8_t;

constexpr u8 sv_type = 0x02;
constexpr u8 high_bits_tag = 0x10; // SVX1 and SVX2: 0x10 | eighth bits
constexpr u8 peer_lopc = OPC_PEER_XFER & 0x7F;

struct command_row {
    u8 cmd;
    const char* name;
    const char* reply_name;
    bool names_sv; // the reply repeats the request's SV number
};
constexpr command_row commands[] = {
    {0x01, "write", "write reply", true},
    {0x02, "read", "read reply", true},
    {0x03, "masked write", "masked write reply", true},
    {0x05, "write four", "write four reply", true},
    {0x06, "read four", "read four reply", true},
    {0x07, "discover", "discover reply", false},
    {0x08, "identify", "identify reply", false},
    {0x09, "change address", "change address reply", false},
    {0x0F, "reconfigure", "reconfigure reply", false},
};

const command_row* row_of(u8 cmd) {
    for (const auto& r : commands)
        if (r.cmd == (cmd & ~reply_bit)) return &r;
    return nullptr;
}

// Four 8-bit values as four 7-bit bytes after the byte holding their eighth bits.
void put_four(u8* out, std::array<u8, 4> v) {
    out[0] = high_bits_tag;
    for (std::size_t i = 0; i < 4; ++i) {
        out[1 + i] = static_cast<u8>(v[i] & 0x7F);
        out[0] = static_cast<u8>(out[0] | ((v[i] >> 7) << i));
    }
}

std::array<u8, 4> get_four(const u8* in) {
    std::array<u8, 4> v{};
    for (std::size_t i = 0; i < 4; ++i)
        v[i] = static_cast<u8>((in[1 + i] & 0x7F) | (((in[0] >> i) & 1) << 7));
    return v;
}

std::uint16_t word(u8 lo, u8 hi) {
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

message make(command c, std::uint16_t dst, std::uint16_t sv, std::array<u8, 4> data = {}) {
    return {.cmd = static_cast<u8>(c), .dst = dst, .sv = sv, .data = data};
}

} // namespace

identity message::who() const {
    return {static_cast<u8>(sv & 0xFF), static_cast<u8>(sv >> 8), word(data[0], data[1]),
            word(data[2], data[3])};
}

void message::set_who(const identity& id) {
    sv = word(id.manufacturer, id.developer);
    data = {static_cast<u8>(id.product & 0xFF), static_cast<u8>(id.product >> 8),
            static_cast<u8>(id.serial & 0xFF), static_cast<u8>(id.serial >> 8)};
}

std::array<u8, message_length> encode(const message& m) {
    std::array<u8, message_length> b{};
    b[0] = OPC_PEER_XFER;
    b[1] = static_cast<u8>(message_length);
    b[2] = static_cast<u8>(m.src & 0x7F);
    b[3] = static_cast<u8>(m.cmd & 0x7F);
    b[4] = sv_type;
    put_four(&b[5], {static_cast<u8>(m.dst & 0xFF), static_cast<u8>(m.dst >> 8),
                     static_cast<u8>(m.sv & 0xFF), static_cast<u8>(m.sv >> 8)});
    put_four(&b[10], m.data);
    calc_chksum(b.data(), static_cast<int>(b.size()));
    return b;
}

std::optional<message> decode(std::span<const u8> b) {
    if (b.size() != message_length || b[0] != OPC_PEER_XFER || b[1] != message_length ||
        b[4] != sv_type || (b[5] & 0x70) != high_bits_tag || (b[10] & 0x70) != high_bits_tag ||
        row_of(b[3]) == nullptr || !check_chksum(b.data(), static_cast<int>(b.size())))
        return std::nullopt;
    const auto head = get_four(&b[5]);
    return message{.src = b[2],
                   .cmd = b[3],
                   .dst = word(head[0], head[1]),
                   .sv = word(head[2], head[3]),
                   .data = get_four(&b[10])};
}

const char* command_name(u8 cmd) {
    const command_row* r = row_of(cmd);
    if (r == nullptr || (cmd & 0x80) != 0) return nullptr;
    return (cmd & reply_bit) ? r->reply_name : r->name;
}

message read_one(std::uint16_t device, std::uint16_t sv) {
    return make(command::read_one, device, sv);
}
message write_one(std::uint16_t device, std::uint16_t sv, u8 value) {
    return make(command::write_one, device, sv, {value, 0, 0, 0});
}
message write_masked(std::uint16_t device, std::uint16_t sv, u8 value, u8 mask) {
    return make(command::write_masked, device, sv, {value, mask, 0, 0});
}
message read_four(std::uint16_t device, std::uint16_t first_sv) {
    return make(command::read_four, device, first_sv);
}
message write_four(std::uint16_t device, std::uint16_t first_sv, std::array<u8, 4> values) {
    return make(command::write_four, device, first_sv, values);
}
message discover() {
    return make(command::discover, broadcast_address, 0);
}
message identify(std::uint16_t device) {
    return make(command::identify, device, 0);
}
message change_address(const identity& device, std::uint16_t new_address) {
    message m = make(command::change_address, new_address, 0);
    m.set_who(device);
    return m;
}
message reconfigure(std::uint16_t device) {
    return make(command::reconfigure, device, 0);
}

module_answer answer_to(const message& request, std::span<const u8> bytes) {
    if (request.is_reply()) return module_answer::none;
    if (bytes.size() == 4 && bytes[0] == OPC_LONG_ACK && bytes[1] == peer_lopc &&
        check_chksum(bytes.data(), 4))
        return request.request() == command::discover ? module_answer::none
                                                      : module_answer::refused;
    const std::optional<message> reply = decode(bytes);
    if (!reply || reply->cmd != (request.cmd | reply_bit)) return module_answer::none;
    const command_row* row = row_of(request.cmd);
    switch (request.request()) {
    case command::discover:
        return module_answer::final;
    case command::change_address:
        if (reply->who() == identity{}) return module_answer::final;
        return reply->dst == request.dst && reply->who() == request.who() ? module_answer::final
                                                                          : module_answer::none;
    default:
        if (reply->dst != request.dst) return module_answer::none;
        if (row != nullptr && row->names_sv && reply->sv != request.sv) return module_answer::none;
        return module_answer::final;
    }
}

std::optional<module_request> as_request(wire_bytes cmd) {
    const std::optional<message> m = decode(cmd);
    if (!m || m->is_reply()) return std::nullopt;
    return module_request{.waits = true, .acked = m->request() != command::discover};
}

module_answer answer(wire_bytes cmd, wire_bytes msg) {
    const std::optional<message> request = decode(cmd);
    return request ? answer_to(*request, msg) : module_answer::none;
}

const char* long_ack_text(u8 code) {
    switch (code) {
    case 42:
        return "no such SV";
    case 43:
        return "command not supported";
    case 44:
        return "failed to store the new address or to send the reply";
    default:
        return nullptr;
    }
}

} // namespace ferrovane::msg::sv2
