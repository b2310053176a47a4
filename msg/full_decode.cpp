// The full decoders: one row per opcode in the extension table, and within the families that
// carry several formats (immediate DCC packets, peer transfers, multi-sense) a table per
// family. Texts follow format_msg's layout: the name in 16 columns, then ";detail".
#include "msg/full_decode.hpp"

#include "msg/framing.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ferrovane::msg {
namespace {

using u8 = std::uint8_t;
using bytes = std::span<const u8>;

// ---- text helpers --------------------------------------------------------------------------

[[gnu::format(printf, 2, 3)]] void append(std::string& s, const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n > 0) s.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

void begin_text(full_description& d) {
    d.text.clear();
    d.text.append(d.name);
    if (d.name.size() < 16) d.text.append(16 - d.name.size(), ' ');
    d.text += ';';
}

void append_hex(std::string& s, bytes b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        append(s, i == 0 ? "%02X" : " %02X", unsigned{b[i]});
}

// "1010" for bits first..first+count-1 of v, lowest first, as the monitor prints f1-f4.
void append_bits(std::string& s, unsigned v, int first, int count) {
    for (int i = 0; i < count; ++i)
        s += ((v >> (first + i)) & 1) ? '1' : '0';
}

// 7-bit data bytes whose eighth bits travel in a separate byte (PXCT, SVX, DHI): byte i of
// the result is data[i] with bit `i` of `high` as its bit 7.
template <std::size_t N>
std::array<u8, N> with_high_bits(bytes data, u8 high) {
    std::array<u8, N> out{};
    for (std::size_t i = 0; i < N && i < data.size(); ++i)
        out[i] = static_cast<u8>((data[i] & 0x7F) | (((high >> i) & 1) << 7));
    return out;
}

// ---- immediate DCC packets (OPC_IMM_PACKET with count 0x0B) ------------------------------

struct dcc_packet {
    std::array<u8, 5> b{};
    std::size_t n = 0;
};

// 28-step speed and direction (instruction 01DCSSSS): 0 and 1 stop, 2 and 3 emergency stop.
void dcc_speed28(const dcc_packet& p, std::size_t i, std::string& s, full_description& d) {
    const u8 in = p.b[i];
    const int v = ((in & 0x0F) << 1) | ((in >> 4) & 1);
    const char* dir = (in & 0x20) ? "forward" : "reverse";
    if (v < 2)
        append(s, "stop %s", dir);
    else if (v < 4)
        append(s, "emergency stop %s", dir);
    else
        append(s, "speed(%d of 28) %s", v - 3, dir);
    d.add(fkey::speed, v < 4 ? 0 : v - 3);
    d.add(fkey::direction, dir);
}

void dcc_advanced(const dcc_packet& p, std::size_t i, std::string& s, full_description& d) {
    if (p.b[i] != 0x3F || i + 1 >= p.n) {
        append(s, "advanced operation %02X", unsigned{p.b[i]});
        return;
    }
    const u8 v = p.b[i + 1];
    const char* dir = (v & 0x80) ? "forward" : "reverse";
    const int step = v & 0x7F;
    if (step == 0)
        append(s, "stop %s", dir);
    else if (step == 1)
        append(s, "emergency stop %s", dir);
    else
        append(s, "speed(%d of 126) %s", step - 1, dir);
    d.add(fkey::speed, step < 2 ? 0 : step - 1);
    d.add(fkey::direction, dir);
}

void dcc_group1(const dcc_packet& p, std::size_t i, std::string& s, full_description&) {
    s += "f0-f4(";
    append_bits(s, p.b[i], 4, 1);
    append_bits(s, p.b[i], 0, 4);
    s += ')';
}

void dcc_group2(const dcc_packet& p, std::size_t i, std::string& s, full_description&) {
    const bool low = (p.b[i] & 0x10) != 0; // 1011: F5-F8, 1010: F9-F12
    s += low ? "f5-f8(" : "f9-f12(";
    append_bits(s, p.b[i], 0, 4);
    s += ')';
}

void dcc_expansion(const dcc_packet& p, std::size_t i, std::string& s, full_description&) {
    const u8 in = p.b[i];
    if ((in == 0xDE || in == 0xDF) && i + 1 < p.n) {
        s += in == 0xDE ? "f13-f20(" : "f21-f28(";
        append_bits(s, p.b[i + 1], 0, 8);
        s += ')';
        return;
    }
    append(s, "feature expansion %02X", unsigned{in});
}

// Programming on the main, long form: 1110CCVV VVVVVVVV DDDDDDDD.
void dcc_cv_access(const dcc_packet& p, std::size_t i, std::string& s, full_description& d) {
    const u8 in = p.b[i];
    if ((in & 0x10) != 0 || i + 2 >= p.n) {
        append(s, "cv access (short form) %02X", unsigned{in});
        return;
    }
    const int cv = (((in & 3) << 8) | p.b[i + 1]) + 1;
    const u8 data = p.b[i + 2];
    d.add(fkey::cv, cv);
    switch ((in >> 2) & 3) {
    case 1:
        append(s, "programming on the main: verify cv(%d) value(%d)", cv, data);
        d.add(fkey::value, data);
        break;
    case 3:
        append(s, "programming on the main: write cv(%d) value(%d)", cv, data);
        d.add(fkey::value, data);
        break;
    case 2:
        append(s, "programming on the main: %s cv(%d) bit(%d) value(%d)",
               (data & 0x10) ? "write" : "verify", cv, data & 7, (data >> 3) & 1);
        break;
    default:
        append(s, "programming on the main: reserved operation cv(%d)", cv);
    }
}

void dcc_control(const dcc_packet& p, std::size_t i, std::string& s, full_description&) {
    append(s, p.b[i] == 0 ? "decoder reset" : "decoder control %02X", unsigned{p.b[i]});
}

// The loco instruction families by their leading bits (NMRA S-9.2.1).
struct dcc_instruction {
    u8 mask, value;
    void (*describe)(const dcc_packet&, std::size_t, std::string&, full_description&);
};
constexpr dcc_instruction dcc_instructions[] = {
    {0xE0, 0x00, dcc_control},   {0xE0, 0x20, dcc_advanced}, {0xC0, 0x40, dcc_speed28},
    {0xE0, 0x80, dcc_group1},    {0xE0, 0xA0, dcc_group2},   {0xE0, 0xC0, dcc_expansion},
    {0xE0, 0xE0, dcc_cv_access},
};

void dcc_accessory(const dcc_packet& p, std::string& s, full_description& d) {
    if (p.n < 2) {
        s += "accessory (cut short)";
        return;
    }
    const u8 a = p.b[0], c = p.b[1];
    // Nine address bits, the upper three inverted in the second byte, and two output bits.
    const int board = (a & 0x3F) | ((~c & 0x70) << 2);
    const int output = (c >> 1) & 3;
    const int number = ((board - 1) << 2) + output + 1;
    if (c & 0x80) {
        append(s, "accessory switch(%d) %s %s", number, (c & 1) ? "closed" : "thrown",
               (c & 0x08) ? "on" : "off");
        d.add(fkey::switch_, number);
        d.add(fkey::direction, (c & 1) ? "closed" : "thrown");
    } else if (p.n >= 3) {
        append(s, "accessory signal(%d) aspect(%d)", number, p.b[2] & 0x1F);
        d.add(fkey::signal, number);
        d.add(fkey::aspect, p.b[2] & 0x1F);
    } else {
        s += "extended accessory (cut short)";
    }
}

bool describe_dcc(bytes m, full_description& d) {
    dcc_packet p;
    const u8 reps = m[3];
    p.n = std::min<std::size_t>((reps >> 4) & 7, 5);
    const auto data = with_high_bits<5>(m.subspan(5, 5), m[4]);
    std::copy(data.begin(), data.end(), p.b.begin());
    begin_text(d);
    append(d.text, "DCC packet repeat(%d): ", reps & 7);
    d.add(fkey::repeat, reps & 7);
    if (p.n == 0) {
        d.text += "empty";
        return true;
    }
    const u8 a = p.b[0];
    std::size_t i = 1;
    if (a == 0xFF) {
        d.text += "idle packet";
        return true;
    }
    if (a >= 0x80 && a <= 0xBF) {
        dcc_accessory(p, d.text, d);
        return true;
    }
    if (a == 0) {
        d.text += "broadcast ";
    } else if (a < 0x80) {
        append(d.text, "loco(%d) ", a);
        d.add(fkey::address, a);
    } else if (a <= 0xE7 && p.n >= 2) {
        const int adr = ((a & 0x3F) << 8) | p.b[1];
        append(d.text, "loco(%d) ", adr);
        d.add(fkey::address, adr);
        i = 2;
    } else {
        append(d.text, "reserved address %02X", unsigned{a});
        return true;
    }
    if (i >= p.n) {
        d.text += "no instruction";
        return true;
    }
    for (const auto& row : dcc_instructions)
        if ((p.b[i] & row.mask) == row.value) {
            row.describe(p, i, d.text, d);
            break;
        }
    return true;
}

// ---- Uhlenbrock LNCV and the other 15-byte transfers (OPC_IMM_PACKET, OPC_PEER_XFER) ------

struct lncv_request {
    u8 reqid;
    const char* what;
};
constexpr lncv_request lncv_requests[] = {
    {0x20, "write"},
    {0x21, "read"},
    {0x1F, "read reply"},
};

// <op> 0F SRC DSTL DSTH REQID PXCT1 D1..D7: module class, LNCV number and value as 16-bit
// numbers (low byte first), then a flag byte: 0x80 starts programming, 0x40 ends it.
bool describe_lncv(bytes m, full_description& d) {
    const u8 reqid = m[5];
    const lncv_request* req = nullptr;
    for (const auto& r : lncv_requests)
        if (r.reqid == reqid) req = &r;
    if (req == nullptr) return false;
    const auto v = with_high_bits<7>(m.subspan(7, 7), m[6]);
    const int module = v[0] | (v[1] << 8);
    const int lncv = v[2] | (v[3] << 8);
    const int value = v[4] | (v[5] << 8);
    const u8 flags = v[6];
    begin_text(d);
    d.add(fkey::module, module);
    if (reqid == 0x21 && (flags & 0xC0) != 0) {
        append(d.text, "LNCV programming %s module(%d) address(%d)",
               (flags & 0x80) ? "start" : "end", module, value);
        d.add(fkey::address, value);
        return true;
    }
    d.add(fkey::lncv, lncv);
    if (reqid == 0x21) {
        append(d.text, "LNCV read module(%d) lncv(%d)", module, lncv);
        return true;
    }
    append(d.text, "LNCV %s module(%d) lncv(%d) value(%d)", req->what, module, lncv, value);
    d.add(fkey::value, value);
    return true;
}

void describe_uhlenbrock(bytes m, full_description& d) {
    const auto v = with_high_bits<7>(m.subspan(7, 7), m[6]);
    begin_text(d);
    append(d.text, "Uhlenbrock transfer src(%d) dst(%02X %02X) request(%02Xh) data(", m[2],
           unsigned{m[3]}, unsigned{m[4]}, unsigned{m[5]});
    append_hex(d.text, v);
    d.text += ')';
}

bool describe_imm_packet(bytes m, full_description& d) {
    if (m[1] == 0x0B && m[2] == 0x7F) return describe_dcc(m, d);
    if (m[1] == 0x0F) {
        if (!describe_lncv(m, d)) describe_uhlenbrock(m, d);
        return true;
    }
    return false;
}

// ---- peer transfers (OPC_PEER_XFER with count 0x10): SV programming and the plain form ----

struct sv_command {
    u8 cmd;
    const char* what;
};
constexpr sv_command sv_commands[] = {
    {0x01, "write"},      {0x02, "read"},           {0x03, "masked write"},
    {0x05, "write four"}, {0x06, "read four"},      {0x07, "discover"},
    {0x08, "identify"},   {0x09, "change address"}, {0x0F, "reconfigure"},
};

// E5 10 SRC SV_CMD 02 SVX1 DST_L DST_H SV_ADRL SV_ADRH SVX2 D1..D4: a reply carries the
// command with 0x40 added.
bool describe_sv2(bytes m, full_description& d) {
    if (m[4] != 0x02 || (m[5] & 0xF0) != 0x10 || (m[10] & 0xF0) != 0x10) return false;
    const bool reply = (m[3] & 0x40) != 0;
    const u8 cmd = m[3] & 0x3F;
    const char* what = nullptr;
    for (const auto& c : sv_commands)
        if (c.cmd == cmd) what = c.what;
    const auto head = with_high_bits<4>(m.subspan(6, 4), m[5]);
    const auto data = with_high_bits<4>(m.subspan(11, 4), m[10]);
    const int dst = head[0] | (head[1] << 8);
    const int sv = head[2] | (head[3] << 8);
    begin_text(d);
    if (what)
        append(d.text, "SV %s%s", what, reply ? " reply" : "");
    else
        append(d.text, "SV command %02Xh", unsigned{m[3]});
    append(d.text, " src(%d) dst(%d) sv(%d) data(", m[2], dst, sv);
    append_hex(d.text, data);
    d.text += ')';
    d.add(fkey::src, m[2]);
    d.add(fkey::dst, dst);
    d.add(fkey::sv, sv);
    d.add(fkey::value, data[0]);
    return true;
}

// The Personal Edition's peer transfer: SRC DST_L DST_H PXCT1 D1..D4 PXCT2 D5..D8.
void describe_plain_peer(bytes m, full_description& d) {
    const auto lo = with_high_bits<4>(m.subspan(6, 4), m[5]);
    const auto hi = with_high_bits<4>(m.subspan(11, 4), m[10]);
    const int dst = m[3] | (m[4] << 7);
    begin_text(d);
    append(d.text, "peer transfer src(%d) dst(%d) data(", m[2], dst);
    append_hex(d.text, lo);
    d.text += ' ';
    append_hex(d.text, hi);
    d.text += ')';
    d.add(fkey::src, m[2]);
    d.add(fkey::dst, dst);
}

bool describe_peer_xfer(bytes m, full_description& d) {
    if (m[1] == 0x10) {
        if (!describe_sv2(m, d)) describe_plain_peer(m, d);
        return true;
    }
    if (m[1] == 0x0F) {
        if (!describe_lncv(m, d)) describe_uhlenbrock(m, d);
        return true;
    }
    return false;
}

// ---- transponding and other sensor families ------------------------------------------------

// Transponder addresses: 7D then a short address, or a long address in two 7-bit halves.
int transponder_address(u8 hi, u8 lo) {
    return hi == 0x7D ? lo : (hi << 7) | lo;
}

bool describe_multi_sense(bytes m, full_description& d) {
    const u8 type = m[1] & 0x60;
    begin_text(d);
    if (type == 0x00 || type == 0x20) {
        const int sensor = ((m[1] & 0x1F) << 7) | m[2];
        const int loco = transponder_address(m[3], m[4]);
        append(d.text, "transponding loco(%d) %s section(%d)", loco,
               type == 0x20 ? "present in" : "absent from", sensor);
        d.add(fkey::address, loco);
        d.add(fkey::sensor, sensor);
        d.add(fkey::state, type == 0x20 ? "present" : "absent");
        return true;
    }
    if (type == 0x60 && (m[1] & 0x1E) == 0x02) {
        const int board = (((m[1] & 1) << 7) | m[2]) + 1;
        append(d.text, "power manager report board(%d) status(%02Xh %02Xh)", board, unsigned{m[3]},
               unsigned{m[4]});
        d.add(fkey::board, board);
        return true;
    }
    return false;
}

bool describe_multi_sense_long(bytes m, full_description& d) {
    if (m[1] != 0x09) return false;
    const u8 type = m[2] & 0x60;
    if (type != 0x00 && type != 0x20) return false;
    const int sensor = ((m[2] & 0x1F) << 7) | m[3];
    const int loco = transponder_address(m[4], m[5]);
    begin_text(d);
    append(d.text, "transponding loco(%d) %s section(%d) dir(%d)", loco,
           type == 0x20 ? "present in" : "absent from", sensor, (m[6] >> 6) & 1);
    d.add(fkey::address, loco);
    d.add(fkey::sensor, sensor);
    d.add(fkey::state, type == 0x20 ? "present" : "absent");
    return true;
}

// Uhlenbrock Lissy, single-sensor report: E4 08 CAT SENS_HI SENS_LO ADR_HI ADR_LO.
bool describe_lissy(bytes m, full_description& d) {
    if (m[1] != 0x08 || (m[3] & 0x60) != 0) return false;
    const int sensor = ((m[3] & 0x1F) << 7) | m[4];
    const int loco = (m[5] << 7) | m[6];
    begin_text(d);
    append(d.text, "Lissy sensor(%d) loco(%d) category(%d)", sensor, loco, (m[2] & 3) + 1);
    d.add(fkey::sensor, sensor);
    d.add(fkey::address, loco);
    return true;
}

// ---- extended functions, interface mode ----------------------------------------------------

bool describe_f9f12(bytes m, full_description& d) {
    begin_text(d);
    append(d.text, "set slot(%3d) func f9-f12(", m[1]);
    append_bits(d.text, m[2], 0, 4);
    d.text += ')';
    d.add(fkey::slot, m[1]);
    return true;
}

// D4 20 SLOT GROUP BITS: group 08 F13-F19, 09 F21-F27, 05 F12/F20/F28 in bits 4-6.
bool describe_exp_cmd(bytes m, full_description& d) {
    if (m[1] != 0x20) return false;
    struct group {
        u8 id;
        const char* label;
        int first, count;
    };
    static constexpr group groups[] = {
        {0x08, "f13-f19", 0, 7},
        {0x09, "f21-f27", 0, 7},
        {0x05, "f12,f20,f28", 4, 3},
    };
    for (const auto& g : groups) {
        if (g.id != m[3]) continue;
        begin_text(d);
        append(d.text, "set slot(%3d) func %s(", m[2], g.label);
        append_bits(d.text, m[4], g.first, g.count);
        d.text += ')';
        d.add(fkey::slot, m[2]);
        return true;
    }
    return false;
}

bool describe_pr_mode(bytes m, full_description& d) {
    static constexpr const char* modes[] = {
        "interface (MS100) mode",
        "stand-alone programmer mode",
        nullptr,
        "interface (MS100) mode, bus powered by the interface",
    };
    if (m[1] != 0x10 || m[2] > 3 || modes[m[2]] == nullptr) return false;
    begin_text(d);
    append(d.text, "set interface to %s", modes[m[2]]);
    d.add(fkey::mode, m[2]);
    return true;
}

// ---- the table -----------------------------------------------------------------------------

struct extension_row {
    u8 opc;
    const char* name;
    // Describes the message in d (name set), or returns false to leave it to its bytes.
    bool (*describe)(bytes, full_description&);
};

constexpr extension_row extensions[] = {
    {0xA3, "OPC_LOCO_F9F12", describe_f9f12},
    {0xBE, "OPC_EXP_REQ_SLOT", nullptr},
    {0xD0, "OPC_MULTI_SENSE", describe_multi_sense},
    {0xD3, "OPC_PR_MODE", describe_pr_mode},
    {0xD4, "OPC_EXP_CMD", describe_exp_cmd},
    {0xD5, "OPC_EXP_SEND_FUNC", nullptr},
    {0xE0, "OPC_MULTI_SENSE_LONG", describe_multi_sense_long},
    {0xE4, "OPC_LISSY_UPDATE", describe_lissy},
    {0xE5, "OPC_PEER_XFER", describe_peer_xfer},
    {0xE6, "OPC_EXP_RD_SL_DATA", nullptr},
    {0xED, "OPC_IMM_PACKET", describe_imm_packet},
    {0xEE, "OPC_EXP_WR_SL_DATA", nullptr},
};

// "0x80".."0xFF", for opcodes no table names.
std::string_view hex_name(u8 opc) {
    static constexpr auto names = [] {
        std::array<std::array<char, 4>, 128> n{};
        constexpr char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < n.size(); ++i)
            n[i] = {'0', 'x', digits[(0x80 + i) >> 4], digits[i & 0x0F]};
        return n;
    }();
    return {names[opc & 0x7F].data(), 4};
}

const extension_row* find_extension(u8 opc) {
    for (const auto& row : extensions)
        if (row.opc == opc) return &row;
    return nullptr;
}

// The detail for the four table opcodes whose monitor text is their name alone.
constexpr struct {
    u8 opc;
    const char* detail;
} bare_details[] = {
    {OPC_BUSY, "master busy"},
    {OPC_GPOFF, "global power off"},
    {OPC_GPON, "global power on"},
    {OPC_IDLE, "emergency stop of all locos (idle)"},
};

std::string monitor_text(const vrk_loconet_msg& msg) {
    std::array<char, monitor_text_size> text{};
    format_msg(msg, text);
    return text.data();
}

// The decoded record's fields under the keys scripts use.
void add_record_fields(const vrk_loconet_msg& m, full_description& d) {
    const auto& u = m.u;
    switch (m.opc) {
    case OPC_LOCO_SPD:
        d.add(fkey::slot, u.loco_spd.slot);
        d.add(fkey::speed, u.loco_spd.spd);
        break;
    case OPC_LOCO_DIRF:
    case OPC_CONSIST_FUNC:
        d.add(fkey::slot, u.loco_dirf.slot);
        d.add(fkey::direction, u.loco_dirf.dir ? "forward" : "reverse");
        break;
    case OPC_LOCO_SND:
    case OPC_SLOT_STAT1:
    case OPC_RQ_SL_DATA:
        d.add(fkey::slot, m.raw[1]);
        break;
    case OPC_SW_REQ:
    case OPC_SW_ACK:
        d.add(fkey::switch_, u.sw_req.sw);
        d.add(fkey::direction, u.sw_req.sw_closed ? "closed" : "thrown");
        d.add(fkey::output, u.sw_req.sw_on ? "on" : "off");
        break;
    case OPC_SW_STATE:
        d.add(fkey::switch_, u.sw_state.sw);
        break;
    case OPC_SW_REP:
        d.add(fkey::switch_, u.sw_rep.sw);
        break;
    case OPC_INPUT_REP:
        // Layout programs number the two inputs of an address apart, from 1: the text keeps
        // the address, the field is the sensor's own number.
        d.add(fkey::sensor, u.input_rep.sw * 2 + (u.input_rep.aux ? 0 : 1) + 1);
        d.add(fkey::input, u.input_rep.aux ? "aux" : "switch");
        d.add(fkey::state, u.input_rep.hi ? "hi" : "lo");
        break;
    case OPC_LONG_ACK:
        d.add(fkey::lopc, u.long_ack.lopc);
        d.add(fkey::ack1, u.long_ack.ack1);
        break;
    case OPC_UNLINK_SLOTS:
    case OPC_LINK_SLOTS:
    case OPC_MOVE_SLOTS:
        d.add(fkey::slot, u.slot_move.slot);
        d.add(fkey::dst_slot, u.slot_move.dst_slot);
        break;
    case OPC_LOCO_ADR:
        // The monitor text shows the low part only; the address is both.
        d.add(fkey::address, (m.raw[1] << 7) | m.raw[2]);
        break;
    case OPC_SL_RD_DATA:
    case OPC_WR_SL_DATA:
        if (m.slot_kind == SLOT_FAST_CLOCK) {
            // Minutes and hours count up from 0x43 and 0x68 (see the bus notes); read them
            // tolerantly, as a station may send other bytes.
            const auto& c = u.fast_clock;
            d.add(fkey::slot, SLOT_FAST_CLOCK);
            d.add(fkey::rate, c.clk_rate);
            d.add(fkey::hours, ((c.hrs_24 >= 0x68 ? c.hrs_24 - 0x68 : c.hrs_24) % 24));
            d.add(fkey::minutes, ((c.mins_60 >= 0x43 ? c.mins_60 - 0x43 : c.mins_60) % 60));
            d.add(fkey::days, c.days);
        } else if (m.slot_kind == SLOT_PROGRAMMER) {
            d.add(fkey::slot, SLOT_PROGRAMMER);
            d.add(fkey::cv, u.prog.cv);
            d.add(fkey::value, u.prog.cv_data);
            if (u.prog.ops_adr != 0) d.add(fkey::address, u.prog.ops_adr);
            d.add(fkey::pstat, u.prog.pstat);
        } else {
            d.add(fkey::slot, u.sl_data.slot);
            d.add(fkey::address, u.sl_data.adr);
            d.add(fkey::speed, u.sl_data.spd);
            d.add(fkey::direction, u.sl_data.dir ? "forward" : "reverse");
        }
        break;
    default:
        break;
    }
}

} // namespace

void full_description::reset() {
    name = {};
    text.clear();
    decoded = false;
    fields.clear();
}

void full_description::add(fkey key, std::int32_t value) {
    for (auto& f : fields)
        if (f.key == key) {
            f = {key, value, nullptr};
            return;
        }
    fields.push_back({key, value, nullptr});
}

void full_description::add(fkey key, const char* word) {
    for (auto& f : fields)
        if (f.key == key) {
            f = {key, 0, word};
            return;
        }
    fields.push_back({key, 0, word});
}

std::optional<std::int32_t> full_description::number(fkey key) const {
    for (const auto& f : fields)
        if (f.key == key && f.word == nullptr) return f.number;
    return std::nullopt;
}

std::optional<std::int32_t> full_description::number(std::string_view key) const {
    const field_spec* f = find_field(key);
    return f ? number(f->key) : std::nullopt;
}

const char* full_description::word(fkey key) const {
    for (const auto& f : fields)
        if (f.key == key) return f.word;
    return nullptr;
}

const char* full_opcode_name(std::uint8_t opcode) {
    if (const auto* row = find_extension(opcode)) return row->name;
    const char* name = opc_name(opcode);
    return std::strcmp(name, "?") == 0 ? nullptr : name;
}

bool is_valid_message(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || (b[0] & 0x80) == 0 || b.size() != declared_length(b)) return false;
    for (std::size_t i = 1; i < b.size(); ++i)
        if (b[i] & 0x80) return false;
    return check_chksum(b.data(), static_cast<int>(b.size()));
}

bool full_decode(std::span<const std::uint8_t> b, full_description& d) {
    d.reset();
    if (b.size() < 2 || b.size() > msg_raw_size) return false;
    // What decode_msg accepts keeps its monitor text, whatever the stricter test below says,
    // so that the full view never shows less than the plain one.
    vrk_loconet_msg m;
    std::copy(b.begin(), b.end(), m.raw);
    const bool table = decode_msg(m);
    if (!table && !is_valid_message(b)) return false;
    const char* name = full_opcode_name(b[0]);
    d.name = name != nullptr ? std::string_view(name) : hex_name(b[0]);

    if (table) {
        d.text = monitor_text(m);
        d.decoded = true;
        for (const auto& bare : bare_details)
            if (bare.opc == m.opc) append(d.text, ";%s", bare.detail);
        add_record_fields(m, d);
        return true;
    }
    if (const auto* row = find_extension(b[0]); row != nullptr && row->describe != nullptr) {
        if (row->describe(b, d)) {
            d.decoded = true;
            return true;
        }
        d.fields.clear();
    }
    // Valid, but nothing here reads it: its name (or hex) and its bytes.
    begin_text(d);
    append_hex(d.text, b);
    return true;
}

std::string full_monitor_text(const vrk_loconet_msg& msg) {
    const std::size_t n = msg.len > 0 ? static_cast<std::size_t>(msg.len) : 0;
    return full_monitor_text(std::span<const std::uint8_t>(msg.raw, std::min(n, msg_raw_size)));
}

std::string full_monitor_text(std::span<const std::uint8_t> bytes) {
    full_description d;
    return full_decode(bytes, d) ? d.text : std::string();
}

} // namespace ferrovane::msg
