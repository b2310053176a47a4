#include "sim/traffic.hpp"

#include "msg/loconet_msg.hpp"

#include <algorithm>

namespace ferrovane::sim {

namespace {

using u8 = std::uint8_t;

} // namespace

background::background(double messages_per_second, std::uint64_t seed, int loco_slots,
                       sim_time byte_time)
    : mean_ns_(1e9 / messages_per_second), rng_(seed), loco_slots_(loco_slots), bt_(byte_time) {}

std::optional<timed_message> background::next(std::string&) {
    const double jitter = 0.5 + static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    start_ += sim_time{std::max<long>(1, static_cast<long>(mean_ns_ * jitter))};
    vrk_loconet_msg m;
    const std::uint64_t kind = rng_() % 100;
    if (kind < 35) {
        m.opc = OPC_INPUT_REP;
        m.u.input_rep = {static_cast<std::uint16_t>(rng_() % 2048), static_cast<u8>(rng_() % 2),
                         static_cast<u8>(rng_() % 2)};
    } else if (kind < 50) {
        const u8 closed = static_cast<u8>(rng_() % 2);
        m.opc = OPC_SW_REP;
        m.u.sw_rep = {static_cast<std::uint16_t>(1 + rng_() % 2048),
                      1,
                      closed,
                      static_cast<u8>(!closed),
                      0,
                      0};
    } else if (kind < 85) {
        // Other throttles drive the top ten loco slots.
        const int top = std::clamp(loco_slots_, 1, 119);
        const int low = std::max(1, top - 9);
        const u8 slot = static_cast<u8>(
            low + static_cast<int>(rng_() % static_cast<std::uint64_t>(top - low + 1)));
        const std::uint64_t what = rng_() % 3;
        if (what == 0) {
            m.opc = OPC_LOCO_SPD;
            m.u.loco_spd = {slot, static_cast<u8>(rng_() % 128)};
        } else if (what == 1) {
            const std::uint64_t b = rng_();
            m.opc = OPC_LOCO_DIRF;
            m.u.loco_dirf = {slot,
                             static_cast<u8>(b & 1),
                             static_cast<u8>((b >> 1) & 1),
                             static_cast<u8>((b >> 2) & 1),
                             static_cast<u8>((b >> 3) & 1),
                             static_cast<u8>((b >> 4) & 1),
                             static_cast<u8>((b >> 5) & 1)};
        } else {
            const std::uint64_t b = rng_();
            m.opc = OPC_LOCO_SND;
            m.u.loco_snd = {slot, static_cast<u8>(b & 1), static_cast<u8>((b >> 1) & 1),
                            static_cast<u8>((b >> 2) & 1), static_cast<u8>((b >> 3) & 1)};
        }
    } else {
        m.opc = OPC_RQ_SL_DATA; // a throttle pings the fast clock; the station answers
        m.u.rq_sl_data.slot = SLOT_FAST_CLOCK;
    }
    encode_msg(m);
    // Its time is when its last byte ends: it starts at the drawn instant.
    return timed_message{start_ + static_cast<long>(m.len) * bt_, {m.raw, m.raw + m.len}};
}

void player::play(std::unique_ptr<traffic_source> source, sim_time start) {
    ++generation_; // what an earlier source still has waiting is not played
    wire_.cancel(owner_);
    source_ = std::move(source);
    start_ = start;
    if (source_) next(start);
}

void player::stop() {
    play(nullptr, sim_time{0});
}

void player::next(sim_time now) {
    std::string note;
    std::optional<timed_message> m = source_->next(note);
    if (!m || m->bytes.empty()) {
        if (!note.empty())
            log_.add({.at = now, .kind = log_kind::event, .who = party::sim, .note = note});
        source_.reset();
        return;
    }
    // Its last byte ends at its time, as when it was recorded. One that is late already goes
    // after the wire's present, not back-dated: a source faster than the line then takes a
    // turn of the bus thread per message instead of keeping it catching up for ever.
    const sim_time start =
        std::max(start_ + m->at - static_cast<long>(m->bytes.size()) * wire_.byte_time(),
                 wire_.horizon() + sim_time{1});
    wire_.put({.who = party::node,
               .bytes = std::move(m->bytes),
               .earliest = start,
               .owner = owner_,
               .then = [this, generation = generation_](sim_time end) {
                   if (generation == generation_ && source_) next(end);
               }});
}

} // namespace ferrovane::sim
