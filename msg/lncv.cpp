// Layouts: Uhlenbrock's LNCV protocol as the public LNCV notes of the mrrwa LocoNet library
// (request ids, flags, source and destination codes, acknowledgement codes) and captures of
// real modules published with Traintastic's LNCV programmer give it.
#include "msg/lncv.hpp"

namespace ferrovane::msg::lncv {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;

constexpr std::size_t data_at = 7; // D1, after PXCT1
constexpr std::size_t data_count = 7;

u16 word(const std::array<u8, data_count>& d, std::size_t at) {
    return static_cast<u16>(d[at] | (d[at + 1] << 8));
}

message request(u8 reqid, u16 article, u16 lncv, u16 value, u8 flags) {
    message m;
    m.reqid = reqid;
    m.article = article;
    m.lncv = lncv;
    m.value = value;
    m.flags = flags;
    return m;
}

} // namespace

kind kind_of(const message& m) {
    switch (m.reqid) {
    case reqid_reply:
        return kind::reply;
    case reqid_write:
        return kind::write;
    case reqid_request:
        switch (m.flags & (flag_prog_on | flag_prog_off)) {
        case 0:
            return kind::read;
        case flag_prog_on:
            return kind::prog_on;
        case flag_prog_off:
            return kind::prog_off;
        default:
            return kind::other; // both: no module takes it
        }
    default:
        return kind::other;
    }
}

std::optional<message> parse(wire_bytes m) {
    if (m.size() < length || (m[0] != OPC_IMM_PACKET && m[0] != OPC_PEER_XFER) ||
        m[1] != count_byte)
        return std::nullopt;
    std::array<u8, data_count> d{};
    for (std::size_t i = 0; i < data_count; ++i)
        d[i] = static_cast<u8>((m[data_at + i] & 0x7F) | (((m[6] >> i) & 1) << 7));
    message out;
    out.opc = m[0];
    out.src = m[2];
    out.dstl = m[3];
    out.dsth = m[4];
    out.reqid = m[5];
    out.article = word(d, 0);
    out.lncv = word(d, 2);
    out.value = word(d, 4);
    out.flags = d[6];
    return out;
}

frame encode(const message& m) {
    frame f{};
    f[0] = m.opc;
    f[1] = count_byte;
    f[2] = static_cast<u8>(m.src & 0x7F);
    f[3] = static_cast<u8>(m.dstl & 0x7F);
    f[4] = static_cast<u8>(m.dsth & 0x7F);
    f[5] = static_cast<u8>(m.reqid & 0x7F);
    const u8 d[data_count] = {static_cast<u8>(m.article), static_cast<u8>(m.article >> 8),
                              static_cast<u8>(m.lncv),    static_cast<u8>(m.lncv >> 8),
                              static_cast<u8>(m.value),   static_cast<u8>(m.value >> 8),
                              static_cast<u8>(m.flags)};
    u8 high = 0;
    for (std::size_t i = 0; i < data_count; ++i) {
        f[data_at + i] = static_cast<u8>(d[i] & 0x7F);
        high = static_cast<u8>(high | ((d[i] >> 7) << i));
    }
    f[6] = high;
    calc_chksum(f.data(), static_cast<int>(length));
    return f;
}

frame prog_on(u16 article, u16 address) {
    return encode(request(reqid_request, article, 0, address, flag_prog_on));
}

frame prog_off(u16 article, u16 address) {
    return encode(request(reqid_request, article, 0, address, flag_prog_off));
}

frame read(u16 article, u16 address, u16 lncv) {
    return encode(request(reqid_request, article, lncv, address, 0));
}

frame write(u16 article, u16 lncv, u16 value) {
    return encode(request(reqid_write, article, lncv, value, 0));
}

frame reply(const message& to, u16 article, u16 lncv, u16 value, u8 flags) {
    message m;
    m.opc = OPC_PEER_XFER;
    m.src = src_module;
    const bool pc = to.src == src_pc;
    m.dstl = pc ? dst_pc_l : to.src;
    m.dsth = pc ? dst_pc_h : 0;
    m.reqid = reqid_reply;
    m.article = article;
    m.lncv = lncv;
    m.value = value;
    m.flags = flags;
    return encode(m);
}

std::string_view refusal_text(u8 code) {
    switch (code) {
    case 1:
        return "no such LNCV";
    case 2:
        return "read-only";
    case 3:
        return "value out of range";
    default:
        return "refused";
    }
}

std::optional<module_request> as_request(wire_bytes cmd) {
    const auto m = parse(cmd);
    if (!m) return std::nullopt;
    switch (kind_of(*m)) {
    case kind::read:
    case kind::write:
        return module_request{.waits = true, .acked = true};
    case kind::prog_on:
        return module_request{.waits = true, .acked = false};
    case kind::prog_off:
        return module_request{.waits = false, .acked = false};
    case kind::other:
        // Both flags: no module takes it, nothing answers.
        if (m->reqid == reqid_request) return module_request{.waits = false, .acked = false};
        return std::nullopt;
    case kind::reply:
        return std::nullopt;
    }
    return std::nullopt;
}

module_answer answer(wire_bytes cmd, wire_bytes msg) {
    const auto req = parse(cmd);
    if (!req || msg.empty()) return module_answer::none;
    const kind k = kind_of(*req);
    if (msg[0] == OPC_LONG_ACK) {
        if (msg.size() < 3 || msg[1] != (cmd[0] & 0x7F)) return module_answer::none;
        if (k == kind::write)
            return msg[2] == ack_done ? module_answer::final : module_answer::refused;
        // A read is answered by its value; an acknowledgement says there is none.
        if (k == kind::read) return module_answer::refused;
        return module_answer::none;
    }
    const auto rep = parse(msg);
    if (!rep || rep->opc != OPC_PEER_XFER || kind_of(*rep) != kind::reply)
        return module_answer::none;
    switch (k) {
    case kind::read:
        return rep->article == req->article && rep->lncv == req->lncv ? module_answer::final
                                                                      : module_answer::none;
    case kind::prog_on:
        if (rep->lncv != 0) return module_answer::none;
        if (req->article != every && rep->article != req->article) return module_answer::none;
        if (req->value != every && rep->value != req->value) return module_answer::none;
        return module_answer::final;
    default:
        return module_answer::none;
    }
}

} // namespace ferrovane::msg::lncv
