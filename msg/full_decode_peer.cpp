// OPC_PEER_XFER (E5) by its count byte, and the LNCV transfers it shares with OPC_IMM_PACKET.
// Layouts: the Personal Use Edition 1.0 (peer transfer, throttle messages), the SV
// programming formats 1 and 2 as the LocoIO and SV2 device documents give them, Uhlenbrock's
// LNCV documents, and for the duplex radio, IPL, firmware download, transponding find and
// throttle semaphore messages (undocumented by their maker) JMRI's LocoNet message
// interpreter, read for facts.
#include "msg/full_decode_detail.hpp"
#include "msg/lncv.hpp"
#include "msg/sv2.hpp"

#include <optional>

namespace ferrovane::msg::fd {
namespace {

// D1..D8 of a 16-byte transfer, each with its eighth bit from PXCT1 (D1-D4) or PXCT2.
std::array<u8, 8> peer_data(bytes m) {
    const auto lo = with_high_bits<4>(m.subspan(6, 4), m[5]);
    const auto hi = with_high_bits<4>(m.subspan(11, 4), m[10]);
    return {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
}

// "1.2.3" for the LocoIO's version 123, "4.5" for 45.
void append_dotted(std::string& s, int v) {
    if (v < 10)
        append(s, "%d", v);
    else if (v < 100)
        append(s, "%d.%d", v / 10, v % 10);
    else if (v < 1000)
        append(s, "%d.%d.%d", v / 100, (v / 10) % 10, v % 10);
    else
        append(s, "%d", v);
}

// ---- firmware download, throttle semaphore and text (source 7F) ----------------------------

bool describe_download(bytes m, full_description& d) {
    if (m[2] != 0x7F || m[3] != 0x7F || m[4] != 0x7F || (m[5] & 0x70) != 0x40) return false;
    const auto v = peer_data(m);
    begin_text(d);
    d.text += "firmware download: ";
    switch (m[10] & 0x70) {
    case 0x00:
        d.add(fkey::manufacturer, m[6]);
        d.add(fkey::product, m[7]);
        d.add(fkey::firmware, m[9]);
        d.add(fkey::operation, "setup");
        append(d.text,
               "setup manufacturer %d, device 0x%02X, hardware version %d, software version "
               "%d, options %d",
               m[6], m[7], m[8], m[9], m[11]);
        return true;
    case 0x10:
        d.add(fkey::operation, "address");
        append(d.text, "set address 0x%02X%02X%02X", v[0], v[1], v[2]);
        return true;
    case 0x20:
    case 0x30:
        d.add(fkey::operation, (m[10] & 0x70) == 0x20 ? "data" : "verify");
        d.text += (m[10] & 0x70) == 0x20 ? "send data " : "verify ";
        append_hex(d.text, v);
        return true;
    case 0x40:
        d.add(fkey::operation, "end");
        d.text += "end";
        return true;
    default:
        return false;
    }
}

bool describe_semaphore(bytes m, full_description& d) {
    if (m[2] != 0x7F || m[3] != 0 || m[4] != 0 || (m[5] & 3) != 0 || (m[10] & 0x70) != 0x70)
        return false;
    const auto v = peer_data(m);
    const int loco = v[0] * 128 + v[1];
    const auto lit = [&](u8 bit) { return (v[2] & bit) ? "lit" : "unlit"; };
    d.add(fkey::address, loco);
    begin_text(d);
    append(d.text,
           "throttle semaphore for loco %d: body %s, vertical arm %s, diagonal arm %s, "
           "horizontal arm %s, lit arms %s",
           loco, lit(0x10), lit(0x08), lit(0x04), lit(0x02), (v[2] & 0x01) ? "blinking" : "steady");
    return true;
}

bool describe_throttle_text(bytes m, full_description& d) {
    if (m[2] != 0x7F || (m[5] & 0x70) != 0) return false;
    const auto v = peer_data(m);
    begin_text(d);
    d.text += "throttle text message to ";
    if (m[3] == 0 && m[4] == 0) {
        d.text += "all throttles";
    } else {
        const int throttle = loco_address(m[3], m[4]);
        d.add(fkey::dst, throttle);
        append(d.text, "throttle %d", throttle);
    }
    d.text += ": \"";
    for (const u8 c : v)
        d.text += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '.';
    d.text += '"';
    return true;
}

// ---- SV programming, format 1 (LocoIO) and format 2 -----------------------------------------

// The LocoBuffer's own form of a format 1 request: E5 10 50 DST 01 PXCT1 D1..D4 PXCT2 D5..D8
// with PXCT2 in the 1x range.
bool describe_sv1_locobuffer(bytes m, full_description& d) {
    if (m[4] != 1 || (m[5] & 0x70) != 0 || (m[10] & 0x70) != 0x10 || m[2] != 0x50) return false;
    const auto v = peer_data(m);
    const bool query = v[0] == 2;
    d.add(fkey::src, m[2]);
    d.add(fkey::dst, m[3]);
    d.add(fkey::sv, v[1]);
    d.add(fkey::operation, query ? "read" : "write");
    begin_text(d);
    d.text += "LocoIO SV: LocoBuffer (0x50) to ";
    if (m[3] == 0)
        d.text += "all LocoIOs (0x00)";
    else
        append(d.text, "LocoIO 0x%02X", m[3]);
    if (v[4]) append(d.text, "/%d", v[4]);
    append(d.text, " %s sv %d", query ? "read" : "write", v[1]);
    if (!query) {
        d.add(fkey::value, v[3]);
        append(d.text, " value %d", v[3]);
    }
    if (v[2]) {
        d.add(fkey::firmware, v[2]);
        append(d.text, ", firmware %d (", v[2]);
        append_dotted(d.text, v[2]);
        d.text += ')';
    }
    return true;
}

// Format 1 as LocoIO boards and their programmers send it: DST_H 01, PXCT1 and PXCT2 in the
// 0x range; D1 2 reads (or reports), otherwise writes.
bool describe_sv1(bytes m, full_description& d) {
    if (m[4] != 1 || (m[5] & 0xF0) != 0 || (m[10] & 0xF0) != 0) return false;
    const auto v = peer_data(m);
    const bool from_buffer = m[2] == 0x50, query = v[0] == 2;
    d.add(fkey::src, m[2]);
    d.add(fkey::dst, m[3]);
    d.add(fkey::sv, v[1]);
    begin_text(d);
    d.text += "LocoIO SV: ";
    if (from_buffer)
        d.text += "LocoBuffer (0x50)";
    else
        append(d.text, "LocoIO 0x%02X", m[2]);
    d.text += " to ";
    if (m[3] == 0x50)
        d.text += "LocoBuffer (0x50)";
    else if (m[3] == 0)
        d.text += "all LocoIOs (0x00)";
    else
        append(d.text, "LocoIO 0x%02X", m[3]);
    if (v[4]) append(d.text, "/%d", v[4]);
    const char* op = query ? (from_buffer ? "read" : "report") : "write";
    d.add(fkey::operation, op);
    append(d.text, " %s sv %d", op, v[1]);
    // A request carries the value to write in D4; a reply the value in D8 (or, for a read
    // from a board that gives its version, D6).
    int value = -1;
    if (from_buffer) {
        if (!query) value = v[3];
    } else {
        value = (query && v[2] != 0) ? v[5] : v[7];
    }
    if (value >= 0) {
        d.add(fkey::value, value);
        append(d.text, " value %d", value);
    }
    if (v[2]) {
        d.add(fkey::firmware, v[2]);
        append(d.text, ", firmware %d (", v[2]);
        append_dotted(d.text, v[2]);
        d.text += ')';
    }
    return true;
}

// The layout is msg/sv2's; the identity commands reuse SVN for the manufacturer and
// developer, D1-D2 for the product and D3-D4 for the serial number.
bool describe_sv2(bytes m, full_description& d) {
    const std::optional<sv2::message> msg = sv2::decode(m);
    if (!msg) return false;
    const char* what = sv2::command_name(msg->cmd);
    const int sv = msg->sv;
    const auto& data = msg->data;
    const sv2::identity who = msg->who();
    begin_text(d);
    // A reply re-uses its request's SRC and DST, so DST is the device both ways: the reply
    // comes from it. The fields keep the wire's names.
    if (msg->is_reply())
        append(d.text, "SV2 %s from device %d to %d", what, msg->dst, msg->src);
    else
        append(d.text, "SV2 %s from %d to %d", what, msg->src, msg->dst);
    d.add(fkey::operation, what);
    d.add(fkey::src, msg->src);
    d.add(fkey::dst, msg->dst);
    switch (msg->request()) {
    case sv2::command::write_one:
    case sv2::command::read_one:
        d.add(fkey::sv, sv);
        append(d.text, ": sv %d", sv);
        if (msg->cmd != static_cast<u8>(sv2::command::read_one)) {
            d.add(fkey::value, data[0]);
            append(d.text, " value %d", data[0]);
        }
        return true;
    case sv2::command::write_masked:
        d.add(fkey::sv, sv);
        d.add(fkey::value, data[0]);
        d.add(fkey::mask, data[1]);
        append(d.text, ": sv %d value %d mask %d", sv, data[0], data[1]);
        return true;
    case sv2::command::write_four:
    case sv2::command::read_four:
        d.add(fkey::sv, sv);
        append(d.text, ": sv %d-%d", sv, sv + 3);
        if (msg->cmd != static_cast<u8>(sv2::command::read_four))
            append(d.text, " values %d %d %d %d", data[0], data[1], data[2], data[3]);
        return true;
    case sv2::command::discover:
    case sv2::command::identify:
    case sv2::command::reconfigure:
        if (!msg->is_reply()) return true; // the requests carry nothing more
        break;
    case sv2::command::change_address: // the request names the device whose address becomes dst
        if (msg->is_reply() && who == sv2::identity{}) {
            d.text += ": done, a reconfigure is needed";
            return true;
        }
        break;
    }
    d.add(fkey::manufacturer, who.manufacturer);
    d.add(fkey::developer, who.developer);
    d.add(fkey::product, who.product);
    d.add(fkey::serial, who.serial);
    append(d.text, ": manufacturer %d developer %d product %d serial %d", who.manufacturer,
           who.developer, who.product, who.serial);
    return true;
}

// The Personal Edition's peer transfer: SRC DST_L DST_H PXCT1 D1..D4 PXCT2 D5..D8.
void describe_plain_peer(bytes m, full_description& d) {
    const auto v = peer_data(m);
    const int dst = m[3] | (m[4] << 7);
    begin_text(d);
    append(d.text, "peer transfer src(%d) dst(%d) data(", m[2], dst);
    append_hex(d.text, v);
    d.text += ')';
    d.add(fkey::src, m[2]);
    d.add(fkey::dst, dst);
}

// ---- the other counts ----------------------------------------------------------------------

// E5 0A: a throttle's answer to a text or semaphore message.
bool describe_throttle_status(bytes m, full_description& d) {
    static constexpr struct {
        u8 code;
        const char* what;
    } codes[] = {
        {0x40, "ok"},
        {0x7F, "no key pressed, ignored"},
        {0x43, "+ key pressed during the message"},
        {0x42, "- key pressed during the message"},
        {0x41, "run/stop key pressed, message aborted"},
        {0x4E, "answer to a semaphore display command"},
    };
    const char* what = "unknown";
    for (const auto& c : codes)
        if (c.code == m[2]) what = c.what;
    const int id = (m[4] << 7) | m[3];
    d.add(fkey::src, id);
    begin_text(d);
    append(d.text, "throttle status %02Xh (%s) from throttle id %d, SLA %02Xh SLB %02Xh", m[2],
           what, id, m[7], m[8]);
    return true;
}

// E5 09: transponding find, a query for a loco and the report of where it is.
bool describe_find(bytes m, full_description& d) {
    const int loco = loco_address(m[4], m[3]);
    if (m[2] == 0x40) {
        d.add(fkey::address, loco);
        d.add(fkey::operation, "query");
        begin_text(d);
        append(d.text, "transponding find: query where loco %d is", loco);
        return true;
    }
    if (m[2] != 0x00) return false;
    const int board = ((m[5] & 0x1F) << 3) + ((m[6] & 0x70) >> 4) + 1;
    const int reporter = (m[5] & 0x1F) * 128 + m[6] + 1;
    d.add(fkey::address, loco);
    d.add(fkey::operation, "reply");
    d.add(fkey::reporter, reporter);
    d.add(fkey::board, board);
    begin_text(d);
    append(d.text,
           "transponding find reply: loco %d is present at reporter %d (BDL16x board %d zone ",
           loco, reporter, board);
    static constexpr const char* zones[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
    if ((m[6] & 1) == 0) {
        const char* zone = zones[(m[6] & 0x0E) >> 1];
        d.add(fkey::zone, zone);
        d.text += zone;
    } else {
        append(d.text, "unknown %d", m[6] & 0x0F);
    }
    d.text += ')';
    return true;
}

// E5 07: the Intellibox's programming track switch.
bool describe_uhlenbrock_track(bytes m, full_description& d) {
    if (m[2] != 0x01 || m[3] != 0x49 || m[4] != 0x42 || (m[5] != 0x40 && m[5] != 0x41))
        return false;
    begin_text(d);
    append(d.text, "Uhlenbrock IB-COM / Intellibox: %s the programming track",
           m[5] == 0x41 ? "start" : "stop");
    return true;
}

// ---- E5 14: duplex radio management and IPL (DigiIPL) ---------------------------------------

} // namespace

// Host types by manufacturer. Digitrax (0): JMRI's LnConstants and LnIPLImplementation for
// the older set; UT6, DCS210+, DCS240+, DT602, SE74, PM74, UR93, DS74 and DS78V from
// SGLocoNet's Digitrax product codes (the same numbers the 7-series ALM capability reports
// carry); BDL716 (0x43) from the BDL716 capability report in JMRI's ALM tests. RR-CirKits (87):
// JMRI's LnConstants, which takes them from the maker's firmware files. The sources agree
// wherever they overlap.
const char* ipl_device(u8 manufacturer, u8 type) {
    static constexpr struct {
        u8 manufacturer, type;
        const char* name;
    } hosts[] = {
        {0, 0x00, "any"},        {0, 0x01, "LNRP"},       {0, 0x04, "UT4"},
        {0, 0x06, "UT6"},        {0, 0x0C, "WTL12"},      {0, 0x14, "DB210 Opto"},
        {0, 0x15, "DB210"},      {0, 0x16, "DB220"},      {0, 0x1A, "DCS210+"},
        {0, 0x1B, "DCS210"},     {0, 0x1C, "DCS240"},     {0, 0x1D, "DCS240+"},
        {0, 0x23, "PR3"},        {0, 0x24, "PR4"},        {0, 0x2A, "DT402"},
        {0, 0x32, "DT500"},      {0, 0x33, "DCS51"},      {0, 0x34, "DCS52"},
        {0, 0x3E, "DT602"},      {0, 0x43, "BDL716"},     {0, 0x46, "SE74"},
        {0, 0x4A, "PM74"},       {0, 0x51, "BXPA1"},      {0, 0x58, "BXP88"},
        {0, 0x5C, "UR92"},       {0, 0x5D, "UR93"},       {0, 0x63, "LNWI"},
        {0, 0x74, "DS74"},       {0, 0x7C, "DS78V"},      {87, 11, "TC-64"},
        {87, 12, "LNCP"},        {87, 21, "SignalMan"},   {87, 22, "TowerMan"},
        {87, 23, "WatchMan"},    {87, 24, "TC-64 Mk-II"}, {87, 25, "MotorMan"},
        {87, 28, "MotorMan-II"},
    };
    for (const auto& h : hosts)
        if (h.manufacturer == manufacturer && h.type == type) return h.name;
    return nullptr;
}

namespace {

const char* ipl_manufacturer(u8 manufacturer) {
    return manufacturer == 0 ? "Digitrax " : manufacturer == 87 ? "RR-CirKits " : "";
}

void append_device(std::string& s, u8 manufacturer, u8 type, bool slave) {
    const char* name = slave ? (manufacturer == 0 && type == 0x18 ? "RF24"
                                : manufacturer == 0 && type == 0  ? "any"
                                                                  : nullptr)
                             : ipl_device(manufacturer, type);
    if (name)
        append(s, "%s%s", ipl_manufacturer(manufacturer), name);
    else
        append(s, "device type %d of manufacturer %d", type, manufacturer);
}

std::uint32_t serial32(bytes b, u8 high) {
    const auto v = with_high_bits<4>(b, high);
    return std::uint32_t{v[0]} | (std::uint32_t{v[1]} << 8) | (std::uint32_t{v[2]} << 16) |
           (std::uint32_t{v[3]} << 24);
}

bool describe_ipl_identity(bytes m, full_description& d) {
    if (m[3] == 0x08) {
        bool rest_zero = true;
        for (std::size_t i = 12; i <= 18; ++i)
            rest_zero = rest_zero && m[i] == 0;
        const bool any = m[4] == 0 && m[5] == 0 && m[6] == 0 && m[7] == 0 && m[8] == 0 &&
                         m[9] == 0 && m[10] == 0 && m[11] == 1 && rest_zero;
        d.add(fkey::operation, "discover");
        begin_text(d);
        if (any) {
            d.text += "IPL: discover every IPL-capable device";
            return true;
        }
        if (m[5] == 0 && m[6] == 0) return false;
        d.add(fkey::manufacturer, m[4]);
        append(d.text, "IPL: discover, of manufacturer %d, ", m[4]);
        append_device(d.text, m[4], m[5], false);
        d.text += " and ";
        append_device(d.text, m[4], m[6], true);
        d.text += " devices";
        return true;
    }
    if (m[3] != 0x10) return false;
    // Host: type m5 of manufacturer m4, version in m8, a 24-bit serial in m11-m13 (eighth
    // bits in m9 bits 1-3). Slave: type m6, version in m10 (and m9 bit 0), a 32-bit serial in
    // m15-m18 (eighth bits in m14).
    const std::uint32_t host_serial = (static_cast<std::uint32_t>(m[11] | ((m[9] & 2) << 6))) |
                                      (static_cast<std::uint32_t>(m[12] | ((m[9] & 4) << 5)) << 8) |
                                      (static_cast<std::uint32_t>(m[13] | ((m[9] & 8) << 4)) << 16);
    d.add(fkey::operation, "report");
    d.add(fkey::manufacturer, m[4]);
    d.add(fkey::serial, host_serial);
    if (const char* name = ipl_device(m[4], m[5])) d.add(fkey::device, name);
    begin_text(d);
    append(d.text, "IPL identity report: manufacturer %d host ", m[4]);
    append_device(d.text, m[4], m[5], false);
    append(d.text, " serial 0x%X version %d.%d", host_serial, (m[8] & 0x78) >> 3, m[8] & 7);
    if (m[6] == 0) {
        d.text += ", no slave";
        return true;
    }
    const std::uint32_t slave_serial = serial32(m.subspan(15, 4), m[14]);
    d.text += ", slave ";
    append_device(d.text, m[4], m[6], true);
    append(d.text, " serial 0x%X version %d.%d", slave_serial,
           ((m[10] & 0x78) >> 3) + ((m[9] & 1) << 4), m[10] & 7);
    return true;
}

bool describe_ipl_ping(bytes m, full_description& d) {
    const std::uint32_t serial = serial32(m.subspan(5, 4), m[4]);
    if (serial == 0) return false;
    d.add(fkey::serial, serial);
    if (m[3] == 0x08) {
        for (std::size_t i = 9; i <= 18; ++i)
            if (m[i] != 0) return false;
        d.add(fkey::operation, "ping");
        begin_text(d);
        append(d.text, "IPL: ping the device with serial number 0x%X", serial);
        return true;
    }
    if (m[3] != 0x10) return false;
    const int local = m[12] | ((m[9] & 4) << 5), remote = m[13] | ((m[9] & 8) << 4);
    d.add(fkey::operation, "ping reply");
    begin_text(d);
    append(d.text, "IPL: ping reply from serial number 0x%X: local RSSI %02Xh, remote RSSI %02Xh",
           serial, local, remote);
    return true;
}

// "set", "query" or "report" by the third byte (00, 08, 10).
const char* duplex_operation(u8 op) {
    return op == 0x00 ? "set" : op == 0x08 ? "query" : op == 0x10 ? "report" : nullptr;
}

bool describe_duplex(bytes m, full_description& d) {
    const char* op = duplex_operation(m[3]);
    if (op == nullptr) return false;
    // What a query (third byte 08) asks for, by the group byte; 10 (noise) names a channel.
    static constexpr struct {
        u8 group;
        const char* what;
    } queries[] = {{0x01, "the receivers"},
                   {0x02, "the channel"},
                   {0x03, "the group name"},
                   {0x04, "the group id"},
                   {0x07, "the group password"}};
    d.add(fkey::operation, op);
    begin_text(d);
    if (m[3] == 0x08)
        for (const auto& q : queries)
            if (q.group == m[2]) {
                append(d.text, "duplex: query %s", q.what);
                return true;
            }
    switch (m[2]) {
    case 0x01:
        if (m[3] == 0x00) return false;
        d.text += "duplex: report from a receiver";
        return true;
    case 0x02: {
        const int channel = m[5] | ((m[4] & 1) << 7);
        d.add(fkey::channel, channel);
        append(d.text, "duplex: %s channel %d", op, channel);
        return true;
    }
    case 0x03: {
        char name[9] = {};
        const auto a = with_high_bits<4>(m.subspan(5, 4), m[4]);
        const auto b = with_high_bits<4>(m.subspan(10, 4), m[9]);
        for (int i = 0; i < 4; ++i) {
            name[i] = static_cast<char>(a[static_cast<std::size_t>(i)]);
            name[i + 4] = static_cast<char>(b[static_cast<std::size_t>(i)]);
        }
        for (char& c : name)
            if (c != 0 && (static_cast<unsigned char>(c) < 0x20 ||
                           static_cast<unsigned char>(c) >= 0x7F || c == '"'))
                c = '.';
        for (int i = 0; i < 8; ++i)
            if (name[i] == 0) name[i] = ' ';
        append(d.text, "duplex: %s group name \"%s\"", op, name);
        if (m[3] == 0x10) {
            const int p1 = ((m[14] & 1) << 3) | ((m[15] & 0x70) >> 4), p2 = m[15] & 0x0F;
            const int p3 = ((m[14] & 2) << 2) | ((m[16] & 0x70) >> 4), p4 = m[16] & 0x0F;
            const int channel = m[17] | ((m[14] & 4) << 5), id = m[18] | ((m[14] & 8) << 4);
            d.add(fkey::channel, channel);
            d.add(fkey::group, id);
            append(d.text, ", password %X%X%X%X, channel %d, group id %d", p1, p2, p3, p4, channel,
                   id);
        }
        return true;
    }
    case 0x04: {
        const int id = m[5] | ((m[4] & 1) << 7);
        d.add(fkey::group, id);
        append(d.text, "duplex: %s group id %d", op, id);
        return true;
    }
    case 0x07: {
        char password[5] = {};
        for (int i = 0; i < 4; ++i) {
            const u8 c = m[5 + static_cast<std::size_t>(i)];
            if (c < 0x30 || c > 0x3C) return false;
            password[i] = static_cast<char>(c > 0x39 ? c - 0x3A + 'A' : c);
        }
        append(d.text, "duplex: %s group password %s", op, password);
        return true;
    }
    case 0x10:
        if (m[3] == 0x00) return false;
        d.add(fkey::channel, m[5]);
        if (m[3] == 0x08) {
            append(d.text, "duplex: query noise on channel %d", m[5]);
        } else {
            const int level = m[6] | ((m[4] & 2) << 6);
            d.add(fkey::value, level);
            append(d.text, "duplex: report channel %d noise level %d of 255", m[5], level);
        }
        return true;
    default:
        return false;
    }
}

bool describe_e5_14(bytes m, full_description& d) {
    switch (m[2]) {
    case 0x08:
        return describe_ipl_ping(m, d);
    case 0x0F:
        return describe_ipl_identity(m, d);
    default:
        return describe_duplex(m, d);
    }
}

// ---- Uhlenbrock LNCV (count 0x0F) ------------------------------------------------------------

void describe_uhlenbrock(bytes m, full_description& d) {
    const auto v = with_high_bits<7>(m.subspan(7, 7), m[6]);
    begin_text(d);
    append(d.text, "Uhlenbrock transfer src(%d) dst(%02X %02X) request(%02Xh) data(", m[2],
           unsigned{m[3]}, unsigned{m[4]}, unsigned{m[5]});
    append_hex(d.text, v);
    d.text += ')';
}

} // namespace

// The layout is msg/lncv's; a read names the module's address where the others carry the
// value, and a session's start or end (flags 0x80, 0x40) names the address likewise.
bool describe_lncv(bytes m, full_description& d) {
    const auto l = lncv::parse(m);
    const lncv::kind k = l ? lncv::kind_of(*l) : lncv::kind::other;
    if (k == lncv::kind::other) {
        describe_uhlenbrock(m, d);
        return true;
    }
    const int module = l->article, number = l->lncv, value = l->value;
    begin_text(d);
    d.add(fkey::module, module);
    if (k == lncv::kind::prog_on || k == lncv::kind::prog_off) {
        // A module class or address with its high byte all ones means all of them.
        const char* what = k == lncv::kind::prog_on ? "start" : "end";
        d.add(fkey::operation, what);
        if ((module & 0xFF00) == 0xFF00) {
            append(d.text, "LNCV programming %s of every module(%d)", what, module);
        } else if ((value & 0xFF00) == 0xFF00) {
            append(d.text, "LNCV programming %s module(%d), every address(%d)", what, module,
                   value);
        } else {
            d.add(fkey::address, value);
            append(d.text, "LNCV programming %s module(%d) address(%d)", what, module, value);
        }
        return true;
    }
    const char* what = k == lncv::kind::read    ? "read"
                       : k == lncv::kind::write ? "write"
                                                : "read reply";
    d.add(fkey::lncv, number);
    d.add(fkey::operation, what);
    if (k == lncv::kind::read) {
        d.add(fkey::address, value);
        append(d.text, "LNCV read module(%d) address(%d) lncv(%d)", module, value, number);
        return true;
    }
    append(d.text, "LNCV %s module(%d) lncv(%d) value(%d)", what, module, number, value);
    d.add(fkey::value, value);
    return true;
}

bool describe_peer_xfer(bytes m, full_description& d) {
    switch (m[1]) {
    case 0x10:
        if (describe_download(m, d) || describe_semaphore(m, d) || describe_throttle_text(m, d) ||
            describe_sv1_locobuffer(m, d) || describe_sv1(m, d) || describe_sv2(m, d))
            return true;
        d.fields.clear();
        describe_plain_peer(m, d);
        return true;
    case 0x0F:
        return describe_lncv(m, d);
    case 0x0A:
        return describe_throttle_status(m, d);
    case 0x14:
        return describe_e5_14(m, d);
    case 0x09:
        return describe_find(m, d);
    case 0x07:
        return describe_uhlenbrock_track(m, d);
    default:
        return false;
    }
}

} // namespace ferrovane::msg::fd
