// Every opcode the system knows, with its wire length, decoding, encoding and monitor text
// side by side. The table at the end ties them together, indexed by opcode byte.
#include "msg/loconet_msg.hpp"
#include "msg/text_format.hpp"

#include <array>
#include <cstring>

namespace {

using ferrovane::msg::format_text;

using u8 = std::uint8_t;
using u16 = std::uint16_t;

constexpr u8 bit(u8 b, int n) {
    return static_cast<u8>((b >> n) & 1);
}
constexpr u8 flag(u8 f, u8 weight) {
    return f ? weight : 0;
}
constexpr int on(u8 f) {
    return f ? 1 : 0;
}

// Common byte packings, and below them their exact inverses.
u8 pack_dirf(u8 dir, u8 light, u8 f1, u8 f2, u8 f3, u8 f4) {
    return static_cast<u8>(flag(dir, 0x20) + flag(light, 0x10) + flag(f4, 0x08) + flag(f3, 0x04) +
                           flag(f2, 0x02) + flag(f1, 0x01));
}
u8 pack_snd(u8 f5, u8 f6, u8 f7, u8 f8) {
    return static_cast<u8>(flag(f8, 0x08) + flag(f7, 0x04) + flag(f6, 0x02) + flag(f5, 0x01));
}
u8 pack_stat1(u8 conup, u8 busy, u8 active, u8 condn, u8 stype) {
    return static_cast<u8>(flag(conup, 0x40) + flag(busy, 0x20) + flag(active, 0x10) +
                           flag(condn, 0x08) + (stype & 7));
}
// The extractions, into any variant with the fields' names.
template <typename V>
void unpack_dirf(V& v, u8 c) {
    v.dir = bit(c, 5);
    v.light = bit(c, 4);
    v.f1 = bit(c, 0);
    v.f2 = bit(c, 1);
    v.f3 = bit(c, 2);
    v.f4 = bit(c, 3);
}
template <typename V>
void unpack_snd(V& v, u8 c) {
    v.f5 = bit(c, 0);
    v.f6 = bit(c, 1);
    v.f7 = bit(c, 2);
    v.f8 = bit(c, 3);
}
template <typename V>
void unpack_stat1(V& v, u8 c) {
    v.conup = bit(c, 6);
    v.condn = bit(c, 3);
    v.busy = bit(c, 5);
    v.active = bit(c, 4);
    v.stype = c & 7;
}
template <typename V>
u8 pack_trk(const V& v) {
    return static_cast<u8>(flag(v.trk_prog_busy, 0x08) + flag(v.trk_mlok1, 0x04) +
                           flag(v.trk_idle, 0x02) + flag(v.trk_power, 0x01));
}
template <typename V>
void unpack_trk(V& v, u8 t) {
    v.trk_prog_busy = bit(t, 3);
    v.trk_mlok1 = bit(t, 2);
    v.trk_idle = bit(t, 1);
    v.trk_power = bit(t, 0);
}

// 11-bit switch address from bytes 1 and 2.
u16 switch_address(const u8* raw) {
    return static_cast<u16>((raw[2] & 0x0F) * 128 + (raw[1] & 0x7F));
}

// Monitor texts shared by several formats. A set direction bit means reverse on the bus, as
// every throttle and station reads it: a fresh slot (DIRF 0) runs forward.
const char* dir_text(u8 dir) {
    return dir ? "<--backward" : "forward-->";
}
const char* light_text(u8 light) {
    return light ? "on" : "off";
}
const char* closed_text(u8 closed) {
    return closed ? "CLOSED/GREEN" : "THROWN/RED";
}
const char* output_text(u8 sw_on) {
    return sw_on ? "ON" : "OFF";
}
const char* type_text(u8 stype) {
    static constexpr const char* texts[8] = {
        "28 step / 3byte packet regular mode",
        "28 step. generate trinary pakets for this mobile adr",
        "14 step mode",
        "send 128 speed mode packets",
        "28 step decoder",
        "",
        "",
        "128 step decoder",
    };
    return texts[stype & 7];
}
const char* slot_state_text(u8 busy, u8 active) {
    if (busy && active) return "IN_USE";
    if (busy) return "IDLE";
    if (active) return "COMMON";
    return "FREE SLOT";
}
const char* rw_text(const vrk_loconet_msg& m) {
    return m.opc == OPC_WR_SL_DATA ? "write" : "read";
}
const char* prog_track_text(u8 busy) {
    return busy ? "prog_track is busy" : "prog_track is not busy";
}
const char* master_text(u8 mlok1) {
    return mlok1 ? "loconet1.1 Master" : "DT200";
}
const char* power_text(u8 power) {
    return power ? "power on" : "power off";
}

using text_out = std::span<char>;

// ---- 2-byte messages without fields ----------------------------------------------------

void decode_none(vrk_loconet_msg&) {}
void encode_none(vrk_loconet_msg&) {}

// ---- OPC_LOCO_SPD ----------------------------------------------------------------------

void decode_loco_spd(vrk_loconet_msg& m) {
    m.u.loco_spd.slot = m.raw[1];
    m.u.loco_spd.spd = m.raw[2];
}
void encode_loco_spd(vrk_loconet_msg& m) {
    m.raw[1] = m.u.loco_spd.slot;
    m.raw[2] = m.u.loco_spd.spd;
}
void format_loco_spd(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";set slot(%3d) speed(%3d)", m.u.loco_spd.slot, m.u.loco_spd.spd);
}

// ---- OPC_LOCO_DIRF and OPC_CONSIST_FUNC ------------------------------------------------

void decode_loco_dirf(vrk_loconet_msg& m) {
    auto& v = m.u.loco_dirf;
    v.slot = m.raw[1];
    unpack_dirf(v, m.raw[2]);
}
void encode_loco_dirf(vrk_loconet_msg& m) {
    const auto& v = m.u.loco_dirf;
    m.raw[1] = v.slot;
    m.raw[2] = pack_dirf(v.dir, v.light, v.f1, v.f2, v.f3, v.f4);
}
void format_loco_dirf(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.loco_dirf;
    format_text(out, ";loco dirf slot(%3d) (%s) light(%3s) f1-4(%d%d%d%d)\r\n", v.slot,
                dir_text(v.dir), light_text(v.light), on(v.f1), on(v.f2), on(v.f3), on(v.f4));
}
void format_consist_func(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.loco_dirf;
    format_text(out,
                ";set func bits in a consist uplink element\r\n"
                "                slot(%3d) dir(%s) light(%3s) f1-f4(%d%d%d%d)\r\n",
                v.slot, dir_text(v.dir), light_text(v.light), on(v.f1), on(v.f2), on(v.f3),
                on(v.f4));
}

// ---- OPC_LOCO_SND ----------------------------------------------------------------------

void decode_loco_snd(vrk_loconet_msg& m) {
    auto& v = m.u.loco_snd;
    v.slot = m.raw[1];
    unpack_snd(v, m.raw[2]);
}
void encode_loco_snd(vrk_loconet_msg& m) {
    const auto& v = m.u.loco_snd;
    m.raw[1] = v.slot;
    m.raw[2] = pack_snd(v.f5, v.f6, v.f7, v.f8);
}
void format_loco_snd(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.loco_snd;
    format_text(out, ";set slot(%3d) sound func f5-8(%d%d%d%d)", v.slot, on(v.f5), on(v.f6),
                on(v.f7), on(v.f8));
}

// ---- OPC_SW_REQ and OPC_SW_ACK ---------------------------------------------------------
// Switch numbers count from 1: switch 1 is wire address 0.

void decode_sw_req(vrk_loconet_msg& m) {
    auto& v = m.u.sw_req;
    v.sw = static_cast<u16>(switch_address(m.raw) + 1);
    v.sw_closed = bit(m.raw[2], 5);
    v.sw_on = bit(m.raw[2], 4);
}
void encode_sw_req(vrk_loconet_msg& m) {
    const auto& v = m.u.sw_req;
    const u16 a = static_cast<u16>(v.sw - 1);
    // The caller keeps sw within 1..2048; what lies above bit 10 is not masked off.
    m.raw[1] = static_cast<u8>(a & 0x7F);
    m.raw[2] = static_cast<u8>(flag(v.sw_closed, 0x20) + flag(v.sw_on, 0x10) + (a >> 7));
}
void encode_sw_ack(vrk_loconet_msg& m) {
    encode_sw_req(m);
    m.want_reply = true;
}
void format_sw_req(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.sw_req;
    format_text(out, ";req switch function sw#(%3d) dir(%s) %s", v.sw, closed_text(v.sw_closed),
                output_text(v.sw_on));
}
void format_sw_ack(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.sw_req;
    format_text(out, ";sw_ack switch function sw#(%3d) dir(%s) %s", v.sw, closed_text(v.sw_closed),
                output_text(v.sw_on));
}

// ---- OPC_SW_STATE ----------------------------------------------------------------------

void decode_sw_state(vrk_loconet_msg& m) {
    m.u.sw_state.sw = static_cast<u16>(switch_address(m.raw) + 1);
}
void encode_sw_state(vrk_loconet_msg& m) {
    const u16 a = static_cast<u16>(m.u.sw_state.sw - 1);
    m.raw[1] = static_cast<u8>(a & 0x7F);
    m.raw[2] = static_cast<u8>(a >> 7);
    m.want_reply = true;
}
void format_sw_state(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";switch state sw#(%3d)", m.u.sw_state.sw);
}

// ---- OPC_SW_REP: a turnout's output levels, or a sensor input --------------------------

void decode_sw_rep(vrk_loconet_msg& m) {
    auto& v = m.u.sw_rep;
    const u8 c = m.raw[2];
    v.sw = static_cast<u16>(switch_address(m.raw) + 1);
    if (bit(c, 6)) {
        v.turnout = 0;
        v.aux = bit(c, 5) ? 0 : 1;
        v.hi = bit(c, 4);
    } else {
        v.turnout = 1;
        v.closed_on = bit(c, 5);
        v.thrown_on = bit(c, 4);
    }
}
void encode_sw_rep(vrk_loconet_msg& m) {
    const auto& v = m.u.sw_rep;
    const u16 a = static_cast<u16>(v.sw - 1);
    const u8 high = static_cast<u8>((a >> 7) & 0x0F);
    m.raw[1] = static_cast<u8>(a & 0x7F);
    if (v.turnout)
        m.raw[2] = static_cast<u8>(high + flag(v.closed_on, 0x20) + flag(v.thrown_on, 0x10));
    else
        m.raw[2] = static_cast<u8>(high + 0x40 + (v.aux ? 0 : 0x20) + flag(v.hi, 0x10));
}
void format_sw_rep(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.sw_rep;
    if (v.turnout)
        format_text(out, ";sw_rep turnout adr(%3d) %s,%s\r\n", v.sw,
                    v.closed_on ? "closed on" : "closed off",
                    v.thrown_on ? "thrown on" : "thrown off");
    else
        format_text(out, ";sw_rep sensor input adr(%3d) input(%s) sensor(%s)\r\n", v.sw,
                    v.aux ? "aux" : "in", v.hi ? "hi" : "lo");
}

// ---- OPC_INPUT_REP: sensor addresses count from 0 --------------------------------------

void decode_input_rep(vrk_loconet_msg& m) {
    auto& v = m.u.input_rep;
    v.sw = switch_address(m.raw);
    v.aux = bit(m.raw[2], 5) ? 0 : 1;
    v.hi = bit(m.raw[2], 4);
}
void encode_input_rep(vrk_loconet_msg& m) {
    const auto& v = m.u.input_rep;
    m.raw[1] = static_cast<u8>(v.sw & 0x7F);
    m.raw[2] = static_cast<u8>(((v.sw >> 7) & 0x0F) + 0x40 + (v.aux ? 0 : 0x20) + flag(v.hi, 0x10));
}
void format_input_rep(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.input_rep;
    format_text(out, ";general sensor input adr(%3d) input(%s) sensor(%s)\r\n", v.sw,
                v.aux ? "aux" : "in", v.hi ? "hi" : "lo");
}

// ---- OPC_LONG_ACK ----------------------------------------------------------------------

void decode_long_ack(vrk_loconet_msg& m) {
    m.u.long_ack.lopc = m.raw[1];
    m.u.long_ack.ack1 = m.raw[2];
}
const char* long_ack_text(u8 lopc, u8 ack1) {
    switch (lopc) {
    case OPC_UNLINK_SLOTS & 0x7F:
        return ack1 == 0 ? "invalid UNLINK!!!" : "";
    case OPC_LINK_SLOTS & 0x7F:
        return ack1 == 0 ? "invalid LINK!!!" : "";
    case OPC_MOVE_SLOTS & 0x7F:
        return ack1 == 0 ? "illegal MOVE!!!" : "";
    case OPC_SW_STATE & 0x7F:
        return bit(ack1, 5) ? "sw is 'Closed/Green'" : "sw is 'Thrown/Red'";
    case OPC_SW_ACK & 0x7F:
        if (ack1 == 0) return "FIFO is FULL,command Rejected!!!";
        return ack1 == 0x7F ? "Command Accepted!!!" : "";
    case OPC_LOCO_ADR & 0x7F:
        return ack1 == 0 ? "NO FREE SLOT!!!" : "FAIL!!!";
    default:
        return "";
    }
}
void format_long_ack(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.long_ack;
    format_text(out, ";long acknowledge lopc(%02Xh:for %s) ack(%02Xh:%s)\r\n", unsigned{v.lopc},
                opc_name(v.lopc ^ 0x80), unsigned{v.ack1}, long_ack_text(v.lopc, v.ack1));
}

// ---- OPC_SLOT_STAT1 --------------------------------------------------------------------

void decode_slot_stat1(vrk_loconet_msg& m) {
    auto& v = m.u.slot_stat1;
    v.slot = m.raw[1];
    unpack_stat1(v, m.raw[2]);
}
void encode_slot_stat1(vrk_loconet_msg& m) {
    const auto& v = m.u.slot_stat1;
    m.raw[1] = v.slot;
    m.raw[2] = pack_stat1(v.conup, v.busy, v.active, v.condn, v.stype);
}
void format_slot_stat1(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.slot_stat1;
    format_text(out,
                ";slot stat slot(%3d) conup/condn(%d%d) busy/active(%s) \r\n"
                "                type(%s) \r\n",
                v.slot, on(v.conup), on(v.condn), slot_state_text(v.busy, v.active),
                type_text(v.stype));
}

// ---- OPC_UNLINK_SLOTS, OPC_LINK_SLOTS, OPC_MOVE_SLOTS ----------------------------------

void decode_slot_move(vrk_loconet_msg& m) {
    m.u.slot_move.slot = m.raw[1];
    m.u.slot_move.dst_slot = m.raw[2];
}
void encode_slot_move(vrk_loconet_msg& m) {
    m.raw[1] = m.u.slot_move.slot;
    m.raw[2] = m.u.slot_move.dst_slot;
    m.want_reply = true;
}
void format_unlink_slots(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";unlink slots (%3d) from slot(%3d)", m.u.slot_move.slot,
                m.u.slot_move.dst_slot);
}
void format_link_slots(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";link slots (%3d) to slot(%3d)", m.u.slot_move.slot, m.u.slot_move.dst_slot);
}
void format_move_slots(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";move slot(%3d) to slot(%3d)", m.u.slot_move.slot, m.u.slot_move.dst_slot);
}

// ---- OPC_RQ_SL_DATA --------------------------------------------------------------------

void decode_rq_sl_data(vrk_loconet_msg& m) {
    m.u.rq_sl_data.slot = m.raw[1];
}
void encode_rq_sl_data(vrk_loconet_msg& m) {
    m.raw[1] = m.u.rq_sl_data.slot;
    m.raw[2] = 0;
    m.want_reply = true;
}
void format_rq_sl_data(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";req slot(%3d) data", m.u.rq_sl_data.slot);
}

// ---- OPC_LOCO_ADR: the address in two 7-bit parts, high first -------------------------

void decode_loco_adr(vrk_loconet_msg& m) {
    m.u.loco_adr.adr_hi = m.raw[1];
    m.u.loco_adr.adr_lo = m.raw[2];
}
void encode_loco_adr(vrk_loconet_msg& m) {
    m.raw[1] = m.u.loco_adr.adr_hi;
    m.raw[2] = m.u.loco_adr.adr_lo;
    m.want_reply = true;
}
void format_loco_adr(const vrk_loconet_msg& m, text_out out) {
    format_text(out, ";req loco adr(%3d)", m.u.loco_adr.adr_hi * 128 + m.u.loco_adr.adr_lo);
}

// ---- OPC_SL_RD_DATA and OPC_WR_SL_DATA -------------------------------------------------
// Always 14 bytes; the slot byte chooses the fast-clock, programmer or slot-data layout.

void decode_fast_clock(vrk_loconet_msg& m) {
    auto& v = m.u.fast_clock;
    const u8* r = m.raw;
    m.slot_kind = SLOT_FAST_CLOCK;
    v.clk_rate = r[3];
    v.frac_minsl = r[4];
    v.frac_minsh = r[5];
    v.mins_60 = r[6];
    unpack_trk(v, r[7]);
    v.hrs_24 = r[8];
    v.days = r[9];
    v.clk_cntrl = r[10];
    v.id1 = r[11];
    v.id2 = r[12];
}
void decode_prog(vrk_loconet_msg& m) {
    auto& v = m.u.prog;
    const u8* r = m.raw;
    const u8 cvh = r[8];
    m.slot_kind = SLOT_PROGRAMMER;
    v.pcmd = r[3];
    v.pstat = r[4];
    v.ops_adr = static_cast<u16>(r[5] * 128 + r[6]);
    unpack_trk(v, r[7]);
    v.cv = static_cast<u16>((((cvh >> 3) & 6) + (cvh & 1)) * 128 + (r[9] & 0x7F) + 1);
    v.cv_data = static_cast<u16>((cvh & 2) * 64 + (r[10] & 0x7F));
}
void decode_sl_data(vrk_loconet_msg& m) {
    auto& v = m.u.sl_data;
    const u8* r = m.raw;
    v.slot = r[2];
    unpack_stat1(v, r[3]);
    v.adr = static_cast<u16>(r[9] * 128 + r[4]);
    v.spd = r[5];
    unpack_dirf(v, r[6]);
    unpack_trk(v, r[7]);
    v.ss2 = r[8];
    unpack_snd(v, r[10]);
    v.id1 = r[11];
    v.id2 = r[12];
}
void decode_slot_rw(vrk_loconet_msg& m) {
    switch (m.raw[2]) {
    case SLOT_FAST_CLOCK:
        decode_fast_clock(m);
        break;
    case SLOT_PROGRAMMER:
        decode_prog(m);
        break;
    default:
        decode_sl_data(m);
        break;
    }
}

void encode_fast_clock(vrk_loconet_msg& m) {
    const auto& v = m.u.fast_clock;
    u8* r = m.raw;
    r[2] = SLOT_FAST_CLOCK;
    r[3] = v.clk_rate;
    r[4] = v.frac_minsl;
    r[5] = v.frac_minsh;
    r[6] = v.mins_60;
    r[7] = pack_trk(v);
    r[8] = v.hrs_24;
    r[9] = v.days;
    r[10] = v.clk_cntrl;
    r[11] = v.id1;
    r[12] = v.id2;
}
void encode_prog(vrk_loconet_msg& m) {
    const auto& v = m.u.prog;
    u8* r = m.raw;
    const u16 c = static_cast<u16>(v.cv - 1);
    r[2] = SLOT_PROGRAMMER;
    r[3] = v.pcmd;
    r[4] = v.pstat;
    r[5] = static_cast<u8>((v.ops_adr >> 7) & 0x7F);
    r[6] = static_cast<u8>(v.ops_adr & 0x7F);
    r[7] = pack_trk(v);
    r[8] = static_cast<u8>(((static_cast<u8>(v.cv_data) >> 6) & 0x02) + ((c >> 4) & 0x30) +
                           ((c >> 7) & 0x01));
    r[9] = static_cast<u8>(c & 0x7F);
    r[10] = static_cast<u8>(v.cv_data & 0x7F);
    r[11] = 0;
    r[12] = 0;
    m.want_reply = true;
}
void encode_sl_data(vrk_loconet_msg& m) {
    const auto& v = m.u.sl_data;
    u8* r = m.raw;
    r[2] = v.slot;
    r[3] = pack_stat1(v.conup, v.busy, v.active, v.condn, v.stype);
    r[4] = static_cast<u8>(v.adr & 0x7F);
    r[5] = v.spd;
    r[6] = pack_dirf(v.dir, v.light, v.f1, v.f2, v.f3, v.f4);
    r[7] = pack_trk(v);
    r[8] = v.ss2;
    r[9] = static_cast<u8>((v.adr >> 7) & 0x7F);
    r[10] = pack_snd(v.f5, v.f6, v.f7, v.f8);
    r[11] = v.id1;
    r[12] = v.id2;
    if (m.opc == OPC_WR_SL_DATA) m.want_reply = true;
}
void encode_slot_rw(vrk_loconet_msg& m) {
    m.raw[1] = 14;
    switch (m.slot_kind) {
    case SLOT_FAST_CLOCK:
        encode_fast_clock(m);
        break;
    case SLOT_PROGRAMMER:
        encode_prog(m);
        break;
    default:
        encode_sl_data(m);
        break;
    }
}

void format_fast_clock(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.fast_clock;
    format_text(out,
                ";%s(FAST CLOCK) rate(%d:1) days(%2d) hrs24(%02d) min(%02d) "
                "sub_minute(%02d.%02d)\r\n"
                "                clk_ctrl(%02Xh) id1(%02Xh) id2(%02Xh)\r\n"
                "                trk (%s,%s,%s,%s)\r\n",
                rw_text(m), v.clk_rate, v.days, v.hrs_24, v.mins_60, v.frac_minsh, v.frac_minsl,
                unsigned{v.clk_cntrl}, unsigned{v.id1}, unsigned{v.id2},
                prog_track_text(v.trk_prog_busy), master_text(v.trk_mlok1),
                v.trk_idle ? "" : "Emerg stop", power_text(v.trk_power));
}
const char* prog_mode_text(u8 pcmd) {
    const bool b2 = pcmd & 0x04, b3 = pcmd & 0x08, b4 = pcmd & 0x10, b5 = pcmd & 0x20;
    if (b4) return b3 ? "Service Track - reserved function" : "Physical Register on Service Track";
    if (b5 && b2)
        return b3 ? "OPS mode Byte program feedback on mainline"
                  : "OPS mode Byte program no feedback on mainline";
    if (b5)
        return b3 ? "Direct mode Byte program on svc track"
                  : "Paged mode Byte program on svc track";
    // Bit mode: bit 2 picks the main over the service track, as in byte mode.
    if (b2)
        return b3 ? "OPS mode Bit program feedback on mainline"
                  : "OPS mode Bit program no feedback on mainline";
    // No mode bit at all is no mode: the programmer's abort when written, and the PCMD an
    // Intellibox answers its own programming with.
    return b3 ? "Direct mode Bit program on svc track"
              : "No mode: abort, or Uhlenbrock programming";
}
const char* prog_status_text(const vrk_loconet_msg& m) {
    if (m.opc == OPC_WR_SL_DATA) return "";
    const u8 pstat = m.u.prog.pstat;
    if (pstat & 0x08) return "                User Aborted this command\r\n";
    if (pstat & 0x04)
        return "                Failed to detect READ compare ack res from decoder\r\n";
    if (pstat & 0x02) return "                No write ack res from decoder\r\n";
    if (pstat & 0x01)
        return "                Service mode programming task empty No decoder detected\r\n";
    return "";
}
void format_prog(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.prog;
    format_text(out,
                ";%s(%s)\r\n%s                adr(%3d) cv(#%3d) data(%3d)\r\n"
                "                trk (%s,%s,%s,%s)\r\n",
                (v.pcmd & 0x40) ? "write" : "read", prog_mode_text(v.pcmd), prog_status_text(m),
                v.ops_adr, v.cv, v.cv_data, prog_track_text(v.trk_prog_busy),
                master_text(v.trk_mlok1), v.trk_idle ? "" : "Emerg stop", power_text(v.trk_power));
}
void format_sl_data(const vrk_loconet_msg& m, text_out out) {
    const auto& v = m.u.sl_data;
    format_text(out,
                ";%s slot(%3d) conup/condn(%d%d) busy/active(%s) \r\n"
                "                type(%s) \r\n"
                "                adr(%3d) spd(%2d) dir(%s) light(%3s) f1-f4(%d%d%d%d)\r\n"
                "                f5-f8(%d%d%d%d) trk (%s,%s,%s,%s)\r\n",
                rw_text(m), v.slot, on(v.conup), on(v.condn), slot_state_text(v.busy, v.active),
                type_text(v.stype), v.adr, v.spd, dir_text(v.dir), light_text(v.light), on(v.f1),
                on(v.f2), on(v.f3), on(v.f4), on(v.f5), on(v.f6), on(v.f7), on(v.f8),
                v.trk_prog_busy ? "prog_track is busy" : "not busy", master_text(v.trk_mlok1),
                v.trk_idle ? "idle" : "Emerg stop", power_text(v.trk_power));
}
void format_slot_rw(const vrk_loconet_msg& m, text_out out) {
    switch (m.slot_kind) {
    case SLOT_FAST_CLOCK:
        format_fast_clock(m, out);
        break;
    case SLOT_PROGRAMMER:
        format_prog(m, out);
        break;
    default:
        format_sl_data(m, out);
        break;
    }
}

// ---- The table ---------------------------------------------------------------------------

struct opcode_row {
    u8 opc; // 0 ends the table
    const char* name;
    int len;                          // wire length; 0 when neither decoded nor encoded
    void (*decode)(vrk_loconet_msg&); // null: refused by decoding
    void (*encode)(vrk_loconet_msg&); // null: refused by encoding
    void (*format)(const vrk_loconet_msg&, text_out); // null: the name alone
};

// The rows in this order are the names' lookup order.
// clang-format off
constexpr opcode_row opcode_table[] = {
    {OPC_IDLE, "OPC_IDLE", 2, decode_none, encode_none, nullptr},
    {OPC_GPON, "OPC_GPON", 2, decode_none, encode_none, nullptr},
    {OPC_GPOFF, "OPC_GPOFF", 2, decode_none, encode_none, nullptr},
    {OPC_BUSY, "OPC_BUSY", 2, decode_none, nullptr, nullptr},
    {OPC_LOCO_ADR, "OPC_LOCO_ADR", 4, decode_loco_adr, encode_loco_adr, format_loco_adr},
    {OPC_SW_ACK, "OPC_SW_ACK", 4, decode_sw_req, encode_sw_ack, format_sw_ack},
    {OPC_SW_STATE, "OPC_SW_STATE", 4, decode_sw_state, encode_sw_state, format_sw_state},
    {OPC_RQ_SL_DATA, "OPC_RQ_SL_DATA", 4, decode_rq_sl_data, encode_rq_sl_data, format_rq_sl_data},
    {OPC_MOVE_SLOTS, "OPC_MOVE_SLOTS", 4, decode_slot_move, encode_slot_move, format_move_slots},
    {OPC_LINK_SLOTS, "OPC_LINK_SLOTS", 4, decode_slot_move, encode_slot_move, format_link_slots},
    {OPC_UNLINK_SLOTS, "OPC_UNLINK_SLOTS", 4, decode_slot_move, encode_slot_move,
     format_unlink_slots},
    {OPC_CONSIST_FUNC, "OPC_CONSIST_FUNC", 4, decode_loco_dirf, encode_loco_dirf,
     format_consist_func},
    {OPC_SLOT_STAT1, "OPC_SLOT_STAT1", 4, decode_slot_stat1, encode_slot_stat1, format_slot_stat1},
    {OPC_LONG_ACK, "OPC_LONG_ACK", 4, decode_long_ack, nullptr, format_long_ack},
    {OPC_INPUT_REP, "OPC_INPUT_REP", 4, decode_input_rep, encode_input_rep, format_input_rep},
    {OPC_SW_REP, "OPC_SW_REP", 4, decode_sw_rep, encode_sw_rep, format_sw_rep},
    {OPC_SW_REQ, "OPC_SW_REQ", 4, decode_sw_req, encode_sw_req, format_sw_req},
    {OPC_LOCO_SND, "OPC_LOCO_SND", 4, decode_loco_snd, encode_loco_snd, format_loco_snd},
    {OPC_LOCO_DIRF, "OPC_LOCO_DIRF", 4, decode_loco_dirf, encode_loco_dirf, format_loco_dirf},
    {OPC_LOCO_SPD, "OPC_LOCO_SPD", 4, decode_loco_spd, encode_loco_spd, format_loco_spd},
    {OPC_WR_SL_DATA, "OPC_WR_SL_DATA", 14, decode_slot_rw, encode_slot_rw, format_slot_rw},
    {OPC_SL_RD_DATA, "OPC_SL_RD_DATA", 14, decode_slot_rw, encode_slot_rw, format_slot_rw},
    {OPC_PEER_XFER, "OPC_PEER_XFER", 0, nullptr, nullptr, nullptr},
    {OPC_IMM_PACKET, "OPC_IMM_PACKET", 0, nullptr, nullptr, nullptr},
    {0, nullptr, 0, nullptr, nullptr, nullptr},
};
// clang-format on

// Opcode byte -> row, so that the hot path does not walk the table. Built at compile time,
// where a second row for one opcode is an error.
constexpr auto row_index = [] {
    std::array<const opcode_row*, 256> index{};
    for (const opcode_row& row : opcode_table) {
        if (row.opc == 0) continue;
        if (index[row.opc] != nullptr) throw "two rows for one opcode";
        index[row.opc] = &row;
    }
    return index;
}();

const opcode_row* find_row(u8 opc) {
    return row_index[opc];
}

} // namespace

const char* opc_name(int opcode) {
    const opcode_row* row = find_row(static_cast<u8>(opcode & 0xFF));
    return row != nullptr ? row->name : "?";
}

bool decode_msg(vrk_loconet_msg& msg) {
    msg.opc = msg.raw[0];
    const opcode_row* row = find_row(msg.opc);
    if (row == nullptr || row->decode == nullptr) return false;
    row->decode(msg);
    msg.len = row->len;
    return check_chksum(msg.raw, msg.len);
}

bool encode_msg(vrk_loconet_msg& msg) {
    std::memset(msg.raw, 0, sizeof msg.raw);
    msg.raw[0] = msg.opc;
    const opcode_row* row = find_row(msg.opc);
    if (row == nullptr || row->encode == nullptr) return false;
    row->encode(msg);
    msg.len = row->len;
    calc_chksum(msg.raw, msg.len);
    return true;
}

char* format_msg(const vrk_loconet_msg& msg, std::span<char, monitor_text_size> out) {
    constexpr std::size_t name_width = 16;
    format_text(out, "%-16s", opc_name(msg.opc));
    const opcode_row* row = find_row(msg.opc);
    if (row != nullptr && row->format != nullptr) row->format(msg, out.subspan(name_width));
    return out.data();
}
