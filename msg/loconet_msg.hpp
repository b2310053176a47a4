// One LocoNet message as a value, and the operations on it that need no platform:
// opcode names, checksums, decoding, encoding and the monitor text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrovane::platform {
class event;
}

// Opcodes this system names (LocoNet Personal Use Edition 1.0).
enum : std::uint8_t {
    OPC_BUSY = 0x81,
    OPC_GPOFF = 0x82,
    OPC_GPON = 0x83,
    OPC_IDLE = 0x85,
    OPC_LOCO_SPD = 0xA0,
    OPC_LOCO_DIRF = 0xA1,
    OPC_LOCO_SND = 0xA2,
    OPC_SW_REQ = 0xB0,
    OPC_SW_REP = 0xB1,
    OPC_INPUT_REP = 0xB2,
    OPC_LONG_ACK = 0xB4,
    OPC_SLOT_STAT1 = 0xB5,
    OPC_CONSIST_FUNC = 0xB6,
    OPC_UNLINK_SLOTS = 0xB8,
    OPC_LINK_SLOTS = 0xB9,
    OPC_MOVE_SLOTS = 0xBA,
    OPC_RQ_SL_DATA = 0xBB,
    OPC_SW_STATE = 0xBC,
    OPC_SW_ACK = 0xBD,
    OPC_LOCO_ADR = 0xBF,
    OPC_PEER_XFER = 0xE5,
    OPC_SL_RD_DATA = 0xE7,
    OPC_IMM_PACKET = 0xED,
    OPC_WR_SL_DATA = 0xEF,
};

// Slot numbers that select another variant of the slot read/write messages.
inline constexpr std::uint8_t SLOT_FAST_CLOCK = 0x7B;
inline constexpr std::uint8_t SLOT_PROGRAMMER = 0x7C;

// Longest message a record holds, and the buffer the monitor text is formatted into.
inline constexpr std::size_t msg_raw_size = 128;
inline constexpr std::size_t monitor_text_size = 512;

// Decoded fields, one variant per opcode family. Flags hold 0 or 1.
union vrk_loconet_fields {
    struct { // OPC_LOCO_SPD
        std::uint8_t slot, spd;
    } loco_spd;
    struct { // OPC_LOCO_DIRF, OPC_CONSIST_FUNC
        std::uint8_t slot, dir, light, f1, f2, f3, f4;
    } loco_dirf;
    struct { // OPC_LOCO_SND
        std::uint8_t slot, f5, f6, f7, f8;
    } loco_snd;
    struct { // OPC_SW_REQ, OPC_SW_ACK; sw counts from 1
        std::uint16_t sw;
        std::uint8_t sw_closed, sw_on;
    } sw_req;
    struct { // OPC_SW_STATE
        std::uint16_t sw;
    } sw_state;
    struct { // OPC_SW_REP; turnout 1: closed_on/thrown_on, turnout 0: aux/hi
        std::uint16_t sw;
        std::uint8_t turnout, closed_on, thrown_on, aux, hi;
    } sw_rep;
    struct { // OPC_INPUT_REP; sw counts from 0
        std::uint16_t sw;
        std::uint8_t aux, hi;
    } input_rep;
    struct { // OPC_LONG_ACK
        std::uint8_t lopc, ack1;
    } long_ack;
    struct { // OPC_SLOT_STAT1
        std::uint8_t slot, conup, condn, busy, active, stype;
    } slot_stat1;
    struct { // OPC_UNLINK_SLOTS, OPC_LINK_SLOTS, OPC_MOVE_SLOTS
        std::uint8_t slot, dst_slot;
    } slot_move;
    struct { // OPC_RQ_SL_DATA
        std::uint8_t slot;
    } rq_sl_data;
    struct { // OPC_LOCO_ADR: the address asked for is adr_hi * 128 + adr_lo
        std::uint8_t adr_lo, adr_hi;
    } loco_adr;
    struct { // OPC_SL_RD_DATA, OPC_WR_SL_DATA: an ordinary slot
        std::uint8_t slot;
        std::uint16_t adr;
        std::uint8_t conup, condn, busy, active, stype;
        std::uint8_t spd, dir, light, f1, f2, f3, f4, f5, f6, f7, f8;
        std::uint8_t trk_prog_busy, trk_mlok1, trk_idle, trk_power;
        std::uint8_t ss2, id1, id2;
    } sl_data;
    struct { // the same messages for slot 0x7B
        std::uint8_t clk_rate, frac_minsl, frac_minsh, mins_60;
        std::uint8_t trk_prog_busy, trk_mlok1, trk_idle, trk_power;
        std::uint8_t hrs_24, days, clk_cntrl, id1, id2;
    } fast_clock;
    struct { // the same messages for slot 0x7C; cv counts from 1
        std::uint8_t pcmd, pstat;
        std::uint16_t ops_adr;
        std::uint8_t trk_prog_busy, trk_mlok1, trk_idle, trk_power;
        std::uint16_t cv, cv_data;
    } prog;
};

class vrk_loconet_msg {
public:
    vrk_loconet_msg() { clear(); }
    vrk_loconet_msg(const vrk_loconet_msg&) = default;
    vrk_loconet_msg& operator=(const vrk_loconet_msg&) = default;
    virtual ~vrk_loconet_msg() = default;

    void clear();

    vrk_loconet_fields u;
    std::uint8_t opc;
    std::uint8_t slot_kind; // 0x7B, 0x7C or 0 for the slot read/write messages
    std::int32_t len;
    std::uint8_t raw[msg_raw_size];
    std::uint32_t stamp; // millisecond tick count, wrapping
    bool want_reply;
    bool failed;
    bool sent;
    ferrovane::platform::event* done_event; // the sender's, not owned
    bool own;                               // received: the echo of a command this program sent
};

// The message's bytes as they cross the wire: raw up to len, none while len is unset.
inline std::span<const std::uint8_t> bytes_of(const vrk_loconet_msg& m) {
    return {m.raw, m.len <= 0 ? 0 : std::min(static_cast<std::size_t>(m.len), msg_raw_size)};
}

// Name of an opcode from the table; "?" for one it does not hold. Only the low 8 bits count.
const char* opc_name(int opcode);

// Writes the checksum into buf[len-1]; len is at least 2.
void calc_chksum(std::uint8_t* buf, int len);
// True when buf[len-1] is the checksum of buf[0..len-2]; len is at least 2.
bool check_chksum(const std::uint8_t* buf, int len);

// Fills opc, the opcode's fields and len from raw; true for an opcode it decodes with a
// correct checksum.
bool decode_msg(vrk_loconet_msg& msg);

// Builds raw and len from opc and the opcode's fields, setting want_reply for commands that
// expect a reply; false for an opcode it does not build.
bool encode_msg(vrk_loconet_msg& msg);

// The monitor text of a decoded message: the name in 16 columns, then the detail.
char* format_msg(const vrk_loconet_msg& msg, std::span<char, monitor_text_size> out);
