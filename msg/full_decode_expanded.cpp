// The expanded slot protocol of the DCS210/DCS240 class of command stations (slots up to
// 1023, throttle IDs in every message): D5 speed and functions, D4 moves, links and status,
// and the status slots 248-252 an E6 15 read answers with. Digitrax publishes none of it;
// the layouts are the ones JMRI's LocoNet interpreter and throttle read and send
// (LocoNetMessageInterpret, LocoNetThrottle, LnConstants) and SGLocoNet reads (facts only).
// Device numbers of the status slots are IPL device types (see ipl_device).
#include "msg/full_decode_detail.hpp"

namespace ferrovane::msg::fd {
namespace {

// The slot number of D4 and D5: its two high bits in the low bits of the first data byte.
int slot_of(u8 high, u8 low) {
    return (high & 0x03) * 128 + (low & 0x7F);
}

// Bits 5-4 of a slot status byte, as the published slot status reads them.
const char* activity(u8 stat) {
    static constexpr const char* words[] = {"free", "common", "idle", "in use"};
    return words[(stat >> 4) & 3];
}

// "1.2" from a version byte: major in bits 6-3, minor in bits 2-0.
void append_version(std::string& s, u8 v) {
    append(s, "%d.%d", (v & 0x78) >> 3, v & 0x07);
}

// Tenths of a unit (volts, amperes) as "12.4".
void append_tenths(std::string& s, int tenths) {
    append(s, "%d.%d", tenths / 10, tenths % 10);
}

int pair14(u8 low, u8 high) {
    return (low & 0x7F) + (high & 0x7F) * 128;
}

void add_device(full_description& d, u8 type, int serial) {
    const char* name = ipl_device(0, type);
    if (name != nullptr) d.add(fkey::device, name);
    d.add(fkey::serial, serial);
    if (name != nullptr)
        append(d.text, "Digitrax %s", name);
    else
        append(d.text, "device type %d", type);
    append(d.text, " serial %d", serial);
}

} // namespace

// D5: the first data byte's high bits choose the form. Bits 6-4 all clear: speed, with the
// direction in bit 3, set for reverse as JMRI's throttle sends it and both JMRI and SGLocoNet
// read it (the slot's DIRF bit 5 likewise, set for reverse, where the Personal Edition's bit
// list says "1=loco direction FORWARD"); else bits 6-3 name a function group whose states are
// the fourth byte's bits, lowest function first (F0-F6: F0 in bit 4, F1-F4 in bits 0-3, F5
// and F6 in bits 5 and 6; F21-F28 take F28 from the group code). The third byte is the low
// half of the sending throttle's ID.
bool describe_exp_send_func(bytes m, full_description& d) {
    const int slot = slot_of(m[1], m[2]);
    d.add(fkey::slot, slot);
    begin_text(d);
    if ((m[1] & 0x70) == 0) {
        const char* direction = (m[1] & 0x08) ? "reverse" : "forward";
        d.add(fkey::speed, m[4]);
        d.add(fkey::direction, direction);
        append(d.text, "expanded slot %d: speed %d %s", slot, m[4], direction);
        if (m[4] == 1) d.text += " (emergency stop)";
        append(d.text, ", throttle id %02Xh", m[3]);
        return true;
    }
    const unsigned f = m[4];
    switch (m[1] & 0x78) {
    case 0x10: {
        // F0 is bit 4; F1-F4 bits 0-3; F5, F6 bits 5, 6.
        const unsigned ordered = ((f >> 4) & 1U) | ((f & 0x0FU) << 1) | (f & 0x60U);
        append(d.text, "expanded slot %d: func f0-f6(", slot);
        append_bits(d.text, ordered, 0, 7);
        break;
    }
    case 0x18:
        append(d.text, "expanded slot %d: func f7-f13(", slot);
        append_bits(d.text, f, 0, 7);
        break;
    case 0x20:
        append(d.text, "expanded slot %d: func f14-f20(", slot);
        append_bits(d.text, f, 0, 7);
        break;
    case 0x28:
    case 0x30:
        append(d.text, "expanded slot %d: func f21-f28(", slot);
        append_bits(d.text, f, 0, 7);
        d.text += (m[1] & 0x78) == 0x30 ? '1' : '0';
        break;
    default:
        return false;
    }
    append(d.text, "), throttle id %02Xh", m[3]);
    return true;
}

// D4 other than the Intellibox's: source slot in bytes 1-2, destination in bytes 3-4 (two
// high bits each in the low bits of the first). Bits 6-4 of byte 3 pick the operation:
// 110 sets the source slot's status to byte 4, 101 unlinks the slot from its consist, 100
// links the two; else a move, with the published move's special cases. The system slots
// 121-127 (0x79-0x7F) are left to their bytes, as JMRI leaves them.
bool describe_exp_move(bytes m, full_description& d) {
    const int src = slot_of(m[1], m[2]);
    const int dst = slot_of(m[3], m[4]);
    if ((src >= 0x79 && src <= 0x7F) || (dst >= 0x79 && dst <= 0x7F)) return false;
    d.add(fkey::slot, src);
    begin_text(d);
    switch (m[3] & 0x70) {
    case 0x60:
        d.add(fkey::state, activity(m[4]));
        d.add(fkey::value, m[4]);
        append(d.text, "expanded slot %d: set status %02Xh (%s)", src, m[4], activity(m[4]));
        return true;
    case 0x50:
        append(d.text, "expanded slot %d: unlink from its consist", src);
        return true;
    case 0x40:
        d.add(fkey::dst_slot, dst);
        append(d.text, "expanded slots: link slot %d to slot %d", src, dst);
        return true;
    default:
        break;
    }
    d.add(fkey::dst_slot, dst);
    // Every number the fields carry stays in the text, the special cases' too.
    append(d.text, "expanded slots: move slot %d to slot %d", src, dst);
    if (src == 0)
        d.text += ": dispatch get, the most recently dispatched slot";
    else if (src == dst)
        d.text += ": null move, set the slot in use";
    else if (dst == 0)
        d.text += ": dispatch put, mark the slot dispatched";
    return true;
}

// The status slots (query slots), after "read expanded slot N (command station status)".
// 248: the station's type (byte 14), software and hardware versions (16, 17), and two bytes
// of flags (4, 5) whose bits no source names; 249: track and input voltage (bytes 4, 5, in
// fifths of a volt), current and its limit (6, 7, tenths of an ampere), the railsync voltage
// loaded and unloaded (12, 10); 250: slots in use, idle and free, consists and consist
// members (14-bit counts at 4, 6, 8, 10, 12); 251: LocoNet messages and errors (4, 6); 252:
// track faults (4). 249-252 carry the type in byte 16; all a 11-bit serial number in bytes
// 18-19. JMRI's interpreter for 248-251, SGLocoNet's query slots for 250's consists and 252;
// the other counters of 251 and 252 are guesses there and left out here.
bool describe_exp_status_slot(bytes m, int slot, full_description& d) {
    if (m.size() < 21 || slot < 248 || slot > 252) return false;
    const int serial = (m[19] & 0x0F) * 128 + m[18];
    d.text += ": ";
    if (slot == 248) {
        add_device(d, m[14], serial);
        d.text += " software ";
        append_version(d.text, m[16]);
        d.text += " hardware ";
        append_version(d.text, m[17]);
        append(d.text, ", flags %02Xh %02Xh", m[4], m[5]);
        return true;
    }
    add_device(d, m[16], serial);
    switch (slot) {
    case 249:
        d.text += ": track ";
        append_tenths(d.text, m[4] * 2);
        d.text += " V, input ";
        append_tenths(d.text, m[5] * 2);
        d.text += " V, current ";
        append_tenths(d.text, m[6]);
        d.text += " A of ";
        append_tenths(d.text, m[7]);
        d.text += " A, railsync ";
        append_tenths(d.text, m[12] * 2);
        d.text += " V loaded, ";
        append_tenths(d.text, m[10] * 2);
        d.text += " V unloaded";
        break;
    case 250:
        append(d.text, ": slots %d in use, %d idle, %d free; %d consists, %d consist members",
               pair14(m[4], m[5]), pair14(m[6], m[7]), pair14(m[8], m[9]), pair14(m[10], m[11]),
               pair14(m[12], m[13]));
        break;
    case 251:
        append(d.text, ": LocoNet %d messages, %d errors", pair14(m[4], m[5]), pair14(m[6], m[7]));
        break;
    default:
        append(d.text, ": %d track faults", pair14(m[4], m[5]));
        break;
    }
    return true;
}

} // namespace ferrovane::msg::fd
