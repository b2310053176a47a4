// The state model reads the wire bytes itself rather than full decoding's description: it
// runs on every message and must cost far less than building a text.
#include "msg/bus_state.hpp"

#include "msg/full_decode.hpp"
#include "msg/lncv.hpp"
#include "msg/loconet_msg.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace ferrovane::msg {
namespace {

using u8 = std::uint8_t;

constexpr u8 OPC_LOCO_F9F12 = 0xA3, OPC_LOCO_RESET = 0x8A, OPC_MULTI_SENSE = 0xD0,
             OPC_EXP_CMD = 0xD4, OPC_MULTI_SENSE_LONG = 0xE0, OPC_LISSY_UPDATE = 0xE4;
constexpr u8 SLOT_OPTIONS = 0x7F;
constexpr u8 stat_conup = 0x40, stat_condn = 0x08;
constexpr u8 trk_power = 0x01, trk_idle = 0x02, trk_prog_busy = 0x08;

const slot_state unknown_slot{};
const switch_state unknown_switch{};
const sensor_state unknown_sensor{};

bool loco_slot(int n) {
    return n >= 1 && n <= 119;
}

slot_status status_of(u8 stat1) {
    switch ((stat1 >> 4) & 3) {
    case 0:
        return slot_status::free;
    case 1:
        return slot_status::common;
    case 2:
        return slot_status::idle;
    default:
        return slot_status::in_use;
    }
}

// What a slot shows, leaving out when and by what it changed.
bool same_content(const slot_state& a, const slot_state& b) {
    return a.known == b.known && a.image == b.image && a.stat1 == b.stat1 &&
           a.address == b.address && a.speed == b.speed && a.forward == b.forward &&
           a.speed_known == b.speed_known && a.direction_known == b.direction_known &&
           a.steps_known == b.steps_known && a.steps == b.steps && a.functions == b.functions &&
           a.throttle == b.throttle && a.linked_to == b.linked_to && a.has_members == b.has_members;
}

// Sets functions first..first+count-1 from the low bits of `bits`.
void set_functions(slot_state& s, int first, int count, unsigned bits) {
    const std::uint32_t mask = ((1u << count) - 1) << first;
    s.functions = (s.functions & ~mask) | ((static_cast<std::uint32_t>(bits) << first) & mask);
}

// DIRF: <0,0,DIR,F0,F4,F3,F2,F1>.
void set_dirf_functions(slot_state& s, u8 dirf) {
    set_functions(s, 1, 4, dirf & 0x0F);
    set_functions(s, 0, 1, (dirf >> 4) & 1);
}

// Minutes and hours count up from 0x43 and 0x68 on the wire; other bytes are read as they
// stand, as full decoding reads them, since stations differ.
int clock_minutes(u8 b) {
    return (b >= 0x43 ? b - 0x43 : b) % 60;
}
int clock_hours(u8 b) {
    return (b >= 0x68 ? b - 0x68 : b) % 24;
}

// A short address travels with 7D (or 00, or 7F) in the high byte.
int transponder_address(u8 hi, u8 lo) {
    return hi == 0x7D || hi == 0x00 || hi == 0x7F ? lo : (hi << 7) | lo;
}

// Reporters (detection sections) count from 1, as full decoding numbers them.
int reporter(u8 hi, u8 lo) {
    return (((hi & 0x1F) << 7) | lo) + 1;
}

template <std::size_t N>
std::array<u8, N> with_high_bits(const u8* data, u8 high) {
    std::array<u8, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<u8>((data[i] & 0x7F) | (((high >> i) & 1) << 7));
    return out;
}

} // namespace

std::string_view slot_status_word(slot_status s) {
    switch (s) {
    case slot_status::free:
        return "free";
    case slot_status::common:
        return "common";
    case slot_status::idle:
        return "idle";
    case slot_status::in_use:
        return "in_use";
    }
    return "free";
}

int speed_steps(std::uint8_t stat1) {
    switch (stat1 & 7) {
    case 2:
        return 14;
    case 3:
    case 7:
        return 128;
    default:
        return 28; // 28 steps, 28 trinary, 28 with advanced consisting
    }
}

std::string_view track_power_word(track_power p) {
    switch (p) {
    case track_power::unknown:
        return "unknown";
    case track_power::on:
        return "on";
    case track_power::off:
        return "off";
    case track_power::idle:
        return "idle";
    case track_power::emergency_stop:
        return "emergency_stop";
    }
    return "unknown";
}

std::string_view switch_position_word(switch_position p) {
    switch (p) {
    case switch_position::unknown:
        return "unknown";
    case switch_position::closed:
        return "closed";
    case switch_position::thrown:
        return "thrown";
    case switch_position::both:
        return "both";
    case switch_position::moving:
        return "moving";
    }
    return "unknown";
}

std::string_view device_kind_word(device_kind k) {
    switch (k) {
    case device_kind::board:
        return "board";
    case device_kind::sv_node:
        return "sv";
    case device_kind::lncv_module:
        return "lncv";
    }
    return "board";
}

std::span<const std::uint8_t> scan_slots() {
    static constexpr auto slots = [] {
        std::array<std::uint8_t, 122> a{};
        for (std::size_t i = 0; i < 120; ++i)
            a[i] = static_cast<std::uint8_t>(i);
        a[120] = SLOT_FAST_CLOCK;
        a[121] = SLOT_OPTIONS;
        return a;
    }();
    return slots;
}

state_time scan_spacing_ms(double share) {
    constexpr double read_wire_ms = (4 + 14) * 10 * 1000.0 / 16457.0;
    if (!(share > 0)) share = 1;
    if (share > 1) share = 1;
    return static_cast<state_time>(read_wire_ms / share + 0.999);
}

long clock_state::minutes_at(state_time at) const {
    long total = (long{days} * 24 + hours) * 60 + minutes;
    if (valid && rate > 0 && at > reported)
        total += static_cast<long>((at - reported) * rate / 60'000);
    return total;
}

bus_state::bus_state() {
    clear();
}

void bus_state::clear() {
    slots_.fill(slot_state{});
    power_ = {};
    clock_ = {};
    prog_ = {};
    opsw_ = {};
    switches_.fill(switch_state{});
    sensors_.fill(sensor_state{});
    transponder_count_ = 0;
    device_count_ = 0;
    pending_switch_query_ = pending_switch_request_ = 0;
    move_src_ = move_dst_ = link_sl1_ = link_sl2_ = 0;
    pending_write_slot_ = -1;
    lncv_module_ = lncv_address_ = 0;
    resets_ = 0;
    last_reset_ = 0;
    messages_ = 0;
    last_ = 0;
}

const slot_state& bus_state::slot(int n) const {
    return n >= 0 && n < 128 ? slots_[static_cast<std::size_t>(n)] : unknown_slot;
}

const switch_state& bus_state::switch_at(int number) const {
    return number >= 1 && number <= max_switch ? switches_[static_cast<std::size_t>(number - 1)]
                                               : unknown_switch;
}

const sensor_state& bus_state::sensor(int number) const {
    return number >= 1 && number <= max_sensor ? sensors_[static_cast<std::size_t>(number - 1)]
                                               : unknown_sensor;
}

void bus_state::apply(std::span<const std::uint8_t> b, state_time at, bool own) {
    if (!is_valid_message(b)) return;
    ++messages_;
    last_ = at;
    const u8* m = b.data();
    switch (m[0]) {
    case OPC_GPON:
        return set_power(track_power::on, at, m[0], own);
    case OPC_GPOFF:
        return set_power(track_power::off, at, m[0], own);
    case OPC_IDLE:
        return set_power(track_power::emergency_stop, at, m[0], own);
    case OPC_LOCO_RESET:
        return reset_slots(at);
    case OPC_LOCO_SPD:
    case OPC_LOCO_DIRF:
    case OPC_LOCO_SND:
    case OPC_LOCO_F9F12:
    case OPC_CONSIST_FUNC:
    case OPC_SLOT_STAT1:
        return on_loco(m, at, own);
    case OPC_EXP_CMD:
        if (m[1] == 0x20) on_loco(m, at, own);
        return;
    case OPC_SW_REQ:
    case OPC_SW_ACK:
        return on_switch_request(m, at, own);
    case OPC_SW_STATE:
        pending_switch_query_ = (((m[2] & 0x0F) << 7) | m[1]) + 1;
        return;
    case OPC_SW_REP:
        return on_switch_report(m, at);
    case OPC_INPUT_REP:
        return on_input(m, at);
    case OPC_LONG_ACK:
        return on_long_ack(m, at);
    case OPC_MOVE_SLOTS:
        move_src_ = m[1];
        move_dst_ = m[2];
        return;
    case OPC_LINK_SLOTS:
    case OPC_UNLINK_SLOTS:
        link_sl1_ = m[0] == OPC_LINK_SLOTS ? m[1] : -m[1];
        link_sl2_ = m[2];
        return;
    case OPC_SL_RD_DATA:
    case OPC_WR_SL_DATA:
        if (m[1] == 0x0E) on_slot_data(m, at, own);
        return;
    case OPC_MULTI_SENSE:
        if ((m[1] & 0x40) == 0) {
            on_transponding(reporter(m[1], m[2]), transponder_address(m[3], m[4]),
                            (m[1] & 0x20) != 0, at);
        } else if ((m[1] & 0x60) == 0x60) {
            on_board_report(m, at);
        }
        return;
    case OPC_MULTI_SENSE_LONG:
        // The 4x form is a presence with RailCom data.
        if (m[1] == 0x09 && (m[2] & 0x60) != 0x60)
            on_transponding(reporter(m[2], m[3]), transponder_address(m[4], m[5]),
                            (m[2] & 0x60) != 0, at);
        return;
    case OPC_LISSY_UPDATE:
        // A loco passing a Lissy receiver: the receiver's unit number stands for the section.
        if (m[1] == 0x08 && (m[3] & 0x40)) on_transponding(m[4], (m[5] << 7) | m[6], true, at);
        return;
    case OPC_PEER_XFER:
    case OPC_IMM_PACKET:
        return on_peer(b, at);
    default:
        return;
    }
}

void bus_state::reset_slots(state_time at) {
    slots_.fill(slot_state{});
    move_src_ = move_dst_ = link_sl1_ = link_sl2_ = 0;
    ++resets_;
    last_reset_ = at;
}

void bus_state::set_power(track_power p, state_time at, std::uint8_t by, bool own) {
    if (power_.power == p) return;
    power_.power = p;
    power_.changed = at;
    power_.changed_by = by;
    power_.changed_by_own = own;
}

void bus_state::take_trk(std::uint8_t trk, state_time at, std::uint8_t by, bool own) {
    power_.trk = trk;
    power_.programming = (trk & trk_prog_busy) != 0;
    track_power p = track_power::on;
    if (!(trk & trk_power))
        p = track_power::off;
    else if (!(trk & trk_idle))
        // Paused: an emergency stop heard earlier is the better name for it.
        p = power_.power == track_power::emergency_stop ? track_power::emergency_stop
                                                        : track_power::idle;
    set_power(p, at, by, own);
}

// ---- Slots ---------------------------------------------------------------------------------

void bus_state::on_slot_data(const std::uint8_t* m, state_time at, bool own) {
    const int n = m[2];
    const bool read = m[0] == OPC_SL_RD_DATA;
    // A write's track byte is the writer's copy, not the station's word.
    if (read) take_trk(m[7], at, m[0], own);

    if (n == SLOT_FAST_CLOCK) {
        // A write without the valid bit is ignored by every clock, so it changes nothing here.
        if (!read && !(m[10] & 0x40)) return;
        clock_.known = true;
        clock_.valid = (m[10] & 0x40) != 0;
        clock_.rate = m[3];
        clock_.minutes = clock_minutes(m[6]);
        clock_.hours = clock_hours(m[8]);
        clock_.days = m[9];
        clock_.setter = m[11] | (m[12] << 7);
        clock_.reported = at;
        return;
    }
    if (n == SLOT_PROGRAMMER) {
        const u8 cvh = m[8];
        prog_.known = true;
        prog_.pcmd = m[3];
        prog_.cv = (((cvh & 0x30) << 4) | ((cvh & 0x01) << 7) | m[9]) + 1;
        prog_.value = m[10] | ((cvh & 0x02) << 6);
        prog_.address = (m[3] & 0x04) ? (m[5] << 7) | m[6] : 0;
        prog_.changed = at;
        if (read) { // the final reply
            prog_.pstat = m[4];
            prog_.busy = false;
            prog_.done = true;
        } else { // a new task, or an abort
            prog_.pstat = 0;
            prog_.ack.reset();
            prog_.done = false;
            prog_.busy = false;
            pending_write_slot_ = n;
        }
        return;
    }
    if (n == SLOT_OPTIONS) {
        if (!read) return;
        opsw_.known = true;
        const u8 data[] = {m[3], m[4], m[5], m[6], m[8], m[9], m[10], m[11], m[12]};
        std::copy(std::begin(data), std::end(data), opsw_.bytes.begin());
        opsw_.changed = at;
        return;
    }
    if (!read) pending_write_slot_ = n;
    if (!loco_slot(n)) return; // slot 0 and the system slots carry only the track byte

    slot_state& s = slots_[static_cast<std::size_t>(n)];
    const slot_state before = s;
    const int address = m[4] | (m[9] << 7);
    if (!s.image || address != s.address) s.functions = 0; // F9-F28 belonged to another loco
    s.known = s.image = true;
    s.stat1 = m[3];
    s.status = status_of(m[3]);
    s.address = address;
    s.steps = speed_steps(m[3]);
    s.linked_to = (m[3] & stat_conup) ? m[5] : 0;
    s.speed = (m[3] & stat_conup) ? 0 : m[5];
    s.forward = (m[6] & 0x20) == 0;
    s.speed_known = s.direction_known = s.steps_known = true;
    set_dirf_functions(s, m[6]);
    set_functions(s, 5, 4, m[10] & 0x0F);
    s.throttle = m[11] | (m[12] << 7);
    s.has_members = (m[3] & stat_condn) != 0;

    if (read) {
        // A real move frees its source; a link or unlink is answered with the first slot.
        if (move_dst_ == n && move_src_ != n && loco_slot(move_src_) && loco_slot(move_dst_)) {
            slot_state& src = slots_[static_cast<std::size_t>(move_src_)];
            if (src.known) {
                src.stat1 = static_cast<u8>(src.stat1 & ~0x30);
                src.status = slot_status::free;
                src.changed = at;
                src.changed_by = OPC_MOVE_SLOTS;
                src.changed_by_own = own;
            }
        }
        move_src_ = move_dst_ = 0;
        if (std::abs(link_sl1_) == n && loco_slot(link_sl2_)) {
            slot_state& top = slots_[static_cast<std::size_t>(link_sl2_)];
            const bool linked = link_sl1_ > 0 && s.linked_to == link_sl2_;
            bool members = linked;
            if (!linked)
                for (const slot_state& other : slots_)
                    members = members || (other.linked_to == link_sl2_);
            if (top.known && top.has_members != members) {
                top.has_members = members;
                top.stat1 =
                    static_cast<u8>(members ? top.stat1 | stat_condn : top.stat1 & ~stat_condn);
                top.changed = at;
                top.changed_by = static_cast<u8>(link_sl1_ > 0 ? OPC_LINK_SLOTS : OPC_UNLINK_SLOTS);
                top.changed_by_own = own;
            }
        }
        link_sl1_ = link_sl2_ = 0;
    }
    if (!same_content(before, s)) {
        s.changed = at;
        s.changed_by = m[0];
        s.changed_by_own = own;
    }
}

void bus_state::on_loco(const std::uint8_t* m, state_time at, bool own) {
    const bool exp = m[0] == OPC_EXP_CMD;
    const int n = exp ? m[2] : m[1];
    if (!loco_slot(n)) return;
    slot_state& s = slots_[static_cast<std::size_t>(n)];
    const slot_state before = s;
    s.known = true;
    const u8 v = m[2];
    switch (m[0]) {
    case OPC_LOCO_SPD:
        if (s.linked_to == 0) { // a linked-up slot runs at its top's speed
            s.speed = v;
            s.speed_known = true;
        }
        break;
    case OPC_LOCO_DIRF:
        s.forward = (v & 0x20) == 0;
        s.direction_known = true;
        set_dirf_functions(s, v);
        break;
    case OPC_CONSIST_FUNC:
        set_dirf_functions(s, v);
        break;
    case OPC_LOCO_SND:
        set_functions(s, 5, 4, v & 0x0F);
        break;
    case OPC_LOCO_F9F12:
        set_functions(s, 9, 4, v & 0x0F);
        break;
    case OPC_SLOT_STAT1:
        // Activity and decoder type change; the links stay as the link messages left them.
        s.stat1 = static_cast<u8>((s.stat1 & (stat_conup | stat_condn)) | (v & 0x37));
        s.status = status_of(s.stat1);
        s.steps = speed_steps(s.stat1);
        s.steps_known = true;
        break;
    default: // OPC_EXP_CMD: D4 20 SLOT GROUP BITS
        switch (m[3]) {
        case 0x08:
            set_functions(s, 13, 7, m[4]);
            break;
        case 0x09:
            set_functions(s, 21, 7, m[4]);
            break;
        case 0x05:
            set_functions(s, 12, 1, m[4] >> 4);
            set_functions(s, 20, 1, m[4] >> 5);
            set_functions(s, 28, 1, m[4] >> 6);
            break;
        default:
            break;
        }
        break;
    }
    if (!same_content(before, s)) {
        s.changed = at;
        s.changed_by = m[0];
        s.changed_by_own = own;
    }
}

// ---- Acknowledges --------------------------------------------------------------------------

void bus_state::on_long_ack(const std::uint8_t* m, state_time at) {
    const u8 lopc = m[1], ack1 = m[2];
    switch (lopc) {
    case OPC_SW_STATE & 0x7F:
        if (pending_switch_query_ != 0)
            set_position(pending_switch_query_,
                         (ack1 & 0x20) ? switch_position::closed : switch_position::thrown, at);
        pending_switch_query_ = 0;
        return;
    case OPC_SW_REQ & 0x7F:
    case OPC_SW_ACK & 0x7F:
        if (pending_switch_request_ != 0) {
            switch_state& s = switches_[static_cast<std::size_t>(pending_switch_request_ - 1)];
            const bool refused = ack1 == 0;
            if (s.refused != refused) {
                s.refused = refused;
                s.changed = at;
            }
        }
        pending_switch_request_ = 0;
        return;
    case OPC_MOVE_SLOTS & 0x7F:
        move_src_ = move_dst_ = 0;
        return;
    case OPC_LINK_SLOTS & 0x7F:
    case OPC_UNLINK_SLOTS & 0x7F:
        link_sl1_ = link_sl2_ = 0;
        return;
    case OPC_WR_SL_DATA & 0x7F:
    case 0x7F: // the programmer's acknowledge as the published text spells it
        if (pending_write_slot_ == SLOT_PROGRAMMER && prog_.known && !prog_.done) {
            prog_.ack = ack1;
            prog_.busy = ack1 == 0x01;
            prog_.changed = at;
        }
        pending_write_slot_ = -1;
        return;
    default:
        return;
    }
}

// ---- Switches and sensors ------------------------------------------------------------------

void bus_state::on_switch_request(const std::uint8_t* m, state_time at, bool own) {
    const int number = (((m[2] & 0x0F) << 7) | m[1]) + 1;
    const bool closed = (m[2] & 0x20) != 0, on = (m[2] & 0x10) != 0;
    // The stationary interrogate borrows four switch numbers; no turnout is asked anything.
    if (number >= 1017 && number <= 1020 && !on) return;
    switch_state& s = switches_[static_cast<std::size_t>(number - 1)];
    // ON sets the position; the OFF that follows only ends the pulse.
    if (on || !s.requested) s.request_closed = closed;
    s.known = s.requested = true;
    s.output_on = on;
    s.request_own = own;
    s.refused = false;
    s.request_time = at;
    s.changed = at;
    pending_switch_request_ = number;
}

void bus_state::set_position(int number, switch_position p, state_time at) {
    switch_state& s = switches_[static_cast<std::size_t>(number - 1)];
    s.known = true;
    s.report_time = at;
    if (s.reported != p) {
        s.reported = p;
        s.changed = at;
    }
}

void bus_state::on_switch_report(const std::uint8_t* m, state_time at) {
    const int number = (((m[2] & 0x0F) << 7) | m[1]) + 1;
    if (m[2] & 0x40) { // an input report: the turnout's feedback contacts
        switch_state& s = switches_[static_cast<std::size_t>(number - 1)];
        auto& input = (m[2] & 0x20) ? s.switch_input : s.aux_input;
        const bool level = (m[2] & 0x10) != 0;
        s.known = true;
        s.report_time = at;
        if (input != level) {
            input = level;
            s.changed = at;
        }
        return;
    }
    const bool c = (m[2] & 0x20) != 0, t = (m[2] & 0x10) != 0;
    set_position(number,
                 c && t ? switch_position::both
                 : c    ? switch_position::closed
                 : t    ? switch_position::thrown
                        : switch_position::moving,
                 at);
}

void bus_state::on_input(const std::uint8_t* m, state_time at) {
    const int address = ((m[2] & 0x0F) << 7) | m[1];
    const int number = address * 2 + ((m[2] & 0x20) ? 1 : 0) + 1;
    sensor_state& s = sensors_[static_cast<std::size_t>(number - 1)];
    const bool high = (m[2] & 0x10) != 0;
    if (!s.known || s.high != high) {
        if (s.known) ++s.changes;
        s.changed = at;
    }
    s.known = true;
    s.high = high;
    s.reported = at;
}

// ---- Transponding and devices --------------------------------------------------------------

void bus_state::on_transponding(int section, int address, bool present, state_time at) {
    auto* begin = transponders_.data();
    auto* end = begin + transponder_count_;
    auto* t =
        std::find_if(begin, end, [&](const transponder_state& e) { return e.address == address; });
    if (t == end) {
        if (!present) return; // leaving a section it was never seen in tells nothing
        if (transponder_count_ == max_transponders) {
            // Full: the loco heard from longest ago gives way.
            t = std::min_element(
                begin, end, [](const auto& a, const auto& b) { return a.changed < b.changed; });
        } else {
            t = begin + transponder_count_++;
        }
        *t = {address, section, true, at};
        return;
    }
    // An absence from another section than the one it is in is stale news.
    if (!present && t->section != section) return;
    if (t->section != section || t->present != present) {
        t->section = section;
        t->present = present;
        t->changed = at;
    }
}

// D0 6x: boards reporting their power status, or their type when asked (D0 6x 0t). Board
// numbers count from 1; a BXPA1 numbers its own way.
void bus_state::on_board_report(const std::uint8_t* m, state_time at) {
    static constexpr const char* types[] = {"PM4x", "BDL16x", "SE8C", "DS64"};
    const int board = m[2] + 1 + ((m[1] & 1) << 7);
    switch (m[3] & 0xF0) {
    case 0x10:
    case 0x30:
        device(device_kind::board, board, at, "PM4x");
        return;
    case 0x20:
        device(device_kind::board, board, at, "BXP88");
        return;
    case 0x40:
    case 0x50:
        device(device_kind::board, (m[2] << 3) + (m[3] & 7) + 1, at, "BXPA1");
        return;
    case 0x00:
        if ((m[3] & 7) < 4) device(device_kind::board, board, at, types[m[3] & 7]);
        return;
    default: // option switch traffic: a question may name a board that is not there
        return;
    }
}

device_state& bus_state::add_device(device_kind kind, int id, state_time at, const char* model) {
    auto* begin = devices_.data();
    auto* end = begin + device_count_;
    device_state* d = nullptr;
    if (device_count_ == max_devices) // full: the device heard from longest ago gives way
        d = std::min_element(
            begin, end, [](const auto& a, const auto& b) { return a.last_seen < b.last_seen; });
    else
        d = begin + device_count_++;
    *d = {};
    d->kind = kind;
    d->id = id;
    d->model = model;
    d->first_seen = d->last_seen = at;
    return *d;
}

device_state& bus_state::device(device_kind kind, int id, state_time at, const char* model) {
    auto* begin = devices_.data();
    auto* end = begin + device_count_;
    // Boards of different kinds may share a number.
    auto* d = std::find_if(begin, end, [&](const device_state& e) {
        return e.kind == kind && e.id == id &&
               (e.model == model || (e.model && model && std::string_view(e.model) == model));
    });
    device_state& found = d == end ? add_device(kind, id, at, model) : *d;
    ++found.messages;
    found.last_seen = at;
    return found;
}

void bus_state::on_peer(std::span<const std::uint8_t> b, state_time at) {
    const u8* m = b.data();
    if (const auto l = lncv::parse(b)) {
        const int module = l->article, number = l->lncv, value = l->value;
        const lncv::kind k = lncv::kind_of(*l);
        if (k == lncv::kind::prog_on) { // a programming session starts
            lncv_module_ = module;
            lncv_address_ = value;
        } else if (k == lncv::kind::reply) { // a module's reply: it is on the bus
            const int address = number == 0 ? value : module == lncv_module_ ? lncv_address_ : 0;
            // One entry per module and address; a reply naming no address joins an entry of
            // its class, and an entry without an address takes the first one named.
            device_state* found = nullptr;
            for (std::size_t i = 0; i < device_count_ && found == nullptr; ++i) {
                device_state& d = devices_[i];
                if (d.kind == device_kind::lncv_module && d.id == module &&
                    (address == 0 || d.address == address || d.address == 0))
                    found = &d;
            }
            if (found == nullptr) found = &add_device(device_kind::lncv_module, module, at);
            if (found->address == 0) found->address = address;
            ++found->messages;
            found->last_seen = at;
        }
        return;
    }
    // SV programming, second form: E5 10 SRC CMD 02 SVX1 DST_L DST_H SV_L SV_H SVX2 D1..D4.
    if (m[0] != OPC_PEER_XFER || m[1] != 0x10 || m[4] != 0x02 || (m[5] & 0xF0) != 0x10 ||
        (m[10] & 0xF0) != 0x10)
        return;
    const u8 cmd = m[3];
    if (!(cmd & 0x40)) return; // requests are the programmer's; replies are the nodes'
    const auto head = with_high_bits<4>(m + 6, m[5]);
    const auto data = with_high_bits<4>(m + 11, m[10]);
    device_state& d = device(device_kind::sv_node, head[0] | (head[1] << 8), at);
    if ((cmd & 0x3F) == 0x07 || (cmd & 0x3F) == 0x08) { // discover or identify reply
        d.manufacturer = head[2];
        d.developer = head[3];
        d.product = data[0] | (data[1] << 8);
        d.serial = data[2] | (data[3] << 8);
    }
}

} // namespace ferrovane::msg
