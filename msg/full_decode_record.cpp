// The 22 opcodes of the monitor text under full decoding: format_msg's text stays as it is,
// the fields come from the bytes, and where the text leaves a meaning out a second line
// says it. Sources: the LocoNet Personal Use Edition 1.0 for the layouts and the answer
// codes it lists; JMRI's LocoNet message interpreter (read for facts) for the answer codes,
// slots and interrogate forms that came later.
#include "msg/full_decode_detail.hpp"
#include "msg/sv2.hpp"

#include <algorithm>

namespace ferrovane::msg::fd {
namespace {

// What a long acknowledgement's code means for the opcode it answers (LOPC, bit 7 clear).
// `ack1` -1 matches any code; the first matching row wins.
struct ack_meaning {
    u8 lopc;
    int ack1;
    const char* state;
    const char* text;
};
constexpr ack_meaning ack_meanings[] = {
    {0x3F, -1, "rejected", "no free slot for the loco"},
    {0x39, -1, "rejected", "invalid consist: the slots were not linked"},
    {0x3D, 0x00, "rejected", "command station FIFO full: switch command rejected"},
    {0x3D, 0x7F, "accepted", "switch command accepted"},
    {0x3D, -1, "unknown", "unknown answer to a switch request with acknowledge"},
    {0x30, -1, "failed", "switch request failed"},
    {0x6F, 0x00, "rejected", "slot write rejected"},
    {0x6F, 0x01, "accepted", "slot write accepted"},
    {0x6F, 0x23, "accepted", "programming accepted (DCS51 answer)"},
    {0x6F, 0x2B, "accepted", "programming accepted (DCS51 answer)"},
    {0x6F, 0x6B, "accepted", "programming accepted (DCS51 answer)"},
    {0x6F, 0x40, "accepted", "slot write accepted blind: no reply will follow"},
    {0x6F, 0x7F, "not implemented", "function not implemented: no reply will follow"},
    {0x6F, -1, "unknown", "unknown answer to a slot write"},
    {0x3A, 0x00, "rejected", "slot move rejected"},
    {0x3A, 0x7F, "accepted", "slot move accepted"},
    {0x3A, -1, "unknown", "unknown answer to a slot move"},
    {0x6D, 0x00, "rejected", "immediate packet rejected: the buffer is full"},
    {0x6D, 0x7F, "accepted", "immediate packet accepted"},
    {0x6D, 0x01, "accepted", "Uhlenbrock programming request accepted"},
    {0x6D, 0x02, "rejected", "LNCV is read-only"},
    {0x6D, 0x03, "rejected", "LNCV value out of range"},
    {0x6D, -1, "unknown", "unknown answer to an immediate packet"},
    {0x66, 0x00, "rejected", "opcode E6 does not support the requested slot"},
    // The answers to EE (ALM writes, expanded slot writes), to the expanded request (BE) and
    // slot command (D4), to a request for a slot a station lacks, and to an unlink: JMRI's
    // ALM implementation and route manager, and SGLocoNet's message table (facts only). JMRI's
    // interpreter reads 6E as a limited master's answer to an immediate packet; the Personal
    // Edition gives a limited master 7E, above.
    {0x6E, 0x7F, "accepted", "write (EE) accepted"},
    {0x6E, 0x00, "rejected", "write (EE) rejected; a device with its routes disabled answers so"},
    {0x6E, -1, "unknown", "unknown answer to a write (EE)"},
    {0x3E, 0x00, "rejected", "no free expanded slot for the loco"},
    {0x54, 0x00, "rejected", "expanded slot command (D4) rejected"},
    {0x3B, 0x00, "rejected", "the command station has no such slot"},
    {0x38, 0x00, "rejected", "invalid unlink"},
};

void describe_long_ack(const vrk_loconet_msg& m, full_description& d) {
    const u8 lopc = m.u.long_ack.lopc, ack1 = m.u.long_ack.ack1;
    d.add(fkey::lopc, lopc);
    d.add(fkey::ack1, ack1);
    if (lopc == 0x3C) { // switch state: bit 5 of the code
        const char* state = (ack1 & 0x20) ? "closed" : "thrown";
        d.add(fkey::state, state);
        new_line(d);
        append(d.text, "switch is %s", state);
        return;
    }
    if (lopc == 0x7E) { // the Personal Edition's answer of a limited master: its address
        d.add(fkey::value, ack1);
        d.add(fkey::state, "accepted");
        new_line(d);
        append(d.text, "immediate packet taken by a limited master, address %d", ack1);
        return;
    }
    if (lopc == 0x50 || lopc == 0x00) { // option switch access of a device or station
        new_line(d);
        if (ack1 == 0x7F) {
            d.add(fkey::state, "accepted");
            d.text += "option switch operation accepted";
            return;
        }
        const int value = (ack1 & 0x20) ? 1 : 0;
        d.add(fkey::value, value);
        d.add(fkey::state, value ? "closed" : "thrown");
        append(d.text, "option switch report: value %d (%s)", value, value ? "closed" : "thrown");
        return;
    }
    // An SV device's refusal of a peer transfer, in the SV format's own words.
    if (lopc == (OPC_PEER_XFER & 0x7F))
        if (const char* why = sv2::long_ack_text(ack1)) {
            d.add(fkey::state, "rejected");
            new_line(d);
            append(d.text, "SV device: %s", why);
            return;
        }
    for (const auto& a : ack_meanings)
        if (a.lopc == lopc && (a.ack1 < 0 || a.ack1 == ack1)) {
            d.add(fkey::state, a.state);
            new_line(d);
            d.text += a.text;
            if (a.ack1 < 0 && std::string_view(a.state) == "unknown") append(d.text, " (%d)", ack1);
            return;
        }
}

// The text of the special slots a slot request or read can name.
const char* special_slot(int slot) {
    switch (slot) {
    case SLOT_FAST_CLOCK:
        return "fast clock";
    case SLOT_PROGRAMMER:
        return "programming track";
    case 0x7E:
        return "extended command station option switches";
    case 0x7F:
        return "command station option switches";
    default:
        return nullptr;
    }
}

void describe_fast_clock(const vrk_loconet_msg& m, full_description& d) {
    const auto& c = m.u.fast_clock;
    // Minutes and hours count up towards 0x80 (0x43 or 0x7F is minute 0, 0x68 hour 0); read
    // modulo, as stations differ in where they start.
    const int minutes = (60 - ((255 - c.mins_60) & 0x7F) % 60) % 60;
    const int hours = (24 - ((256 - c.hrs_24) & 0x7F) % 24) % 24;
    const int id = (m.raw[12] << 7) | m.raw[11];
    d.add(fkey::slot, SLOT_FAST_CLOCK);
    d.add(fkey::rate, c.clk_rate);
    d.add(fkey::hours, hours);
    d.add(fkey::minutes, minutes);
    d.add(fkey::days, c.days);
    d.add(fkey::state, c.clk_rate ? "running" : "frozen");
    new_line(d);
    append(d.text, "fast clock (slot 123) %02d:%02d day %d, %s at rate %d:1%s, last set by id %d",
           hours, minutes, c.days, c.clk_rate ? "running" : "frozen", c.clk_rate,
           (c.clk_cntrl & 0x20) ? "" : ", synchronized", id);
}

// Programmer modes by the PCMD bits that choose them (byte 0x20, TY1 0x10, TY0 0x08, ops
// 0x04), as the Personal Edition's type table lists them. The table has no mode with all
// four clear: see describe_no_mode.
struct prog_mode {
    u8 bits;
    const char* text;
    bool ops;
};
constexpr prog_mode prog_modes[] = {
    {0x20, "paged mode byte", false},
    {0x28, "direct mode byte", false},
    {0x08, "direct mode bit", false},
    {0x10, "physical register", false},
    {0x30, "physical register", false},
    {0x18, "reserved mode", false},
    {0x38, "reserved mode", false},
    {0x24, "byte, no feedback,", true},
    {0x2C, "byte", true},
    {0x04, "bit, no feedback,", true},
    {0x0C, "bit", true},
};

const char* prog_outcome(u8 pstat) {
    if (pstat == 0) return "succeeded";
    if (pstat & 0x08) return "failed: aborted by the user";
    if (pstat & 0x04) return "failed: no read-compare acknowledge from the decoder";
    if (pstat & 0x02) return "failed: no write acknowledge from the decoder";
    if (pstat & 0x01) return "failed: no decoder on the programming track";
    if ((pstat & 0xF0) == 0x10) return "succeeded, read by transponding (RX4/BDL16x)";
    return nullptr;
}

// ", succeeded (PCMD 20h, PSTAT 00h)": a reply's outcome, and for both directions the bytes.
void append_outcome(const vrk_loconet_msg& m, full_description& d) {
    const auto& p = m.u.prog;
    if (m.opc == OPC_SL_RD_DATA) {
        if (const char* outcome = prog_outcome(p.pstat)) {
            append(d.text, ", %s", outcome);
            d.add(fkey::state, p.pstat == 0 || (p.pstat & 0xF0) == 0x10 ? "succeeded" : "failed");
        } else {
            append(d.text, ", unknown status %d", p.pstat);
        }
    }
    append(d.text, " (PCMD %02Xh, PSTAT %02Xh)", p.pcmd, p.pstat);
}

// PCMD with no mode bit: by the Personal Edition, 00h written aborts the service mode task
// in hand. An IB-COM or Intellibox answers its own programming (ED 1F) with an E7 of PCMD
// 00h, the task's operation byte in LOPSA and the value in DATA7, no CV (JMRI's Uhlenbrock
// traces).
void describe_no_mode(const vrk_loconet_msg& m, full_description& d) {
    const auto& p = m.u.prog;
    d.add(fkey::slot, SLOT_PROGRAMMER);
    d.add(fkey::pcmd, p.pcmd);
    d.add(fkey::pstat, p.pstat);
    new_line(d);
    const bool reply = m.opc == OPC_SL_RD_DATA;
    const intellibox_task* task = m.raw[5] == 0 ? find_intellibox_task(m.raw[6]) : nullptr;
    if (reply && task != nullptr) {
        d.add(fkey::operation, task->write ? "write" : "read");
        d.add(fkey::value, p.cv_data);
        append(d.text, "Uhlenbrock IB-COM / Intellibox (slot 124): answer to a %s: value %d",
               task->what, p.cv_data);
    } else if (!reply && (p.pcmd & 0x40) == 0) {
        d.add(fkey::operation, "abort");
        d.text += "programming track (slot 124): abort the service mode task in hand";
    } else {
        d.add(fkey::cv, p.cv);
        d.add(fkey::value, p.cv_data);
        append(d.text, "programming track (slot 124): %s with no programming mode: cv %d value %d",
               reply ? "answer" : "write", p.cv, p.cv_data);
    }
    append_outcome(m, d);
}

void describe_programmer(const vrk_loconet_msg& m, full_description& d) {
    const auto& p = m.u.prog;
    if ((p.pcmd & 0x3C) == 0) {
        describe_no_mode(m, d);
        return;
    }
    const bool write = (p.pcmd & 0x40) != 0;
    const prog_mode* mode = nullptr;
    for (const auto& row : prog_modes)
        if (row.bits == (p.pcmd & 0x3C)) mode = &row;
    d.add(fkey::slot, SLOT_PROGRAMMER);
    d.add(fkey::operation, write ? "write" : "read");
    d.add(fkey::cv, p.cv);
    d.add(fkey::value, p.cv_data);
    d.add(fkey::pcmd, p.pcmd);
    d.add(fkey::pstat, p.pstat);
    new_line(d);
    append(d.text, "%s (slot 124): %s %s",
           mode && mode->ops ? "programming on the main" : "programming track",
           mode ? mode->text : "unknown mode", write ? "write" : "read");
    if (mode && mode->ops) {
        // A high byte of 0x7D, 0 or 0x7F holds a short address in the low byte alone.
        const int loco = loco_address(m.raw[6], m.raw[5]);
        d.add(fkey::address, loco);
        append(d.text, " of loco %d", loco);
    }
    append(d.text, ": cv %d value %d", p.cv, p.cv_data);
    append_outcome(m, d);
}

// Slots 127 and 126: option switches 1-64 and 65-128, seven to a byte (the eighth of each
// group is always thrown); the TRK byte (7) sits among them and carries none.
void describe_option_switches(const vrk_loconet_msg& m, int slot, full_description& d) {
    static constexpr int data_bytes[] = {3, 4, 5, 6, 8, 9, 10, 11};
    const int first = slot == 0x7E ? 65 : 1;
    d.add(fkey::slot, slot);
    new_line(d);
    append(d.text, "%s %s: closed", m.opc == OPC_WR_SL_DATA ? "write" : "read", special_slot(slot));
    int closed = 0;
    for (int group = 0; group < 8; ++group)
        for (int bit = 0; bit < 7; ++bit)
            if (m.raw[data_bytes[group]] & (1 << bit)) {
                append(d.text, "%s %d", closed++ ? "," : "", first + group * 8 + bit);
            }
    d.text += closed ? "; the others thrown" : " none, all thrown";
}

// The line for a loco address whose high byte marks it short (0x7D, 0x7F), where the monitor
// text shows both bytes as one number.
void describe_short_address(int shown, int address, full_description& d) {
    if (shown == address) return;
    new_line(d);
    append(d.text, "loco %d (short address)", address);
}

void describe_slot_data(const vrk_loconet_msg& m, full_description& d) {
    const auto& s = m.u.sl_data;
    const int address = loco_address(m.raw[4], m.raw[9]);
    d.add(fkey::slot, s.slot);
    d.add(fkey::address, address);
    describe_short_address(s.adr, address, d);
    d.add(fkey::speed, s.spd);
    d.add(fkey::direction, s.dir ? "reverse" : "forward");
    if (s.spd == 1) {
        d.add(fkey::state, "emergency stop");
        new_line(d);
        d.text += "speed 1: emergency stop";
    }
}

void describe_input_rep(const vrk_loconet_msg& m, full_description& d) {
    const auto& in = m.u.input_rep;
    // The input bit (I, bit 5) tells the two inputs of an address apart: layout programs
    // number them from 1 as address * 2 + I + 1; the text keeps the address.
    const bool sw_input = (m.raw[2] & 0x20) != 0;
    const int sensor = in.sw * 2 + (sw_input ? 1 : 0) + 1;
    const char* state = in.hi ? "hi" : "lo";
    d.add(fkey::sensor, sensor);
    d.add(fkey::input, sw_input ? "switch" : "aux");
    d.add(fkey::state, state);
    // Which boards could have sent it: a BDL16x has 16 inputs, a DS54, DS64 or SE8c 8.
    static constexpr const char* ds54[] = {"AuxA", "SwiA", "AuxB", "SwiB",
                                           "AuxC", "SwiC", "AuxD", "SwiD"};
    static constexpr const char* ds64[] = {"A1", "S1", "A2", "S2", "A3", "S3", "A4", "S4"};
    const int i8 = (sensor - 1) % 8;
    new_line(d);
    append(d.text, "sensor %d (%s input) is %s; BDL16x board %d input %d, DS54/DS64", sensor,
           sw_input ? "switch" : "aux", state, (sensor - 1) / 16 + 1, (sensor - 1) % 16 + 1);
    if (sensor < 289)
        append(d.text, "/SE8c board %d input %s/%s/DS%02d", (sensor - 1) / 8 + 1, ds54[i8],
               ds64[i8], i8 + 1);
    else
        append(d.text, " board %d input %s/%s", (sensor - 1) / 8 + 1, ds54[i8], ds64[i8]);
}

void describe_sw_rep(const vrk_loconet_msg& m, full_description& d) {
    const auto& r = m.u.sw_rep;
    d.add(fkey::switch_, r.sw);
    if (r.turnout) return; // an output report: the text says both outputs already
    const bool sw_input = (m.raw[2] & 0x20) != 0;
    const bool hi = (m.raw[2] & 0x10) != 0;
    d.add(fkey::input, sw_input ? "switch" : "aux");
    d.add(fkey::state, hi ? "hi" : "lo");
    new_line(d);
    append(d.text, "turnout %d %s input is %s: %s", r.sw, sw_input ? "switch" : "aux",
           hi ? "hi" : "lo", hi ? "closed (input off)" : "thrown (input on)");
}

// B0 78..7B with a second byte of x0F or x07: the interrogate broadcasts that make
// stationary decoders (0F) or every device (07) report, one group of 8 addresses in 64 at a
// time, chosen by bits a, c and b.
bool describe_interrogate(const vrk_loconet_msg& m, full_description& d) {
    const u8 sw1 = m.raw[1], sw2 = m.raw[2];
    const bool turnouts = (sw2 & 0xCF) == 0x0F, all = (sw2 & 0xCF) == 0x07;
    if ((sw1 & 0xFC) != 0x78 || !(turnouts || all)) return false;
    const int a = (sw2 >> 5) & 1, c = (sw1 >> 1) & 1, b = sw1 & 1;
    const int mid = (a << 2) | (c << 1) | b;
    d.add(fkey::operation, "interrogate");
    d.add(fkey::group, mid);
    new_line(d);
    append(d.text,
           "interrogate %s (bits a/c/b %d/%d/%d, group %d): addresses %d-%d, %d-%d, ... %d-%d",
           turnouts ? "stationary decoders' turnouts" : "devices' sensors and turnouts", a, c, b,
           mid, mid * 8 + 1, mid * 8 + 8, 64 + mid * 8 + 1, 64 + mid * 8 + 8, 31 * 64 + mid * 8 + 1,
           31 * 64 + mid * 8 + 8);
    return true;
}

void describe_move(const vrk_loconet_msg& m, full_description& d) {
    const int src = m.u.slot_move.slot, dst = m.u.slot_move.dst_slot;
    d.add(fkey::slot, src);
    d.add(fkey::dst_slot, dst);
    if (m.opc != OPC_MOVE_SLOTS || (src >= 0x79 && src <= 0x7F) || (dst >= 0x79 && dst <= 0x7F))
        return;
    if (src == 0) {
        new_line(d);
        d.text += "dispatch get: the most recently dispatched slot";
    } else if (src == dst) {
        new_line(d);
        append(d.text, "null move: set slot %d in use", src);
    } else if (dst == 0) {
        new_line(d);
        append(d.text, "dispatch put: mark slot %d dispatched", src);
    }
}

} // namespace

void describe_record(const vrk_loconet_msg& m, full_description& d) {
    const auto& u = m.u;
    switch (m.opc) {
    case OPC_BUSY:
        d.text += ";master busy";
        break;
    case OPC_GPOFF:
        d.text += ";global power off";
        break;
    case OPC_GPON:
        d.text += ";global power on";
        break;
    case OPC_IDLE:
        d.text += ";emergency stop of all locos (idle)";
        break;
    case OPC_LOCO_SPD:
        d.add(fkey::slot, u.loco_spd.slot);
        d.add(fkey::speed, u.loco_spd.spd);
        if (u.loco_spd.spd == 1) {
            d.add(fkey::state, "emergency stop");
            new_line(d);
            d.text += "speed 1: emergency stop";
        }
        break;
    case OPC_LOCO_DIRF:
    case OPC_CONSIST_FUNC:
        // DIRF bit 5 set is reverse on the bus (the published table has it the other way).
        d.add(fkey::slot, u.loco_dirf.slot);
        d.add(fkey::direction, u.loco_dirf.dir ? "reverse" : "forward");
        break;
    case OPC_LOCO_SND:
    case OPC_SLOT_STAT1:
        d.add(fkey::slot, m.raw[1]);
        break;
    case OPC_RQ_SL_DATA: {
        // The low three bits of the second byte extend the slot number past 127; bit 6 asks
        // for the expanded (E6) answer, as JMRI and SGLocoNet read it. Slots 248-252 are the
        // station's status (query) slots.
        const int slot = m.raw[1] | ((m.raw[2] & 7) << 7);
        d.add(fkey::slot, slot);
        if (const char* special = special_slot(slot)) {
            new_line(d);
            append(d.text, "request %s", special);
        } else if (slot >= 248 && slot <= 252) {
            new_line(d);
            append(d.text, "request expanded slot %d (command station status)", slot);
        } else if (slot > 127 || (m.raw[2] & 0x40) != 0) {
            new_line(d);
            append(d.text, "request expanded slot %d", slot);
        }
        break;
    }
    case OPC_SW_REQ:
        if (describe_interrogate(m, d)) break;
        [[fallthrough]];
    case OPC_SW_ACK:
        d.add(fkey::switch_, u.sw_req.sw);
        d.add(fkey::direction, u.sw_req.sw_closed ? "closed" : "thrown");
        d.add(fkey::output, u.sw_req.sw_on ? "on" : "off");
        break;
    case OPC_SW_STATE:
        d.add(fkey::switch_, u.sw_state.sw);
        break;
    case OPC_SW_REP:
        describe_sw_rep(m, d);
        break;
    case OPC_INPUT_REP:
        describe_input_rep(m, d);
        break;
    case OPC_LONG_ACK:
        describe_long_ack(m, d);
        break;
    case OPC_UNLINK_SLOTS:
    case OPC_LINK_SLOTS:
    case OPC_MOVE_SLOTS:
        describe_move(m, d);
        break;
    case OPC_LOCO_ADR: {
        // The whole address, both bytes (0x7D, 0 or 0x7F above a short one).
        const int address = loco_address(m.raw[2], m.raw[1]);
        d.add(fkey::address, address);
        new_line(d);
        const bool short_form = m.raw[1] == 0 || m.raw[1] == 0x7D || m.raw[1] == 0x7F;
        append(d.text, "request a slot for loco %d (%s address)", address,
               short_form ? "short" : "long");
        break;
    }
    case OPC_SL_RD_DATA:
    case OPC_WR_SL_DATA:
        if (m.slot_kind == SLOT_FAST_CLOCK)
            describe_fast_clock(m, d);
        else if (m.slot_kind == SLOT_PROGRAMMER)
            describe_programmer(m, d);
        else if (m.raw[2] == 0x7E || m.raw[2] == 0x7F)
            describe_option_switches(m, m.raw[2], d);
        else if (m.raw[2] >= 0x79 && m.raw[2] <= 0x7D)
            d.add(fkey::slot, m.raw[2]); // system slots no source describes
        else
            describe_slot_data(m, d);
        break;
    default:
        break;
    }
}

} // namespace ferrovane::msg::fd
