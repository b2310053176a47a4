// OPC_IMM_PACKET (ED): the DCC packet a command station is asked to send (count 0x0B), the
// LNCV transfers (count 0x0F) and the Intellibox's own CV programming (count 0x1F). Packet
// layouts from NMRA S-9.2.1 (loco instructions, basic and extended accessories,
// operations-mode CV access); the LocoNet wrapping (REPS, DHI) from the Personal Use Edition
// 1.0; the extended accessory address as Digitrax numbers it, and the playable whistle, as
// JMRI's interpreter reads them; the count 0x1F layout from the IB-COM / Intellibox II traces
// JMRI's Uhlenbrock slot manager records, and its interpreter (facts only).
#include "msg/full_decode_detail.hpp"

namespace ferrovane::msg::fd {

// ED 1F 01 49 42 <X> <OP> ... 10 (zeros to 31 bytes): a PC asking an IB-COM or Intellibox
// for a CV, from SRC 01 to "IB" like the E5 07 programming track switch. OP picks the task;
// X (base 71) carries eighth bits. On the programming track: CV in bytes 7 (bits 0-6), 8
// (bits 8-11) and X bit 1 (bit 7); the value in byte 9 and X bit 3. On the main: the loco in
// bytes 7 (bits 0-6), 8 (bits 8-14) and X bit 1; the CV in bytes 9, 11 and X bit 3; the value
// in byte 12 and bit 1 of byte 10 (base 70). The CV is counted from 1, not less one as the
// programmer slot counts it. The station answers with a long acknowledge for ED and then an
// E7 of slot 124 with PCMD 00h and the task's OP in LOPSA.
const intellibox_task* find_intellibox_task(u8 op) {
    static constexpr intellibox_task tasks[] = {
        {0x72, "direct mode byte read on the programming track", false, false},
        // An Intellibox II sends 70 for the same read, which an IB-COM does not take.
        {0x70, "direct mode byte read on the programming track", false, false},
        {0x71, "direct mode byte write on the programming track", true, false},
        {0x6E, "paged mode read on the programming track", false, false},
        {0x6F, "paged mode write on the programming track", true, false},
        {0x6C, "register mode read on the programming track", false, false},
        {0x6D, "register mode write on the programming track", true, false},
        {0x5E, "write on the main", true, true},
    };
    for (const auto& t : tasks)
        if (t.op == op) return &t;
    return nullptr;
}

namespace {

struct dcc_packet {
    std::array<u8, 5> b{};
    std::size_t n = 0;
};

// A speed of `steps` steps: 0 stop, -1 emergency stop, else the step.
void dcc_speed(int step, int steps, bool forward, full_description& d) {
    const char* dir = forward ? "forward" : "reverse";
    if (step <= 0)
        append(d.text, "%s (speed 0) %s", step == 0 ? "stop" : "emergency stop", dir);
    else
        append(d.text, "speed(%d of %d) %s", step, steps, dir);
    d.add(fkey::speed, step < 0 ? 0 : step);
    d.add(fkey::direction, dir);
}

// 28-step speed and direction (instruction 01DCSSSS): 0 and 1 stop, 2 and 3 emergency stop.
void dcc_speed28(const dcc_packet& p, std::size_t i, full_description& d) {
    const u8 in = p.b[i];
    const int v = ((in & 0x0F) << 1) | ((in >> 4) & 1);
    dcc_speed(v < 2 ? 0 : v < 4 ? -1 : v - 3, 28, (in & 0x20) != 0, d);
}

void dcc_advanced(const dcc_packet& p, std::size_t i, full_description& d) {
    if (p.b[i] == 0x3D && i + 2 < p.n && p.b[i + 1] == 0x7F) {
        // Playable whistle: 3D 7F and the level.
        d.add(fkey::value, p.b[i + 2]);
        append(d.text, "playable whistle level %d", p.b[i + 2]);
        return;
    }
    if (p.b[i] != 0x3F || i + 1 >= p.n) {
        append(d.text, "advanced operation %02X", unsigned{p.b[i]});
        return;
    }
    // 128 steps: 0 stop, 1 emergency stop, then 1 to 126.
    const u8 v = p.b[i + 1];
    const int step = v & 0x7F;
    dcc_speed(step == 0 ? 0 : step == 1 ? -1 : step - 1, 126, (v & 0x80) != 0, d);
}

void dcc_group1(const dcc_packet& p, std::size_t i, full_description& d) {
    d.text += "f0-f4(";
    append_bits(d.text, p.b[i], 4, 1);
    append_bits(d.text, p.b[i], 0, 4);
    d.text += ')';
}

void dcc_group2(const dcc_packet& p, std::size_t i, full_description& d) {
    const bool low = (p.b[i] & 0x10) != 0; // 1011: F5-F8, 1010: F9-F12
    d.text += low ? "f5-f8(" : "f9-f12(";
    append_bits(d.text, p.b[i], 0, 4);
    d.text += ')';
}

void dcc_expansion(const dcc_packet& p, std::size_t i, full_description& d) {
    const u8 in = p.b[i];
    if ((in == 0xDE || in == 0xDF) && i + 1 < p.n) {
        d.text += in == 0xDE ? "f13-f20(" : "f21-f28(";
        append_bits(d.text, p.b[i + 1], 0, 8);
        d.text += ')';
        return;
    }
    append(d.text, "feature expansion %02X", unsigned{in});
}

// Programming on the main, long form: 1110CCVV VVVVVVVV DDDDDDDD; CC 01 verify, 11 write,
// 10 bit manipulation (data 111KDBBB: K 1 writes, 0 verifies bit BBB with value D).
void append_cv_access(const dcc_packet& p, std::size_t i, full_description& d) {
    const u8 in = p.b[i];
    const int cv = (((in & 3) << 8) | p.b[i + 1]) + 1;
    const u8 data = p.b[i + 2];
    d.add(fkey::cv, cv);
    switch ((in >> 2) & 3) {
    case 1:
        d.add(fkey::operation, "verify");
        d.add(fkey::value, data);
        append(d.text, "verify cv(%d) value(%d)", cv, data);
        break;
    case 3:
        d.add(fkey::operation, "write");
        d.add(fkey::value, data);
        append(d.text, "write cv(%d) value(%d)", cv, data);
        break;
    case 2:
        d.add(fkey::operation, (data & 0x10) ? "write bit" : "verify bit");
        d.add(fkey::bit, data & 7);
        d.add(fkey::value, (data >> 3) & 1);
        append(d.text, "%s bit: cv(%d) bit(%d) value(%d)", (data & 0x10) ? "write" : "verify", cv,
               data & 7, (data >> 3) & 1);
        break;
    default:
        append(d.text, "reserved operation cv(%d)", cv);
    }
}

void dcc_cv_access(const dcc_packet& p, std::size_t i, full_description& d) {
    if ((p.b[i] & 0x10) != 0 || i + 2 >= p.n) {
        append(d.text, "cv access (short form) %02X", unsigned{p.b[i]});
        return;
    }
    d.text += "programming on the main: ";
    append_cv_access(p, i, d);
}

void dcc_control(const dcc_packet& p, std::size_t i, full_description& d) {
    append(d.text, p.b[i] == 0 ? "decoder reset" : "decoder control %02X", unsigned{p.b[i]});
}

// The loco instruction families by their leading bits (NMRA S-9.2.1).
struct dcc_instruction {
    u8 mask, value;
    void (*describe)(const dcc_packet&, std::size_t, full_description&);
};
constexpr dcc_instruction dcc_instructions[] = {
    {0xE0, 0x00, dcc_control},   {0xE0, 0x20, dcc_advanced}, {0xC0, 0x40, dcc_speed28},
    {0xE0, 0x80, dcc_group1},    {0xE0, 0xA0, dcc_group2},   {0xE0, 0xC0, dcc_expansion},
    {0xE0, 0xE0, dcc_cv_access},
};

// Accessory packets: 10AAAAAA then 1AAACDDD (basic) or 0AAA0AA1 (extended: a 3-byte aspect or
// a 5-byte CV access). The upper address bits travel inverted in the second byte.
void dcc_accessory(const dcc_packet& p, full_description& d) {
    const u8 a = p.b[0], c = p.b[1];
    // The accessory address as Digitrax numbers the extended ones, from 1 (the NMRA's own
    // count is 4 lower). A 5-byte packet with a long-form CV access is read with it whatever
    // bit 7 of the second byte says: decoders of both forms are programmed so.
    const int address = 1 + ((a & 0x3F) << 2) + ((~c & 0x70) << 4) + ((c & 0x06) >> 1);
    if (p.n == 5 && (p.b[2] & 0xF0) == 0xE0) {
        d.add(fkey::address, address);
        append(d.text, "accessory decoder(%d) cv access: ", address);
        append_cv_access(p, 2, d);
        return;
    }
    if (c & 0x80) {
        const int board = (a & 0x3F) | ((~c & 0x70) << 2);
        const int number = ((board - 1) << 2) + ((c >> 1) & 3) + 1;
        if (number < 1) {
            // Board 0 is the broadcast and no switch number.
            append(d.text, "accessory broadcast output %d %s", (c >> 1) & 3,
                   (c & 0x08) ? "on" : "off");
            return;
        }
        append(d.text, "accessory switch(%d) %s %s", number, (c & 1) ? "closed" : "thrown",
               (c & 0x08) ? "on" : "off");
        d.add(fkey::switch_, number);
        d.add(fkey::direction, (c & 1) ? "closed" : "thrown");
        d.add(fkey::output, (c & 0x08) ? "on" : "off");
        return;
    }
    if (p.n == 3) {
        d.add(fkey::signal, address);
        d.add(fkey::aspect, p.b[2]);
        append(d.text, "extended accessory signal(%d) aspect(%d) (%d in NMRA numbering)", address,
               p.b[2], address - 4);
        return;
    }
    d.text += "extended accessory packet ";
    append_hex(d.text, std::span<const u8>(p.b.data(), p.n));
}

bool describe_dcc(bytes m, full_description& d) {
    dcc_packet p;
    const u8 reps = m[3];
    p.n = std::min<std::size_t>((reps >> 4) & 7, 5);
    if (p.n < 2) return false; // no DCC packet is shorter
    const auto data = with_high_bits<5>(m.subspan(5, 5), m[4]);
    std::copy(data.begin(), data.end(), p.b.begin());
    begin_text(d);
    append(d.text, "DCC packet repeat(%d): ", reps & 7);
    d.add(fkey::repeat, reps & 7);
    const u8 a = p.b[0];
    std::size_t i = 1;
    if (a == 0xFF) {
        d.text += "idle packet";
        return true;
    }
    if (a >= 0x80 && a <= 0xBF) {
        dcc_accessory(p, d);
        return true;
    }
    if (a == 0) {
        d.text += "broadcast ";
    } else if (a < 0x80) {
        append(d.text, "loco(%d) ", a);
        d.add(fkey::address, a);
    } else if (a <= 0xE7) {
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
            row.describe(p, i, d);
            break;
        }
    return true;
}

bool describe_intellibox_cv(bytes m, full_description& d) {
    if (m.size() != 0x1F || m[2] != 0x01 || m[3] != 0x49 || m[4] != 0x42 || (m[5] & 0x75) != 0x71 ||
        m[15] != 0x10 || (m[10] & 0x7D) != 0x70)
        return false;
    const intellibox_task* task = find_intellibox_task(m[6]);
    if (task == nullptr) return false;
    const u8 x = m[5];
    int cv = 0, value = 0;
    if (task->main) {
        const int loco = m[7] | ((x & 0x02) << 6) | (m[8] << 8);
        cv = m[9] | ((x & 0x08) << 4) | (m[11] << 8);
        value = m[12] | ((m[10] & 0x02) << 6);
        d.add(fkey::address, loco);
        d.add(fkey::operation, "write");
        d.add(fkey::cv, cv);
        d.add(fkey::value, value);
        begin_text(d);
        append(d.text, "Uhlenbrock IB-COM / Intellibox: %s, loco %d cv %d value %d", task->what,
               loco, cv, value);
        return true;
    }
    if (m[10] != 0x70 || m[11] != 0) return false;
    cv = m[7] | ((x & 0x02) << 6) | (m[8] << 8);
    value = m[9] | ((x & 0x08) << 4);
    d.add(fkey::operation, task->write ? "write" : "read");
    d.add(fkey::cv, cv);
    begin_text(d);
    append(d.text, "Uhlenbrock IB-COM / Intellibox: %s, cv %d", task->what, cv);
    if (task->write) {
        d.add(fkey::value, value);
        append(d.text, " value %d", value);
    }
    return true;
}

} // namespace

bool describe_imm_packet(bytes m, full_description& d) {
    if (m[1] == 0x0B && m[2] == 0x7F) return describe_dcc(m, d);
    if (m[1] == 0x0F) return describe_lncv(m, d);
    if (m[1] == 0x1F) return describe_intellibox_cv(m, d);
    return false;
}

} // namespace ferrovane::msg::fd
