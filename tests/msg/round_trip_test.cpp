// Encode random field values, send the bytes through framing and decoding as the echo would
// travel, and expect the same fields back. Seeded: FERROVANE_SEED=<n> replays a failure.
#include "msg/framing.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>

namespace {

class draw {
public:
    explicit draw(std::uint64_t seed) : rng_(seed) {}
    // Uniform in lo..hi; mt19937_64's output is fixed by the standard, so a seed replays
    // on every compiler.
    std::uint16_t range(unsigned lo, unsigned hi) {
        return static_cast<std::uint16_t>(lo + rng_() % (hi - lo + 1));
    }
    // Each field in turn (a fold over the comma runs left to right).
    template <typename... F>
    void flags(F&... f) {
        ((f = static_cast<std::uint8_t>(range(0, 1))), ...);
    }
    // Data bytes, which the caller keeps below 0x80.
    template <typename... F>
    void bytes7(F&... f) {
        ((f = static_cast<std::uint8_t>(range(0, 0x7F))), ...);
    }

private:
    std::mt19937_64 rng_;
};

template <typename V>
void fill_trk(V& v, draw& d) {
    d.flags(v.trk_prog_busy, v.trk_mlok1, v.trk_idle, v.trk_power);
}
void fill_dirf(vrk_loconet_msg& m, draw& d) {
    auto& v = m.u.loco_dirf;
    d.bytes7(v.slot);
    d.flags(v.dir, v.light, v.f1, v.f2, v.f3, v.f4);
}
void fill_sw_req(vrk_loconet_msg& m, draw& d) {
    m.u.sw_req.sw = d.range(1, 2048);
    d.flags(m.u.sw_req.sw_closed, m.u.sw_req.sw_on);
}
void fill_slot_move(vrk_loconet_msg& m, draw& d) {
    d.bytes7(m.u.slot_move.slot, m.u.slot_move.dst_slot);
}
void fill_fast_clock(vrk_loconet_msg& m, draw& d) {
    auto& v = m.u.fast_clock;
    m.slot_kind = SLOT_FAST_CLOCK;
    d.bytes7(v.clk_rate, v.frac_minsl, v.frac_minsh, v.mins_60, v.hrs_24, v.days, v.clk_cntrl,
             v.id1, v.id2);
    fill_trk(v, d);
}
void fill_prog(vrk_loconet_msg& m, draw& d) {
    auto& v = m.u.prog;
    m.slot_kind = SLOT_PROGRAMMER;
    d.bytes7(v.pcmd, v.pstat);
    v.ops_adr = d.range(0, 0x3FFF);
    fill_trk(v, d);
    v.cv = d.range(1, 1024);
    v.cv_data = d.range(0, 255);
}
void fill_sl_data(vrk_loconet_msg& m, draw& d) {
    auto& v = m.u.sl_data;
    do
        d.bytes7(v.slot);
    while (v.slot == SLOT_FAST_CLOCK || v.slot == SLOT_PROGRAMMER);
    v.adr = d.range(0, 0x3FFF);
    v.stype = static_cast<std::uint8_t>(d.range(0, 7));
    d.flags(v.conup, v.condn, v.busy, v.active, v.dir, v.light, v.f1, v.f2, v.f3, v.f4, v.f5, v.f6,
            v.f7, v.f8);
    fill_trk(v, d);
    d.bytes7(v.spd, v.ss2, v.id1, v.id2);
}

struct variant {
    const char* name;
    std::uint8_t opc;
    std::function<void(vrk_loconet_msg&, draw&)> fill;
    bool want_reply;
};

// clang-format off
const variant variants[] = {
    {"OPC_GPOFF", OPC_GPOFF, [](vrk_loconet_msg&, draw&) {}, false},
    {"OPC_GPON", OPC_GPON, [](vrk_loconet_msg&, draw&) {}, false},
    {"OPC_IDLE", OPC_IDLE, [](vrk_loconet_msg&, draw&) {}, false},
    {"OPC_LOCO_SPD", OPC_LOCO_SPD,
     [](vrk_loconet_msg& m, draw& d) { d.bytes7(m.u.loco_spd.slot, m.u.loco_spd.spd); }, false},
    {"OPC_LOCO_DIRF", OPC_LOCO_DIRF, fill_dirf, false},
    {"OPC_CONSIST_FUNC", OPC_CONSIST_FUNC, fill_dirf, false},
    {"OPC_LOCO_SND", OPC_LOCO_SND,
     [](vrk_loconet_msg& m, draw& d) {
         auto& v = m.u.loco_snd;
         d.bytes7(v.slot);
         d.flags(v.f5, v.f6, v.f7, v.f8);
     },
     false},
    {"OPC_SW_REQ", OPC_SW_REQ, fill_sw_req, false},
    {"OPC_SW_ACK", OPC_SW_ACK, fill_sw_req, true},
    {"OPC_SW_STATE", OPC_SW_STATE,
     [](vrk_loconet_msg& m, draw& d) { m.u.sw_state.sw = d.range(1, 2048); }, true},
    {"OPC_SW_REP", OPC_SW_REP,
     [](vrk_loconet_msg& m, draw& d) {
         auto& v = m.u.sw_rep;
         v.sw = d.range(1, 2048);
         d.flags(v.turnout);
         // Decoding fills only the flags of the report's own form.
         if (v.turnout)
             d.flags(v.closed_on, v.thrown_on);
         else
             d.flags(v.aux, v.hi);
     },
     false},
    {"OPC_INPUT_REP", OPC_INPUT_REP,
     [](vrk_loconet_msg& m, draw& d) {
         m.u.input_rep.sw = d.range(0, 2047);
         d.flags(m.u.input_rep.aux, m.u.input_rep.hi);
     },
     false},
    {"OPC_SLOT_STAT1", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m, draw& d) {
         auto& v = m.u.slot_stat1;
         d.bytes7(v.slot);
         d.flags(v.conup, v.condn, v.busy, v.active);
         v.stype = static_cast<std::uint8_t>(d.range(0, 7));
     },
     false},
    {"OPC_UNLINK_SLOTS", OPC_UNLINK_SLOTS, fill_slot_move, true},
    {"OPC_LINK_SLOTS", OPC_LINK_SLOTS, fill_slot_move, true},
    {"OPC_MOVE_SLOTS", OPC_MOVE_SLOTS, fill_slot_move, true},
    {"OPC_RQ_SL_DATA", OPC_RQ_SL_DATA,
     [](vrk_loconet_msg& m, draw& d) { d.bytes7(m.u.rq_sl_data.slot); }, true},
    {"OPC_LOCO_ADR", OPC_LOCO_ADR,
     [](vrk_loconet_msg& m, draw& d) { d.bytes7(m.u.loco_adr.adr_lo, m.u.loco_adr.adr_hi); },
     true},
    {"OPC_SL_RD_DATA fast clock", OPC_SL_RD_DATA, fill_fast_clock, false},
    {"OPC_WR_SL_DATA fast clock", OPC_WR_SL_DATA, fill_fast_clock, false},
    {"OPC_SL_RD_DATA programmer", OPC_SL_RD_DATA, fill_prog, true},
    {"OPC_WR_SL_DATA programmer", OPC_WR_SL_DATA, fill_prog, true},
    {"OPC_SL_RD_DATA slot data", OPC_SL_RD_DATA, fill_sl_data, false},
    {"OPC_WR_SL_DATA slot data", OPC_WR_SL_DATA, fill_sl_data, true},
};
// clang-format on

std::uint64_t test_seed() {
    if (const char* s = std::getenv("FERROVANE_SEED")) return std::strtoull(s, nullptr, 0);
    return std::random_device{}();
}

} // namespace

TEST(RoundTrip, RandomFieldsComeBackThroughFramingAndDecoding) {
    const std::uint64_t seed = test_seed();
    std::cout << "round trip seed: FERROVANE_SEED=" << seed << "\n";
    RecordProperty("seed", std::to_string(seed));
    draw d(seed);
    constexpr int rounds = 2000;

    vrk_byte_queue q(16);
    for (const variant& v : variants) {
        for (int i = 0; i < rounds; ++i) {
            vrk_loconet_msg sent;
            sent.opc = v.opc;
            v.fill(sent, d);
            ASSERT_TRUE(encode_msg(sent)) << v.name;
            ASSERT_EQ(sent.want_reply, v.want_reply) << v.name;

            q.append(sent.raw, static_cast<std::size_t>(sent.len));
            vrk_loconet_msg echo;
            ASSERT_EQ(take_msg(q, echo), take_result::taken) << v.name;
            ASSERT_TRUE(q.empty());
            const std::string wire = msgtest::wire_of(sent);
            ASSERT_TRUE(decode_msg(echo)) << v.name << ": " << wire << " (seed " << seed << ")";

            EXPECT_EQ(echo.len, sent.len);
            EXPECT_EQ(echo.slot_kind, sent.slot_kind);
            // The texts make a mismatch readable; the field bytes make it exact.
            EXPECT_EQ(msgtest::text_of(echo), msgtest::text_of(sent)) << wire;
            if (std::memcmp(&echo.u, &sent.u, sizeof sent.u) != 0) {
                ADD_FAILURE() << v.name << ": fields differ after " << wire << " (seed " << seed
                              << ", round " << i << ")\n  sent "
                              << msgtest::to_hex(msgtest::fields_of(sent)) << "\n  back "
                              << msgtest::to_hex(msgtest::fields_of(echo));
                return;
            }
        }
    }
}
