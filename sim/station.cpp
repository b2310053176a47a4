#include "sim/station.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;

constexpr u8 stat_conup = 0x40, stat_condn = 0x08, stat_activity = 0x30, stat_in_use = 0x30,
             stat_common = 0x10;
constexpr slot_image free_slot{};                // FREE, 128 steps, no address
constexpr slot_image system_slot{.stat1 = 0x00}; // slot 0 and 120..127 read as zeros

// A fast-clock minute is 915 counts of a 65.535 ms tick at 1:1; the counter starts each
// minute at 0x4000 - 915.
constexpr sim_time clock_tick{65'535'000};
constexpr long counts_per_minute = 915;
constexpr int frac_base = 0x4000 - counts_per_minute;

// Clock bytes as JMRI writes and reads them: minutes 0x43 + m, hours 0x68 + h.
u8 minutes_byte(long m) {
    return static_cast<u8>(0x43 + m);
}
u8 hours_byte(long h) {
    return static_cast<u8>(0x68 + h);
}
int minutes_of(u8 b) {
    return (60 - ((255 - b) & 0x7F) % 60) % 60;
}
int hours_of(u8 b) {
    return (24 - ((256 - b) & 0x7F) % 24) % 24;
}

std::vector<u8> with_checksum(std::vector<u8> bytes) {
    calc_chksum(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

} // namespace

struct station::handler_row {
    u8 opc;
    handler station::*handle;
};

// Every opcode the station acts on; anything else it ignores, as LocoNet devices do.
const station::handler_row station::handlers[] = {
    {OPC_GPON, &station::on_power},
    {OPC_GPOFF, &station::on_power},
    {OPC_IDLE, &station::on_power},
    {OPC_LOCO_SPD, &station::on_loco_cmd},
    {OPC_LOCO_DIRF, &station::on_loco_cmd},
    {OPC_LOCO_SND, &station::on_loco_cmd},
    {OPC_CONSIST_FUNC, &station::on_loco_cmd},
    {OPC_SLOT_STAT1, &station::on_slot_stat1},
    {OPC_SW_REQ, &station::on_sw_req},
    {OPC_SW_ACK, &station::on_sw_req},
    {OPC_SW_STATE, &station::on_sw_state},
    {OPC_INPUT_REP, &station::on_input_rep},
    {OPC_RQ_SL_DATA, &station::on_rq_sl_data},
    {OPC_LOCO_ADR, &station::on_loco_adr},
    {OPC_MOVE_SLOTS, &station::on_move_slots},
    {OPC_LINK_SLOTS, &station::on_link_slots},
    {OPC_UNLINK_SLOTS, &station::on_unlink_slots},
    {OPC_WR_SL_DATA, &station::on_wr_sl_data},
    {OPC_IMM_PACKET, &station::on_imm_packet},
};

station::station(const options& opts, station_io& io)
    : opts_(opts), io_(io), loco_slots_(std::clamp(opts.loco_slots, 1, 119)) {
    slots_.fill(free_slot);
    slots_[0] = system_slot;
    for (int n = 120; n < 128; ++n)
        slots_[static_cast<std::size_t>(n)] = system_slot;
    turnouts_.fill(turnout_state::unknown);
    for (const sim::main_decoder& d : opts.main_decoders)
        on_main_.emplace_back(d);
    // Other throttles hold the top slots, where the background traffic turns their knobs.
    static constexpr std::uint16_t locos[] = {3, 44, 1234, 6502, 212, 58, 2001, 9, 765, 4014};
    const int held = std::clamp(opts.other_throttles, 0, std::min(loco_slots_, 10));
    for (int k = 0; k < held; ++k) {
        const auto adr = locos[k];
        slot_image& s = slots_[static_cast<std::size_t>(loco_slots_ - k)];
        s.stat1 = stat_in_use | 0x03;
        s.adr = static_cast<u8>(adr & 0x7F);
        s.adr2 = static_cast<u8>(adr >> 7);
        s.id1 = static_cast<u8>(0x10 + k); // throttle IDs, 0x0200 and up
        s.id2 = 0x04;
    }
}

void station::hear(const vrk_loconet_msg& m, sim_time heard, sim_time reply_at,
                   const request_faults& f) {
    for (const handler_row& row : handlers)
        if (row.opc == m.opc) return (this->*row.handle)(m, heard, reply_at, f);
}

// ---- Replies ---------------------------------------------------------------------------

void station::long_ack(u8 request, u8 ack1, sim_time at) {
    io_.put(with_checksum({OPC_LONG_ACK, static_cast<u8>(request & 0x7F), ack1, 0}), at,
            party::station, request);
}

void station::send_slot(int n, sim_time at, u8 request) {
    const u8 s = static_cast<u8>(n & 0x7F);
    std::vector<u8> b;
    if (s == SLOT_FAST_CLOCK) {
        const long counts = clock_counts(at);
        const long minutes = clock_.minute0 + counts / counts_per_minute;
        const int frac = frac_base + static_cast<int>(counts % counts_per_minute);
        b = {OPC_SL_RD_DATA,
             14,
             s,
             static_cast<u8>(clock_.rate),
             static_cast<u8>(frac & 0x7F),
             static_cast<u8>(frac >> 7),
             minutes_byte(minutes % 60),
             trk_,
             hours_byte(minutes / 60 % 24),
             static_cast<u8>(minutes / 1440 % 128),
             clock_.cntrl,
             clock_.id1,
             clock_.id2,
             0};
    } else if (s == SLOT_PROGRAMMER) {
        b = {OPC_SL_RD_DATA, 14, s};
        b.insert(b.end(), last_task_.begin(), last_task_.end());
        b[7] = trk_;
        b.push_back(0);
    } else {
        const slot_image& v = slots_[s];
        b = {OPC_SL_RD_DATA, 14,    s,      v.stat1, v.adr, v.spd, v.dirf,
             trk_,           v.ss2, v.adr2, v.snd,   v.id1, v.id2, 0};
    }
    io_.put(with_checksum(std::move(b)), at, party::station, request);
}

// ---- DCC packets -----------------------------------------------------------------------

// A packet to put on the track: taken (B4 6D 7F); the station's queue never fills here.
void station::on_imm_packet(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                            const request_faults&) {
    long_ack(m.opc, 0x7F, reply_at);
}

// ---- Track power -----------------------------------------------------------------------

void station::on_power(const vrk_loconet_msg& m, sim_time, sim_time, const request_faults&) {
    switch (m.opc) {
    case OPC_GPON:
        trk_ = static_cast<u8>(trk_ | trk_power | trk_idle);
        break;
    case OPC_GPOFF:
        trk_ = static_cast<u8>((trk_ & ~trk_power) | trk_idle);
        break;
    default:
        trk_ = static_cast<u8>(trk_ & ~trk_idle);
        break; // OPC_IDLE: emergency stop
    }
}

// ---- Slots -----------------------------------------------------------------------------

void station::on_rq_sl_data(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                            const request_faults&) {
    send_slot(m.u.rq_sl_data.slot, reply_at, m.opc);
}

void station::on_loco_adr(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                          const request_faults&) {
    const u8 hi = m.raw[1], lo = m.raw[2];
    for (int n = 1; n <= loco_slots_; ++n) {
        const slot_image& s = slots_[static_cast<std::size_t>(n)];
        if (s.adr == lo && s.adr2 == hi) return send_slot(n, reply_at, m.opc);
    }
    for (int n = 1; n <= loco_slots_; ++n) {
        slot_image& s = slots_[static_cast<std::size_t>(n)];
        if ((s.stat1 & stat_activity) == 0) {
            s = free_slot; // stays FREE until the throttle's null move takes it
            s.adr = lo;
            s.adr2 = hi;
            return send_slot(n, reply_at, m.opc);
        }
    }
    long_ack(m.opc, 0x00, reply_at);
}

void station::on_move_slots(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                            const request_faults&) {
    const int src = m.u.slot_move.slot, dst = m.u.slot_move.dst_slot;
    auto refuse = [&] { long_ack(m.opc, 0x00, reply_at); };
    if (src == 0) { // dispatch get
        if (dispatch_ == 0) return refuse();
        const int n = std::exchange(dispatch_, 0);
        return send_slot(n, reply_at, m.opc);
    }
    if (!loco_slot(src)) return refuse();
    slot_image& s = slots_[static_cast<std::size_t>(src)];
    if (dst == 0) { // dispatch put
        if (s.stat1 & stat_conup) return refuse();
        dispatch_ = src;
        s.stat1 = static_cast<u8>((s.stat1 & ~stat_activity) | stat_common);
        return send_slot(src, reply_at, m.opc);
    }
    if (!loco_slot(dst)) return refuse();
    if (src == dst) { // null move: the throttle takes the slot
        s.stat1 = static_cast<u8>(s.stat1 | stat_in_use);
        return send_slot(src, reply_at, m.opc);
    }
    slot_image& d = slots_[static_cast<std::size_t>(dst)];
    if ((s.stat1 & stat_activity) == stat_in_use || (d.stat1 & stat_activity) == stat_in_use)
        return refuse();
    d = s;
    s = free_slot;
    if (dispatch_ == src) dispatch_ = 0;
    send_slot(dst, reply_at, m.opc);
}

void station::on_link_slots(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                            const request_faults&) {
    const int sl1 = m.u.slot_move.slot, sl2 = m.u.slot_move.dst_slot;
    bool ok = loco_slot(sl1) && loco_slot(sl2) && sl1 != sl2 &&
              !(slots_[static_cast<std::size_t>(sl1)].stat1 & stat_conup);
    // Linking under a slot that already hangs below sl1 would make a ring.
    for (int n = sl2, hops = 0; ok && hops < 128; ++hops) {
        const slot_image& s = slots_[static_cast<std::size_t>(n)];
        if (!(s.stat1 & stat_conup)) break;
        n = s.spd;
        if (n == sl1 || !loco_slot(n)) ok = false;
    }
    if (!ok) return long_ack(m.opc, 0x00, reply_at);
    slot_image& up = slots_[static_cast<std::size_t>(sl1)];
    slot_image& top = slots_[static_cast<std::size_t>(sl2)];
    up.stat1 = static_cast<u8>(stat_conup | (top.stat1 & stat_activity) | (up.stat1 & 0x0F));
    up.spd = static_cast<u8>(sl2); // an up-linked slot's speed byte points at its top
    top.stat1 = static_cast<u8>(top.stat1 | stat_condn);
    send_slot(sl1, reply_at, m.opc);
}

void station::on_unlink_slots(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                              const request_faults&) {
    const int sl1 = m.u.slot_move.slot, sl2 = m.u.slot_move.dst_slot;
    if (!loco_slot(sl1) || !loco_slot(sl2)) return long_ack(m.opc, 0x00, reply_at);
    slot_image& up = slots_[static_cast<std::size_t>(sl1)];
    if (!(up.stat1 & stat_conup) || up.spd != sl2) return long_ack(m.opc, 0x00, reply_at);
    up.stat1 = static_cast<u8>(up.stat1 & ~stat_conup);
    up.spd = 0;
    const bool still_linked = std::any_of(slots_.begin(), slots_.end(), [&](const slot_image& s) {
        return (s.stat1 & stat_conup) && s.spd == sl2;
    });
    if (!still_linked) {
        slot_image& top = slots_[static_cast<std::size_t>(sl2)];
        top.stat1 = static_cast<u8>(top.stat1 & ~stat_condn);
    }
    send_slot(sl1, reply_at, m.opc);
}

void station::on_slot_stat1(const vrk_loconet_msg& m, sim_time, sim_time, const request_faults&) {
    const int n = m.raw[1];
    if (!loco_slot(n)) return;
    slot_image& s = slots_[static_cast<std::size_t>(n)];
    // Activity and decoder type change; the consist links stay as the link messages left them.
    s.stat1 = static_cast<u8>((s.stat1 & (stat_conup | stat_condn)) | (m.raw[2] & 0x37));
}

void station::on_loco_cmd(const vrk_loconet_msg& m, sim_time, sim_time, const request_faults&) {
    const int n = m.raw[1];
    if (!loco_slot(n)) return;
    slot_image& s = slots_[static_cast<std::size_t>(n)];
    const u8 v = m.raw[2];
    switch (m.opc) {
    case OPC_LOCO_SPD:
        if (!(s.stat1 & stat_conup)) s.spd = v; // an up-linked slot's speed is its top's
        break;
    case OPC_LOCO_DIRF:
        s.dirf = static_cast<u8>(v & 0x3F);
        break;
    case OPC_LOCO_SND:
        s.snd = static_cast<u8>(v & 0x0F);
        break;
    default:
        s.dirf = static_cast<u8>((s.dirf & 0x20) | (v & 0x1F));
        break; // consist functions
    }
}

void station::on_wr_sl_data(const vrk_loconet_msg& m, sim_time heard, sim_time reply_at,
                            const request_faults& f) {
    const u8* r = m.raw;
    const int n = r[2];
    if (n == SLOT_PROGRAMMER) return start_task(m, reply_at, f);
    if (n == SLOT_FAST_CLOCK) {
        write_clock(r, heard);
        return long_ack(m.opc, 0x7F, reply_at);
    }
    if (!loco_slot(n)) return long_ack(m.opc, 0x00, reply_at);
    // TRK in a slot write is the writer's copy of the global byte, not a request to change it.
    slots_[static_cast<std::size_t>(n)] = {r[3], r[4], r[5], r[6], r[8], r[9], r[10], r[11], r[12]};
    long_ack(m.opc, 0x7F, reply_at);
}

// ---- Fast clock ------------------------------------------------------------------------

void station::write_clock(const u8* r, sim_time heard) {
    if (!(r[10] & 0x40)) return; // not valid clock data: ignored, as throttles do
    clock_.rate = r[3];
    clock_.minute0 = long{r[9]} * 1440 + hours_of(r[8]) * 60 + minutes_of(r[6]);
    clock_.frac0 = 0;
    clock_.t0 = heard;
    clock_.cntrl = r[10];
    clock_.id1 = r[11];
    clock_.id2 = r[12];
}

// Fast-clock counts since the clock's last setting, its starting fraction included.
long station::clock_counts(sim_time at) const {
    const long elapsed = at > clock_.t0 ? static_cast<long>((at - clock_.t0) / clock_tick) : 0;
    return clock_.frac0 + elapsed * clock_.rate;
}

clock_state station::clock(sim_time now) const {
    const long minutes = clock_.minute0 + clock_counts(now) / counts_per_minute;
    return {clock_.rate,
            static_cast<int>(minutes / 1440 % 128),
            static_cast<int>(minutes / 60 % 24),
            static_cast<int>(minutes % 60),
            clock_.cntrl,
            clock_.id1,
            clock_.id2};
}

// ---- Turnouts --------------------------------------------------------------------------

void station::set_position(int sw, bool closed) {
    turnouts_[static_cast<std::size_t>(sw - 1)] =
        closed ? turnout_state::closed : turnout_state::thrown;
}

void station::on_sw_req(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                        const request_faults& f) {
    const auto& v = m.u.sw_req;
    const bool with_ack = m.opc == OPC_SW_ACK;
    if (f.switch_full) return long_ack(m.opc, 0x00, reply_at);
    if (!with_ack && opts_.switch_refused_when_off && !(trk_ & trk_power))
        return long_ack(m.opc, 0x00, reply_at);
    // Senders pulse the output: ON moves the turnout, the OFF that follows only ends the pulse.
    if (v.sw_on) {
        set_position(v.sw, v.sw_closed != 0);
        if (opts_.switch_reports) {
            vrk_loconet_msg rep;
            rep.opc = OPC_SW_REP;
            rep.u.sw_rep = {v.sw, 1, v.sw_closed, static_cast<u8>(!v.sw_closed), 0, 0};
            encode_msg(rep);
            io_.put({rep.raw, rep.raw + rep.len}, reply_at, party::node, m.opc);
        }
    }
    if (with_ack) long_ack(m.opc, 0x7F, reply_at);
}

void station::on_sw_state(const vrk_loconet_msg& m, sim_time, sim_time reply_at,
                          const request_faults&) {
    // Never-commanded turnouts read thrown, as a zeroed table does.
    const bool closed =
        turnouts_[static_cast<std::size_t>(m.u.sw_state.sw - 1)] == turnout_state::closed;
    long_ack(m.opc, closed ? 0x30 : 0x50, reply_at);
}

// ---- Sensors ---------------------------------------------------------------------------

void station::on_input_rep(const vrk_loconet_msg& m, sim_time, sim_time, const request_faults&) {
    // Numbered as layout programs count them: both inputs of an address, from 1.
    const int n = m.u.input_rep.sw * 2 + (m.u.input_rep.aux ? 0 : 1);
    sensors_[static_cast<std::size_t>(n)] = m.u.input_rep.hi != 0;
    sensors_seen_[static_cast<std::size_t>(n)] = true;
}

std::optional<bool> station::sensor(int n) const {
    if (n < 1 || n > 4096 || !sensors_seen_[static_cast<std::size_t>(n - 1)]) return std::nullopt;
    return sensors_[static_cast<std::size_t>(n - 1)];
}

turnout_state station::turnout(int sw) const {
    return sw >= 1 && sw <= 2048 ? turnouts_[static_cast<std::size_t>(sw - 1)]
                                 : turnout_state::unknown;
}

void station::set_turnout(int sw, turnout_state t) {
    if (sw >= 1 && sw <= 2048) turnouts_[static_cast<std::size_t>(sw - 1)] = t;
}

slot_image station::slot(int n) const {
    return n >= 0 && n < 128 ? slots_[static_cast<std::size_t>(n)] : slot_image{};
}

void station::set_slot(int n, const slot_image& s) {
    if (n >= 0 && n < 128) slots_[static_cast<std::size_t>(n)] = s;
}

// ---- Programmer ------------------------------------------------------------------------

void station::start_task(const vrk_loconet_msg& m, sim_time reply_at, const request_faults& f) {
    const u8 pcmd = m.u.prog.pcmd;
    if (pcmd == 0) { // abort: the running task ends at once with "user aborted"
        if (task_) {
            task_->pstat = 0x08;
            task_->write = false;
            finish_task(task_->id, reply_at);
        }
        return;
    }
    const int mode = pcmd & 0x3C;
    // The main has no part in the programming track's task: ops tasks are taken meanwhile.
    if (mode & 0x04) return start_ops_task(m, reply_at, f);
    const bool write = (pcmd & 0x40) != 0;
    const bool paged = mode == 0x20, direct = mode == 0x28, reg = mode == 0x10 || mode == 0x30;
    const bool bits = mode == 0x08; // direct, the byte read and written by bit operations
    const bool service = paged || direct || reg || bits;
    u8 ack1;
    if (task_)
        ack1 = 0x00; // busy: the task is refused
    else
        ack1 = service ? 0x01 : 0x7F; // the reserved modes: not implemented
    if (f.prog_ack) ack1 = *f.prog_ack;
    long_ack(m.opc, ack1, reply_at);
    if (task_ || !service || (ack1 != 0x01 && ack1 != 0x40)) return;

    task t;
    t.id = next_task_++;
    std::copy(m.raw, m.raw + 14, t.request.begin());
    t.write = write;
    t.cv = m.u.prog.cv;
    t.final_reply = ack1 == 0x01 && f.prog_final;
    const u8 data = static_cast<u8>(m.u.prog.cv_data);
    const prog_timing& pt = opts_.programmer;
    const auto page = paged ? pt.step : std::chrono::microseconds{0};
    const bool absent = absent_[static_cast<std::size_t>(t.cv - 1)] || (reg && t.cv > 8);
    // Every value verified, none acknowledged; by bits, each bit both ways and the byte.
    const auto full_scan = (bits ? 17 : 256) * pt.step;
    std::chrono::microseconds took;
    if (track_ == prog_track::empty) {
        t.pstat = 0x01;
        took = pt.setup;
    } else if (track_ == prog_track::deaf && paged) {
        // The page-register write goes unacknowledged, and so does the read behind it.
        t.pstat = write ? 0x02 : 0x04;
        took = pt.setup + page;
    } else if (track_ == prog_track::deaf || absent) {
        t.pstat = write ? 0x02 : 0x04; // a read verifies every value in vain
        took = pt.setup + page + (write ? pt.step : full_scan);
    } else if (write) {
        t.value = data;
        if (decoder_cvs::read_only(t.cv) && !decoder_cvs::resets(t.cv, data)) t.pstat = 0x02;
        took = pt.setup + page + pt.step;
    } else if (bits) {
        // Eight bit verifies, then the byte they make verified once.
        t.value = cvs_.get(t.cv);
        took = pt.setup + 9 * pt.step;
    } else {
        // A read verifies values one by one, from the guess the request carried.
        t.value = cvs_.get(t.cv);
        took = pt.setup + page + (std::abs(int{t.value} - int{data}) + 1) * pt.step;
    }
    trk_ = static_cast<u8>(trk_ | trk_prog_busy);
    task_ = t;
    const std::uint64_t id = t.id;
    io_.at(reply_at + took, [this, id](sim_time done) { finish_task(id, done); });
}

void station::finish_task(std::uint64_t id, sim_time done) {
    if (!task_ || task_->id != id) return; // aborted meanwhile
    const task t = *task_;
    task_.reset();
    if (t.write && t.pstat == 0) cvs_.write(t.cv, t.value);
    trk_ = static_cast<u8>(trk_ & ~trk_prog_busy);
    std::vector<u8> b =
        task_reply({t.request.begin(), t.request.end()}, t.pstat, !t.write, t.value);
    if (t.final_reply)
        io_.put(std::move(b), done, party::station, OPC_WR_SL_DATA);
    else
        io_.note(done, "programmer task done, no final reply");
}

// The task's request turned into its final reply: status, TRK, and the value a read found.
// The programmer slot reads back as it.
std::vector<u8> station::task_reply(std::vector<u8> b, u8 pstat, bool read, u8 value) {
    b[0] = OPC_SL_RD_DATA;
    b[4] = pstat;
    b[7] = trk_;
    if (read && pstat == 0) {
        b[8] = static_cast<u8>((b[8] & ~0x02) | ((value >> 6) & 0x02));
        b[10] = static_cast<u8>(value & 0x7F);
    }
    b = with_checksum(std::move(b));
    std::copy(b.begin() + 3, b.begin() + 13, last_task_.begin());
    return b;
}

// Operations mode: the station sends the decoder its CV packet on the main. Without a
// detector (no decoders placed) nothing comes back: a write is taken blind (B4 6F 40) and a
// read cannot be done (B4 6F 7F). With one, a task that awaits the answer is taken (01) and
// ends with the value the loco's decoder reported, or a failure status when no decoder of
// that address answered.
void station::start_ops_task(const vrk_loconet_msg& m, sim_time reply_at, const request_faults& f) {
    const u8 pcmd = m.u.prog.pcmd;
    const bool write = (pcmd & 0x40) != 0;
    const bool feedback = (pcmd & 0x08) != 0 || !write; // a read always awaits the answer
    const bool bytes = (pcmd & 0x20) != 0;
    const int loco = m.u.prog.ops_adr, cv = m.u.prog.cv;
    const u8 data = static_cast<u8>(m.u.prog.cv_data);
    const bool detector = !on_main_.empty();
    u8 ack1;
    if (!bytes)
        ack1 = 0x7F; // bit operations on the main: not implemented
    else if (feedback && detector)
        ack1 = 0x01;
    else
        ack1 = write ? 0x40 : 0x7F;
    if (f.prog_ack) ack1 = *f.prog_ack;
    long_ack(m.opc, ack1, reply_at);
    if (ack1 != 0x01 && ack1 != 0x40) return;

    mobile_decoder* d = nullptr;
    for (mobile_decoder& candidate : on_main_)
        if (candidate.address == loco) d = &candidate;
    const bool written = write && d && d->cvs.write(cv, data);
    io_.note(reply_at, "DCC on the main to loco " + std::to_string(loco) + ": " +
                           (write ? "write CV" + std::to_string(cv) + " = " + std::to_string(data)
                                  : "verify CV" + std::to_string(cv)) +
                           (d ? "" : ", no decoder of that address"));
    if (ack1 != 0x01 || !f.prog_final) return;
    // Read: 0x04, no read answer; write: 0x02, no write answer (or a read-only CV).
    const u8 pstat = write ? (written ? 0x00 : 0x02) : (d ? 0x00 : 0x04);
    std::vector<u8> b(m.raw, m.raw + 14);
    const u8 value = d ? d->cvs.get(cv) : 0;
    io_.at(reply_at + opts_.programmer.step, [this, b, pstat, write, value](sim_time done) {
        io_.put(task_reply(b, pstat, !write, value), done, party::station, OPC_WR_SL_DATA);
    });
}

const mobile_decoder* station::main_decoder(int address) const {
    for (const mobile_decoder& d : on_main_)
        if (d.address == address) return &d;
    return nullptr;
}

std::uint8_t station::cv(int n) const {
    return cvs_.get(n);
}

void station::set_cv(int n, u8 v) {
    cvs_.set(n, v);
}

void station::set_cv_present(int n, bool present) {
    if (n >= 1 && n <= 1024) absent_[static_cast<std::size_t>(n - 1)] = !present;
}

} // namespace ferrovane::sim
