// Detection, power and device messages beyond the published list: OPC_MULTI_SENSE (D0) and
// its long form (E0), Lissy and SE reports (E4), tetherless receivers (D7, DF), the
// interface mode (D3), Intellibox functions (A3, D4) and the ALM tables (E6, EE with count
// 0x10). None is documented by its maker; the layouts are the ones JMRI's interpreter reads
// (facts only), from Digitrax's and Uhlenbrock's devices, DR5088RC traces and CML boards.
#include "msg/full_decode_detail.hpp"

namespace ferrovane::msg::fd {
namespace {

constexpr const char* zone_letters[] = {"A", "B", "C", "D", "E", "F", "G", "H"};

// Board numbers count from 1; the low bit of the second byte is the eighth bit.
int board_id(bytes m) {
    return m[2] + 1 + ((m[1] & 1) << 7);
}

const char* device_name(int type) {
    static constexpr const char* names[] = {"PM4x", "BDL16x", "SE8C", "DS64"};
    return type >= 0 && type < 4 ? names[type] : nullptr;
}

// D0 6x 3x/1x: a PM4x's four sub-districts, each a circuit breaker (shorted or not) or an
// auto-reverser (normal or reversed).
void power_pm4x(bytes m, full_description& d) {
    const int board = board_id(m);
    d.add(fkey::board, board);
    d.add(fkey::device, "PM4x");
    begin_text(d);
    append(d.text, "PM4x board %d power status:", board);
    for (int i = 0; i < 4; ++i) {
        const bool reverser = (m[3] >> i) & 1, set = (m[4] >> i) & 1;
        append(d.text, "%s sub-district %d %s %s", i ? "," : "", i + 1,
               reverser ? "auto-reversing" : "circuit breaker",
               reverser ? (set ? "reversed" : "normal") : (set ? "shorted" : "unshorted"));
    }
}

// D0 6x 2x: a BXP88's eight sections, shorted or not (1-4 in the fifth byte, 5-8 in the
// fourth).
void power_bxp88(bytes m, full_description& d) {
    const int board = board_id(m);
    d.add(fkey::board, board);
    d.add(fkey::device, "BXP88");
    begin_text(d);
    append(d.text, "BXP88 board %d power status: shorted", board);
    int shorted = 0;
    for (int s = 1; s <= 8; ++s) {
        const bool bit = s <= 4 ? (m[4] >> (s - 1)) & 1 : (m[3] >> (s - 5)) & 1;
        if (bit) append(d.text, "%s %d", shorted++ ? "," : "", s);
    }
    if (!shorted) d.text += " none";
}

// D0 6x 4x/5x: a BXPA1, reversing (normal or reversed) or breaking (shorted or not). Its
// firmware gives boards x and x+4 the same message.
void power_bxpa1(bytes m, full_description& d) {
    const int board = (m[2] << 3) + (m[3] & 7) + 1;
    const bool reversing = (m[3] & 0x10) != 0, set = (m[3] & 0x08) != 0;
    d.add(fkey::board, board);
    d.add(fkey::device, "BXPA1");
    const char* state = reversing ? (set ? "reversed" : "normal") : (set ? "shorted" : "unshorted");
    d.add(fkey::state, state);
    begin_text(d);
    append(d.text, "BXPA1 board %d (or %d) power status: %s %s", board, board + 4,
           reversing ? "auto-reversing" : "circuit breaker", state);
}

// D0 6x 7x: an option switch of a board read or written: device type in the fourth byte's
// low bits, the switch number and value in the fifth, write when the second has bit 4.
bool opsw_access(bytes m, full_description& d) {
    const char* device = device_name(m[3] & 7);
    if (device == nullptr) return false;
    const int board = board_id(m), opsw = (m[4] & 0x7E) / 2 + 1, value = m[4] & 1;
    d.add(fkey::device, device);
    d.add(fkey::board, board);
    d.add(fkey::opsw, opsw);
    begin_text(d);
    if ((m[3] & 7) == 0 && board == 1 && m[4] == 0) {
        d.add(fkey::operation, "query");
        d.text += "PM4x board 1 query opsw 1, which also asks some devices their type";
        return true;
    }
    if (m[1] & 0x10) {
        d.add(fkey::operation, "write");
        d.add(fkey::value, value);
        append(d.text, "%s board %d write opsw %d value %d (%s)", device, board, opsw, value,
               value ? "closed" : "thrown");
    } else {
        d.add(fkey::operation, "query");
        append(d.text, "%s board %d query opsw %d", device, board, opsw);
    }
    return true;
}

// D0 62 0x: a device's answer to the type query.
bool device_report(bytes m, full_description& d) {
    const char* device = device_name(m[3] & 7);
    const int board = board_id(m);
    d.add(fkey::board, board);
    d.add(fkey::operation, "report");
    if (device) d.add(fkey::device, device);
    begin_text(d);
    append(d.text, "device type report: %s board %d version ", device ? device : "unknown device",
           board);
    if (m[4]) {
        d.add(fkey::firmware, m[4]);
        append(d.text, "%d", m[4]);
    } else {
        d.text += "unknown";
    }
    return true;
}

// D0 0x/2x: transponding, a loco absent from or present in a detection section. The
// reporter numbers the section from 1; which board sent it depends on the detector.
bool transponding(bytes m, full_description& d) {
    const bool present = (m[1] & 0x60) == 0x20;
    const int reporter = (m[1] & 0x1F) * 128 + m[2] + 1;
    const int loco = loco_address(m[4], m[3]);
    const int bxp88 = 1 + m[2] / 8 + (m[1] & 0x1F) * 16, bxp88_section = 1 + (m[2] & 7);
    d.add(fkey::address, loco);
    d.add(fkey::reporter, reporter);
    d.add(fkey::state, present ? "present" : "absent");
    begin_text(d);
    append(d.text, "transponding: loco %d %s at reporter %d (", loco,
           present ? "present" : "absent", reporter);
    if ((m[2] & 1) == 0) {
        const char* zone = zone_letters[(m[2] & 0x0E) >> 1];
        d.add(fkey::zone, zone);
        append(d.text, "BDL16x board %d zone %s, or ", 1 + m[2] / 16 + (m[1] & 0x1F) * 8, zone);
    }
    append(d.text, "BXP88 board %d section %d, or BXPA1 board %d)", bxp88, bxp88_section, reporter);
    return true;
}

const char* railcom_index(int index) {
    return index == 0 ? "speed" : index == 7 ? "quality of service" : "unknown";
}

// D0 4x: RailCom app:dyn data from a loco: index in bits 1-4 of the second byte, the value's
// eighth bit in bit 0.
bool railcom(bytes m, full_description& d) {
    const int loco = loco_address(m[4], m[3]);
    const int index = (m[1] & 0x1E) / 2, value = m[2] + (m[1] & 1) * 128;
    d.add(fkey::address, loco);
    d.add(fkey::index, index);
    d.add(fkey::value, value);
    begin_text(d);
    append(d.text, "RailCom: loco %d app:dyn index %d (%s) value %d", loco, index,
           railcom_index(index), value);
    return true;
}

} // namespace

bool describe_multi_sense(bytes m, full_description& d) {
    switch (m[1] & 0x60) {
    case 0x60:
        switch (m[3] & 0xF0) {
        case 0x10:
        case 0x30:
            power_pm4x(m, d);
            return true;
        case 0x20:
            power_bxp88(m, d);
            return true;
        case 0x40:
        case 0x50:
            power_bxpa1(m, d);
            return true;
        case 0x70:
            return opsw_access(m, d);
        case 0x00:
            return device_report(m, d);
        default:
            return false;
        }
    case 0x00:
    case 0x20:
        return transponding(m, d);
    case 0x40:
        return railcom(m, d);
    default:
        return false;
    }
}

// E0 09 MSL_I BLK_L AD_H AD_L RCDV_H RCDV_L: the DR5088RC's long transponding form, with the
// loco's direction (bit 6 of RCDV_H: 0 east, 1 west) and, in the 4x form, RailCom data.
bool describe_multi_sense_long(bytes m, full_description& d) {
    if (m[1] != 0x09) return false;
    const int type = m[2] & 0x60;
    if (type == 0x60) return false;
    if (type != 0x40 && ((m[6] & 0x3F) != 0 || m[7] != 0)) return false;
    const int reporter = (m[2] & 0x1F) * 128 + m[3] + 1;
    const int loco = loco_address(m[5], m[4]);
    const char* direction = (m[6] & 0x40) ? "west" : "east";
    const bool present = type != 0x00;
    d.add(fkey::address, loco);
    d.add(fkey::reporter, reporter);
    d.add(fkey::direction, direction);
    d.add(fkey::state, present ? "present" : "absent");
    begin_text(d);
    append(d.text, "transponding: loco %d heading %s %s at reporter %d", loco, direction,
           present ? "present" : "absent", reporter);
    if (type == 0x40) {
        const int index = (m[6] & 0x3E) / 2, value = m[7] + (m[6] & 1) * 128;
        d.add(fkey::index, index);
        d.add(fkey::value, value);
        append(d.text, "; RailCom app:dyn index %d (%s) value %d", index, railcom_index(index),
               value);
    }
    return true;
}

// E4 08: a Lissy receiver (unit in the fifth byte): a loco passing (bit 6 of the fourth byte;
// category, address and direction), its speed (third byte 00) or a block's state (01).
// E4 0A: a security element's report. E4 09 with a zero fifth byte: CML signal boards.
bool describe_lissy(bytes m, full_description& d) {
    if (m[1] == 0x08) {
        const int unit = m[4];
        d.add(fkey::unit, unit);
        begin_text(d);
        if (m[3] & 0x40) {
            const int category = m[2] + 1, loco = m[6] + 128 * m[5];
            const char* direction = (m[3] & 0x20) ? "south" : "north";
            d.add(fkey::address, loco);
            d.add(fkey::direction, direction);
            append(d.text, "Lissy %d: loco %d category %d moving %s", unit, loco, category,
                   direction);
            return true;
        }
        if (m[2] == 0x00) {
            const int speed = m[6] + 128 * m[5];
            d.add(fkey::speed, speed);
            append(d.text, "Lissy %d: loco speed %d", unit, speed);
            return true;
        }
        if (m[2] == 0x01) {
            const char* state = (m[6] & 1) ? "occupied" : "free";
            d.add(fkey::state, state);
            append(d.text, "Lissy %d: block %s", unit, state);
            return true;
        }
        return false;
    }
    if (m[1] == 0x0A) {
        const int element = m[2] * 128 + m[3];
        static constexpr const char* reservations[] = {"no reservation", "AX reserved",
                                                       "XA reserved", "AX and XA reserved"};
        const char* occupancy = (m[5] & 1) ? "occupied" : "free";
        d.add(fkey::unit, element + 1);
        d.add(fkey::state, (m[5] & 1) ? "occupied" : "free");
        begin_text(d);
        append(d.text, "security element %d (%d from 0): AX %d XA %d, %s; turnout %s, %s",
               element + 1, element, m[7], m[8], reservations[(m[5] & 0x30) >> 4],
               (m[6] & 1) ? "thrown" : "closed", occupancy);
        return true;
    }
    if (m[1] == 0x09 && m[4] == 0x00) {
        begin_text(d);
        d.text += "signal state report (as CML SIGM10 and SIGM20 boards send), not decoded: ";
        append_hex(d.text, m);
        return true;
    }
    return false;
}

// D7 <type> ? <id>: a tetherless receiver answering the query, by kind.
bool describe_panel_response(bytes m, full_description& d) {
    const char* device = m[1] == 0x12   ? "UR92"
                         : m[1] == 0x17 ? "UR90"
                         : m[1] == 0x1F ? "UR91"
                                        : nullptr;
    if (device == nullptr) return false;
    const int id = m[3] & 7;
    d.add(fkey::device, device);
    d.add(fkey::receiver, id);
    begin_text(d);
    append(d.text, "%s answering with LocoNet id %d%s", device, id,
           m[1] == 0x12 && (m[3] & 0x08) ? ", duplex enabled" : "");
    return true;
}

// DF 00: the query for tetherless receivers; DF 40 1F <id>: set their LocoNet id.
bool describe_panel_query(bytes m, full_description& d) {
    if (m[1] == 0x00) {
        d.add(fkey::operation, "query");
        begin_text(d);
        d.text += "query the tetherless receivers";
        return true;
    }
    if (m[1] == 0x40 && m[2] == 0x1F) {
        d.add(fkey::operation, "set");
        d.add(fkey::receiver, m[3]);
        begin_text(d);
        append(d.text, "set the tetherless receivers' LocoNet id to %d", m[3]);
        return true;
    }
    return false;
}

// D3 10 <mode> 00 00: a PR3's (or PR4's) mode. Mode 0 and 3 are the MS100 interface without
// and with the PR3 terminating the bus, 2 the stand-alone programming track. The bus notes,
// and the comment beside JMRI's own decoder, give the programmer 1; JMRI's code, which reads
// real traffic, gives it 2 and leaves 1 undecoded. We follow the code.
bool describe_pr_mode(bytes m, full_description& d) {
    static constexpr const char* modes[] = {
        "MS100 interface mode, the PR3 not terminating the bus (a command station is present)",
        nullptr,
        "stand-alone programming track mode (no command station)",
        "MS100 interface mode, the PR3 terminating the bus (no command station)",
    };
    if (m[1] != 0x10 || (m[2] & 0x7C) != 0 || m[3] != 0 || m[4] != 0) return false;
    const char* mode = modes[m[2] & 3];
    if (mode == nullptr) return false;
    d.add(fkey::mode, m[2] & 3);
    begin_text(d);
    append(d.text, "set interface to mode %d, %s", m[2] & 3, mode);
    return true;
}

// BE: the expanded form of the loco address request.
bool describe_exp_req_slot(bytes m, full_description& d) {
    const int address = loco_address(m[2], m[1]);
    d.add(fkey::address, address);
    begin_text(d);
    append(d.text, "request an expanded slot for loco %d", address);
    return true;
}

bool describe_f9f12(bytes m, full_description& d) {
    begin_text(d);
    append(d.text, "set slot(%3d) func f9-f12(", m[1]);
    append_bits(d.text, m[2], 0, 4);
    d.text += ')';
    d.add(fkey::slot, m[1]);
    return true;
}

// D4 20 SLOT GROUP BITS: the Intellibox's function groups, 07 F5-F11, 08 F13-F19, 09 F21-F27,
// 05 F12/F20/F28 in bits 4-6, and an Intellibox I's (version 2) 06 F0-F4: F1-F4 in bits 0-3
// and F0 in bit 4, set when F0 is off (JMRI's LnConstants and interpreter).
bool describe_exp_cmd(bytes m, full_description& d) {
    // The Intellibox's function groups carry 0x20 in the second byte; everything else is the
    // DCS210/240 class's expanded slot move.
    if (m[1] != 0x20) return describe_exp_move(m, d);
    struct group {
        u8 id;
        const char* label;
        int first, count;
    };
    static constexpr group groups[] = {
        {0x07, "f5-f11", 0, 7},
        {0x08, "f13-f19", 0, 7},
        {0x09, "f21-f27", 0, 7},
        {0x05, "f12,f20,f28", 4, 3},
    };
    if (m[3] == 0x06) {
        begin_text(d);
        append(d.text, "set slot(%3d) func f0-f4(", m[2]);
        d.text += (m[4] & 0x10) ? '0' : '1';
        append_bits(d.text, m[4], 0, 4);
        d.text += ')';
        d.add(fkey::slot, m[2]);
        return true;
    }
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

namespace {

// Four route entries, bytes 7-14: a switch (from 1) and its position (bit 5 of the second
// byte: closed), or 7F 7F for an unused entry.
void append_route_entries(bytes m, full_description& d) {
    d.text += " with";
    for (std::size_t e = 0; e < 4; ++e) {
        const u8 lo = m[7 + 2 * e], hi = m[8 + 2 * e];
        if (lo == 0x7F && hi == 0x7F) {
            d.text += e ? ", unused" : " unused";
            continue;
        }
        append(d.text, "%s %d%s", e ? "," : "", 1 + lo + ((hi & 0x0F) << 7),
               (hi & 0x20) ? "c" : "t");
    }
}

bool alm_aliases(bytes m, full_description& d) {
    const bool write = m[0] == 0xEE;
    const auto pair = [&](const char* verb) {
        const int long1 = loco_address(m[7], m[8]), long2 = loco_address(m[11], m[12]);
        d.add(fkey::group, m[4]);
        begin_text(d);
        append(d.text, "%s alias pair %d: %d is an alias for %d; %d is an alias for %d", verb, m[4],
               long1, m[9], long2, m[13]);
    };
    if (m[3] == 0 && m[6] == 0) {
        begin_text(d);
        d.text += "query the alias information";
        return true;
    }
    if (m[3] == 0 && m[6] == 0x0B) {
        d.add(fkey::value, m[4] * 2);
        begin_text(d);
        append(d.text, "alias report: %d aliases supported", m[4] * 2);
        return true;
    }
    if (m[3] == 2 && m[6] == 0x0F && m[14] == 0) {
        if (write) {
            d.add(fkey::group, m[4]);
            begin_text(d);
            append(d.text, "query alias pair %d", m[4]);
            return true;
        }
        pair("report");
        return true;
    }
    if (m[3] == 0x43) {
        pair("set");
        return true;
    }
    if (m[6] == 0 && m[14] == 0) {
        d.add(fkey::group, m[4]);
        begin_text(d);
        append(d.text, "query alias pair %d", m[4]);
        return true;
    }
    return false;
}

bool all_zero(bytes m, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (m[i] != 0) return false;
    return true;
}

// The 7-series devices that answer the route capability query, by IPL type (byte 9): the
// bytes 4-8 of their report, the routes they keep, and the output modes (bits 4-1 of byte 10)
// that decide how many switch addresses from the base they use. JMRI's Alm, Almir and their
// tests (DS74, DS78V, SE74, PM74 reports; BDL716 from a captured report); the SE74's mode is
// bit 5 of byte 10 instead.
struct alm_mode {
    u8 code;
    const char* name;
    int addresses;
};
struct alm_device {
    u8 type;
    const char* name;
    std::array<u8, 5> report; // bytes 4-8 of the capability report
    int routes, entries;
    std::array<alm_mode, 3> modes;
};
constexpr alm_device alm_devices[] = {
    {0x74,
     "DS74",
     {0x10, 0, 0, 2, 8},
     8,
     8,
     {{{0, "pulse/solenoid", 4}, {1, "slow motion", 4}, {5, "light", 8}}}},
    {0x7C,
     "DS78V",
     {0x20, 0, 0, 2, 8},
     16,
     8,
     {{{2, "servo (2-position)", 8}, {6, "servo (3-position)", 16}, {0xFF, nullptr, 0}}}},
    {0x46, "SE74", {0x10, 0, 0, 2, 8}, 64, 16, {}},
    {0x4A, "PM74", {0x01, 0, 0, 2, 4}, 0, 0, {}},
    {0x43, "BDL716", {0x02, 0, 1, 2, 2}, 0, 0, {}},
};

const alm_device* find_alm_device(u8 type) {
    for (const auto& dev : alm_devices)
        if (dev.type == type) return &dev;
    return nullptr;
}

// The device of bytes 9-14 (type, mode, serial, base address): "DS74 serial 0x302", with the
// fields, then the mode and the switch addresses where the mode says how many.
void append_alm_device(bytes m, const alm_device* dev, full_description& d) {
    const int serial = m[11] | (m[12] << 7), base = (m[13] | (m[14] << 7)) + 1;
    if (dev != nullptr) {
        d.add(fkey::device, dev->name);
        append(d.text, "%s", dev->name);
    } else {
        append(d.text, "device type %d", m[9]);
    }
    d.add(fkey::serial, serial);
    d.add(fkey::address, base);
    append(d.text, " serial 0x%X", serial);
}

void append_alm_addresses(bytes m, const alm_device* dev, full_description& d) {
    const int base = (m[13] | (m[14] << 7)) + 1;
    const char* mode = nullptr;
    int count = 0;
    if (dev != nullptr && dev->type == 0x46) {
        const bool aspect = (m[10] & 0x20) != 0;
        mode = aspect ? "aspect" : "SE8C-compatible";
        count = aspect ? 4 : 36;
    } else if (dev != nullptr) {
        for (const auto& md : dev->modes)
            if (md.name != nullptr && md.code == ((m[10] >> 1) & 0x0F)) {
                mode = md.name;
                count = md.addresses;
            }
    }
    if (mode == nullptr) {
        append(d.text, "base address %d", base);
        return;
    }
    append(d.text, "%s mode, switch addresses %d-%d", mode, base, base + count - 1);
}

// The two readings of a route block number, bytes 4-5: routes of 8 entries (4 a block, two
// blocks a route) or of 16 (four blocks a route).
void append_route_block(bytes m, bool station, full_description& d) {
    const int n = m[4] + m[5] * 128;
    const int r = 1 + ((n / 2) & 0x7F), e = 1 + ((m[4] & 1) << 2);
    const int r2 = 1 + ((n / 4) & 0x3F), e2 = 1 + ((m[4] & 3) << 2);
    append(d.text, "route %d entries %d-%d (%s), or route %d entries %d-%d (%s)", r, e, e + 3,
           station ? "DCS100/200" : "DS74, DS78V", r2, e2, e2 + 3, station ? "DCS210/240" : "SE74");
}

// The command station's answer to the capability query: the two forms JMRI's tests hold, a
// DCS100/200's and a DCS210/240's.
bool alm_station_capabilities(bytes m, full_description& d) {
    static constexpr struct {
        u8 b4, b5, b8;
        int routes, entries;
    } forms[] = {{0x40, 0, 8, 32, 8}, {0, 2, 0x10, 64, 16}};
    if (m[3] != 0 || m[6] != 3 || m[7] != 2 || m[9] != 0x7F || !all_zero(m, 10, 15)) return false;
    for (const auto& f : forms) {
        if (f.b4 != m[4] || f.b5 != m[5] || f.b8 != m[8]) continue;
        d.add(fkey::operation, "report");
        begin_text(d);
        append(d.text, "command station route capability report: %d routes of %d entries", f.routes,
               f.entries);
        return true;
    }
    return false;
}

bool alm_device_capabilities(bytes m, full_description& d) {
    const alm_device* dev = find_alm_device(m[9]);
    if (dev == nullptr || m[3] != 0) return false;
    for (std::size_t i = 0; i < dev->report.size(); ++i)
        if (m[4 + i] != dev->report[i]) return false;
    d.add(fkey::operation, "report");
    begin_text(d);
    append_alm_device(m, dev, d);
    d.text += " route capability report";
    if (dev->routes == 0) {
        d.text += ": no routes, ";
    } else {
        append(d.text, ": %d routes of %d entries, routes %s, ", dev->routes, dev->entries,
               (m[10] & 0x40) ? "disabled" : "enabled");
    }
    append_alm_addresses(m, dev, d);
    return true;
}

bool alm_routes(bytes m, full_description& d) {
    const bool write = m[0] == 0xEE, station = m[2] == 1;
    if (write && !station && m[3] == 0 && all_zero(m, 4, 15)) {
        begin_text(d);
        d.text += "deselect the route device";
        return true;
    }
    // A query names its block in bytes 4-5 alone; what follows varies by sender.
    if (write && station && m[3] == 2) {
        d.add(fkey::operation, "query");
        begin_text(d);
        d.text += "query command station ";
        append_route_block(m, true, d);
        return true;
    }
    if (write && !station && m[3] == 2 && (m[5] & 0x7E) == 0 && all_zero(m, 6, 9)) {
        d.add(fkey::operation, "query");
        begin_text(d);
        d.text += "query the selected device's ";
        append_route_block(m, false, d);
        return true;
    }
    if ((!write && m[3] == 2) || (write && m[3] == 3)) {
        d.add(fkey::operation, write ? "write" : "report");
        begin_text(d);
        append(d.text, "%s %s ", write ? "write" : "report",
               station ? "command station" : "device");
        append_route_block(m, station, d);
        append_route_entries(m, d);
        return true;
    }
    if (write && station && m[3] == 0 && m[4] == 0 && m[5] == 0 && (m[6] == 0 || m[6] == 0x0F) &&
        all_zero(m, 7, 15)) {
        d.add(fkey::operation, "query");
        begin_text(d);
        d.text += "query the route capabilities";
        return true;
    }
    if (!write && m[3] == 0)
        return station ? alm_station_capabilities(m, d) : alm_device_capabilities(m, d);
    if (station) return false;
    // Select (EE 0E) and its answer (E6 0E), base address write (EE 0F): the device by type,
    // serial number and base address in bytes 9-14.
    const alm_device* dev = find_alm_device(m[9]);
    if (m[3] == 0x0E && (!write || all_zero(m, 4, 9))) {
        d.add(fkey::operation, write ? "select" : "selected");
        begin_text(d);
        if (write) d.text += "select ";
        append_alm_device(m, dev, d);
        d.text += write ? " for route programming, " : " selected for route programming, ";
        append_alm_addresses(m, dev, d);
        return true;
    }
    if (write && m[3] == 0x0F && all_zero(m, 4, 9)) {
        d.add(fkey::operation, "set");
        begin_text(d);
        d.text += "set the base address of ";
        append_alm_device(m, dev, d);
        append(d.text, " to %d", (m[13] | (m[14] << 7)) + 1);
        return true;
    }
    return false;
}

} // namespace

namespace {

// E6 15 (read) and EE 15 (write): an expanded slot of the DCS210/240, slot number in the
// low three bits of byte 2 and byte 3, the loco's address in bytes 5 and 6, speed in 8,
// direction and F0-F4 in 10.
bool expanded_slot(bytes m, full_description& d) {
    const int slot = (m[2] & 7) * 128 + m[3];
    d.add(fkey::slot, slot);
    begin_text(d);
    const bool write = m[0] == 0xEE;
    // SGLocoNet's reset of slot 251's counters: the write's slot byte carries 0x18 beside
    // the bank.
    if (write && m[2] == 0x19 && m[3] == 0x7B) {
        d.text += "reset the counters of expanded slot 251 (command station status)";
        return true;
    }
    append(d.text, "%s expanded slot %d", write ? "write" : "read", slot);
    if (slot >= 248 && slot <= 252) {
        d.text += " (command station status)";
        if (!write) describe_exp_status_slot(m, slot, d);
        return true;
    }
    // Bank 0's slots 121-127 are the station's system slots, 127 its option switches
    // (SGLocoNet); no loco lives there.
    if (slot >= 0x79 && slot <= 0x7F) {
        d.text += slot == 0x7F ? " (command station option switches)" : " (system slot)";
        return true;
    }
    const int address = loco_address(m[5], m[6]);
    const char* direction = (m[10] & 0x20) ? "reverse" : "forward";
    d.add(fkey::address, address);
    d.add(fkey::speed, m[8]);
    d.add(fkey::direction, direction);
    append(d.text, ": loco %d speed %d %s", address, m[8], direction);
    if (m[8] == 1) d.text += " (emergency stop)";
    return true;
}

} // namespace

namespace {

// Any other ALM: <ALM> <ATASK> <BLKL> <BLKH> <LOGIC> <ARG1L> <ARG1H> .. <ARG4H>, ATASK 0
// interrogate, 2 read, 3 write; a block holds four 14-bit arguments (JMRI's ALM
// implementation and its interpreter's generic ALM text). A read's answer carries the block.
bool alm_generic(bytes m, full_description& d) {
    const bool write = m[0] == 0xEE;
    const int alm = m[2], block = m[4] + m[5] * 128;
    const auto arg = [&](std::size_t i) { return m[7 + 2 * i] + m[8 + 2 * i] * 128; };
    if (m[3] == 0 && write && all_zero(m, 4, 15)) {
        d.add(fkey::operation, "interrogate");
        begin_text(d);
        append(d.text, "ALM %d: interrogate", alm);
        return true;
    }
    if (m[3] == 2 && write) {
        d.add(fkey::operation, "read");
        begin_text(d);
        append(d.text, "ALM %d: read block %d", alm, block);
        return true;
    }
    if ((m[3] == 2 && !write) || (m[3] == 3 && write)) {
        d.add(fkey::operation, write ? "write" : "report");
        begin_text(d);
        append(d.text, "ALM %d: %s block %d: arguments %d, %d, %d, %d", alm,
               write ? "write" : "report of", block, arg(0), arg(1), arg(2), arg(3));
        return true;
    }
    return false;
}

} // namespace

// E6 (read, the answers) and EE (write, the requests) with count 0x10: the ALM tables the
// command stations keep, aliases (table 0) and routes (1 the command station's, 2 a
// device's), and any other ALM's blocks; with count 0x15 the expanded slots.
bool describe_alm(bytes m, full_description& d) {
    if (m[1] == 0x15) return expanded_slot(m, d);
    if (m[1] != 0x10) return false;
    if (m[2] == 0) return alm_aliases(m, d);
    if (m[2] == 1 || m[2] == 2) return alm_routes(m, d);
    return alm_generic(m, d);
}

} // namespace ferrovane::msg::fd
