// Encoding of a command's fields into wire bytes, and which commands await a reply.
#include "tests/msg/msg_test_support.hpp"

#include <algorithm>
#include <functional>

using msgtest::bytes;

namespace {

struct encode_case {
    const char* name;
    std::uint8_t opc;
    std::function<void(vrk_loconet_msg&)> fill;
    const char* wire;
    bool want_reply;
};

void nothing(vrk_loconet_msg&) {}

// One slot's data, with every packed byte holding a mix of set and clear bits.
void slot_3(vrk_loconet_msg& m) {
    auto& v = m.u.sl_data;
    v.slot = 3;
    v.busy = v.active = 1;
    v.stype = 3;
    v.adr = 130;
    v.spd = 0x45;
    v.dir = v.f1 = v.f3 = 1;
    v.trk_prog_busy = v.trk_mlok1 = v.trk_power = 1;
    v.ss2 = 0x11;
    v.f6 = v.f8 = 1;
    v.id1 = 0x12;
    v.id2 = 0x34;
}

// clang-format off
const encode_case cases[] = {
    {"gpon", OPC_GPON, nothing, "83 7C", false},
    {"gpoff", OPC_GPOFF, nothing, "82 7D", false},
    {"idle", OPC_IDLE, nothing, "85 7A", false},
    {"loco_spd", OPC_LOCO_SPD, [](vrk_loconet_msg& m) { m.u.loco_spd = {3, 20}; }, "A0 03 14 48",
     false},
    {"loco_dirf", OPC_LOCO_DIRF, [](vrk_loconet_msg& m) { m.u.loco_dirf = {1, 1, 1, 1, 0, 0, 1}; },
     "A1 01 39 66", false},
    // A flag counts as set whatever non-zero value it holds.
    {"loco_dirf_any_nonzero_flag", OPC_LOCO_DIRF,
     [](vrk_loconet_msg& m) { m.u.loco_dirf = {2, 0xFF, 0, 0, 7, 0, 0}; }, "A1 02 22 7E", false},
    {"consist_func", OPC_CONSIST_FUNC,
     [](vrk_loconet_msg& m) { m.u.loco_dirf = {1, 1, 1, 1, 0, 0, 1}; }, "B6 01 39 71", false},
    {"loco_snd", OPC_LOCO_SND, [](vrk_loconet_msg& m) { m.u.loco_snd = {7, 1, 0, 0, 1}; },
     "A2 07 09 53", false},
    {"sw_req_first_switch", OPC_SW_REQ, [](vrk_loconet_msg& m) { m.u.sw_req = {1, 1, 1}; },
     "B0 00 30 7F", false},
    {"sw_req_last_switch", OPC_SW_REQ, [](vrk_loconet_msg& m) { m.u.sw_req.sw = 2048; },
     "B0 7F 0F 3F", false},
    {"sw_req_middle_switch", OPC_SW_REQ, [](vrk_loconet_msg& m) { m.u.sw_req.sw = 659; },
     "B0 12 05 58", false},
    {"sw_ack", OPC_SW_ACK, [](vrk_loconet_msg& m) { m.u.sw_req = {1, 1, 1}; }, "BD 00 30 72",
     true},
    {"sw_state_first", OPC_SW_STATE, [](vrk_loconet_msg& m) { m.u.sw_state.sw = 1; },
     "BC 00 00 43", true},
    {"sw_state_last", OPC_SW_STATE, [](vrk_loconet_msg& m) { m.u.sw_state.sw = 2048; },
     "BC 7F 0F 33", true},
    // sw_rep fields: sw, turnout, closed_on, thrown_on, aux, hi.
    {"sw_rep_sensor_aux_lo", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 0, 0, 0, 1, 0}; }, "B1 09 40 07", false},
    {"sw_rep_sensor_in_hi", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 0, 0, 0, 0, 1}; }, "B1 09 70 37", false},
    {"sw_rep_turnout_closed", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 1, 1, 0, 0, 0}; }, "B1 09 20 67", false},
    {"sw_rep_turnout_thrown", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 1, 0, 1, 0, 0}; }, "B1 09 10 57", false},
    {"sw_rep_turnout_ignores_sensor_flags", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 1, 0, 0, 1, 1}; }, "B1 09 00 47", false},
    {"sw_rep_turnout_last", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {2048, 1, 1, 0, 0, 0}; }, "B1 7F 2F 1E", false},
    {"input_rep", OPC_INPUT_REP, [](vrk_loconet_msg& m) { m.u.input_rep = {5, 1, 1}; },
     "B2 05 50 18", false},
    {"input_rep_last", OPC_INPUT_REP, [](vrk_loconet_msg& m) { m.u.input_rep = {2047, 0, 0}; },
     "B2 7F 6F 5D", false},
    // slot_stat1 fields: slot, conup, condn, busy, active, stype.
    {"slot_stat1_type", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { m.u.slot_stat1 = {5, 0, 0, 0, 0, 2}; }, "B5 05 02 4D", false},
    {"slot_stat1_type_masked", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { m.u.slot_stat1 = {5, 0, 0, 0, 0, 0x0A}; }, "B5 05 02 4D", false},
    {"slot_stat1_all", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { m.u.slot_stat1 = {9, 1, 1, 1, 1, 7}; }, "B5 09 7F 3C", false},
    {"unlink_slots", OPC_UNLINK_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 6}; },
     "B8 05 06 44", true},
    {"link_slots", OPC_LINK_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 6}; },
     "B9 05 06 45", true},
    {"move_slots", OPC_MOVE_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 0}; },
     "BA 05 00 40", true},
    {"rq_sl_data", OPC_RQ_SL_DATA, [](vrk_loconet_msg& m) { m.u.rq_sl_data.slot = 3; },
     "BB 03 00 47", true},
    {"loco_adr", OPC_LOCO_ADR, [](vrk_loconet_msg& m) { m.u.loco_adr.adr_lo = 3; },
     "BF 00 03 43", true},
    {"loco_adr_whole_address", OPC_LOCO_ADR, [](vrk_loconet_msg& m) { m.u.loco_adr = {0x31, 0x21}; },
     "BF 21 31 50", true},
    // prog fields: pcmd, pstat, ops_adr, the four TRK flags, cv, cv_data.
    {"programmer_write_lowest_cv", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_PROGRAMMER;
         m.u.prog = {0x6B, 0, 0, 0, 0, 0, 0, 1, 0};
     },
     "EF 0E 7C 6B 00 00 00 00 00 00 00 00 00 09", true},
    {"programmer_write_highest_cv", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_PROGRAMMER;
         m.u.prog = {0x6B, 0, 2356, 1, 1, 1, 1, 1024, 255};
     },
     "EF 0E 7C 6B 00 12 34 0F 33 7F 7F 00 00 13", true},
    // c = 650 = 0x28A: CV bit 9 -> CVH 0x20, bit 7 -> CVH 0x01; data 0xD5: bit 7 -> CVH 0x02.
    {"programmer_read_bits_each_in_place", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_PROGRAMMER;
         m.u.prog = {0x2B, 0x01, 3, 0, 0, 0, 0, 651, 0xD5};
     },
     "E7 0E 7C 2B 01 00 03 00 23 0A 55 00 00 3F", true},
    // fast_clock fields: clk_rate, frac_minsl, frac_minsh, mins_60, the four TRK flags, hrs_24,
    // days, clk_cntrl, id1, id2.
    {"fast_clock_write", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_FAST_CLOCK;
         m.u.fast_clock = {0x0A, 0x07, 0x03, 0x2D, 0, 0, 1, 0, 0x0C, 0x02, 0x41, 0x11, 0x22};
     },
     "EF 0E 7B 0A 07 03 2D 02 0C 02 41 11 22 38", false},
    {"slot_data_read", OPC_SL_RD_DATA, slot_3, "E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75",
     false},
    {"slot_data_write", OPC_WR_SL_DATA, slot_3, "EF 0E 03 33 02 45 25 0D 11 01 0A 12 34 7D",
     true},
    // Any slot_kind but the two special slots selects the slot-data layout.
    {"slot_data_highest_address", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = 0x05;
         m.u.sl_data.slot = 5;
         m.u.sl_data.adr = 16383;
     },
     "E7 0E 05 00 7F 00 00 00 00 7F 00 00 00 13", false},
};
// clang-format on

// Keeps the test names readable in ctest.
void PrintTo(const encode_case& c, std::ostream* os) {
    *os << c.name;
}

class Encode : public ::testing::TestWithParam<encode_case> {};

TEST_P(Encode, Case) {
    const encode_case& c = GetParam();
    vrk_loconet_msg m;
    m.opc = c.opc;
    c.fill(m);
    const std::uint8_t kind = m.slot_kind;
    const bytes fields = msgtest::fields_of(m);
    std::fill(std::begin(m.raw), std::end(m.raw), std::uint8_t{0xEE});

    ASSERT_TRUE(encode_msg(m));
    EXPECT_EQ(msgtest::wire_of(m), c.wire);
    EXPECT_EQ(m.want_reply, c.want_reply);
    EXPECT_TRUE(msgtest::all_zero(m.raw + m.len, msg_raw_size - static_cast<std::size_t>(m.len)));
    // Encoding reads the fields and never writes them.
    EXPECT_EQ(m.opc, c.opc);
    EXPECT_EQ(m.slot_kind, kind);
    EXPECT_EQ(msgtest::fields_of(m), fields);
}

INSTANTIATE_TEST_SUITE_P(Fields, Encode, ::testing::ValuesIn(cases), msgtest::case_name{});

} // namespace
