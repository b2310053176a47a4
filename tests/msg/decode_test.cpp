// Decoding of received wire bytes into a record's fields.
#include "tests/msg/msg_test_support.hpp"

#include <functional>

using msgtest::bytes;
using msgtest::framed;
using msgtest::from_hex;

namespace {

struct decode_case {
    const char* name;
    const char* wire; // the bytes framing took
    bool valid;
    int len;
    std::function<void(const vrk_loconet_msg&)> fields;
};

void no_fields(const vrk_loconet_msg& m) {
    EXPECT_EQ(msgtest::fields_of(m), bytes(sizeof m.u, 0));
}

// clang-format off
const decode_case cases[] = {
    {"gpon", "83 7C", true, 2, no_fields},
    {"gpon_bad_checksum", "83 7D", false, 2, no_fields},
    {"busy", "81 7E", true, 2, no_fields},
    {"loco_spd", "A0 03 14 48", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.loco_spd.slot, 3);
         EXPECT_EQ(m.u.loco_spd.spd, 20);
     }},
    {"fields_kept_on_bad_checksum", "A0 03 14 00", false, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.loco_spd.slot, 3);
         EXPECT_EQ(m.u.loco_spd.spd, 20);
     }},
    {"loco_dirf_reverse_light_f1_f4", "A1 01 39 66", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.loco_dirf;
         EXPECT_EQ(v.slot, 1);
         EXPECT_EQ(std::vector<int>({v.dir, v.light, v.f1, v.f2, v.f3, v.f4}),
                   std::vector<int>({1, 1, 1, 0, 0, 1}));
     }},
    {"loco_dirf_forward_f2_f3", "A1 05 16 4D", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.loco_dirf;
         EXPECT_EQ(v.slot, 5);
         EXPECT_EQ(std::vector<int>({v.dir, v.light, v.f1, v.f2, v.f3, v.f4}),
                   std::vector<int>({0, 1, 0, 1, 1, 0}));
     }},
    {"consist_func", "B6 01 39 71", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.loco_dirf;
         EXPECT_EQ(v.slot, 1);
         EXPECT_EQ(std::vector<int>({v.dir, v.light, v.f1, v.f2, v.f3, v.f4}),
                   std::vector<int>({1, 1, 1, 0, 0, 1}));
     }},
    {"loco_snd_f5_f8", "A2 07 09 53", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.loco_snd;
         EXPECT_EQ(v.slot, 7);
         EXPECT_EQ(std::vector<int>({v.f5, v.f6, v.f7, v.f8}), std::vector<int>({1, 0, 0, 1}));
     }},
    {"loco_snd_f6_f7", "A2 07 06 5C", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.loco_snd;
         EXPECT_EQ(std::vector<int>({v.f5, v.f6, v.f7, v.f8}), std::vector<int>({0, 1, 1, 0}));
     }},
    {"sw_req_first_switch", "B0 00 30 7F", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.sw_req.sw, 1);
         EXPECT_EQ(m.u.sw_req.sw_closed, 1);
         EXPECT_EQ(m.u.sw_req.sw_on, 1);
     }},
    {"sw_req_last_switch", "B0 7F 0F 3F", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.sw_req.sw, 2048);
         EXPECT_EQ(m.u.sw_req.sw_closed, 0);
         EXPECT_EQ(m.u.sw_req.sw_on, 0);
     }},
    {"sw_req_bit6_is_not_address", "B0 7F 7F 4F", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.sw_req.sw, 2048);
         EXPECT_EQ(m.u.sw_req.sw_closed, 1);
         EXPECT_EQ(m.u.sw_req.sw_on, 1);
     }},
    {"sw_ack_same_fields", "BD 12 05 55", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.sw_req.sw, 659);
         EXPECT_EQ(m.u.sw_req.sw_closed, 0);
         EXPECT_EQ(m.u.sw_req.sw_on, 0);
     }},
    {"sw_state", "BC 7F 0F 33", true, 4,
     [](const vrk_loconet_msg& m) { EXPECT_EQ(m.u.sw_state.sw, 2048); }},
    {"sw_rep_sensor_aux_lo", "B1 09 40 07", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sw_rep;
         EXPECT_EQ(v.sw, 10);
         EXPECT_EQ(std::vector<int>({v.turnout, v.closed_on, v.thrown_on, v.aux, v.hi}),
                   std::vector<int>({0, 0, 0, 1, 0}));
     }},
    {"sw_rep_sensor_in_hi", "B1 09 70 37", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sw_rep;
         EXPECT_EQ(std::vector<int>({v.turnout, v.closed_on, v.thrown_on, v.aux, v.hi}),
                   std::vector<int>({0, 0, 0, 0, 1}));
     }},
    {"sw_rep_turnout_closed", "B1 09 20 67", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sw_rep;
         EXPECT_EQ(v.sw, 10);
         EXPECT_EQ(std::vector<int>({v.turnout, v.closed_on, v.thrown_on, v.aux, v.hi}),
                   std::vector<int>({1, 1, 0, 0, 0}));
     }},
    {"sw_rep_turnout_thrown", "B1 09 10 57", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sw_rep;
         EXPECT_EQ(std::vector<int>({v.turnout, v.closed_on, v.thrown_on, v.aux, v.hi}),
                   std::vector<int>({1, 0, 1, 0, 0}));
     }},
    {"input_rep_counts_from_zero", "B2 05 10 58", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.input_rep.sw, 5);
         EXPECT_EQ(m.u.input_rep.aux, 1);
         EXPECT_EQ(m.u.input_rep.hi, 1);
     }},
    {"input_rep_last_address", "B2 7F 6F 5D", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.input_rep.sw, 2047);
         EXPECT_EQ(m.u.input_rep.aux, 0);
         EXPECT_EQ(m.u.input_rep.hi, 0);
     }},
    {"long_ack", "B4 3F 00 74", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.long_ack.lopc, 0x3F);
         EXPECT_EQ(m.u.long_ack.ack1, 0x00);
     }},
    {"slot_stat1_type_only", "B5 05 02 4D", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.slot_stat1;
         EXPECT_EQ(v.slot, 5);
         EXPECT_EQ(std::vector<int>({v.conup, v.condn, v.busy, v.active, v.stype}),
                   std::vector<int>({0, 0, 0, 0, 2}));
     }},
    {"slot_stat1_all_bits", "B5 09 7F 3C", true, 4,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.slot_stat1;
         EXPECT_EQ(v.slot, 9);
         EXPECT_EQ(std::vector<int>({v.conup, v.condn, v.busy, v.active, v.stype}),
                   std::vector<int>({1, 1, 1, 1, 7}));
     }},
    {"unlink_slots", "B8 05 06 44", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.slot_move.slot, 5);
         EXPECT_EQ(m.u.slot_move.dst_slot, 6);
     }},
    {"move_slots", "BA 05 00 40", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.slot_move.slot, 5);
         EXPECT_EQ(m.u.slot_move.dst_slot, 0);
     }},
    {"rq_sl_data", "BB 03 00 47", true, 4,
     [](const vrk_loconet_msg& m) { EXPECT_EQ(m.u.rq_sl_data.slot, 3); }},
    {"loco_adr_both_parts", "BF 12 34 66", true, 4,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.u.loco_adr.adr_lo, 0x34);
         EXPECT_EQ(m.u.loco_adr.adr_hi, 0x12);
         EXPECT_EQ(msgtest::fields_of(m)[2], 0); // nothing beside the address was written
     }},
    {"programmer_highest_cv_and_value", "E7 0E 7C 28 00 00 00 07 33 7F 7F 00 00 76", true, 14,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.prog;
         EXPECT_EQ(m.slot_kind, SLOT_PROGRAMMER);
         EXPECT_EQ(v.pcmd, 0x28);
         EXPECT_EQ(v.cv, 1024);
         EXPECT_EQ(v.cv_data, 255);
         EXPECT_EQ(v.ops_adr, 0);
         EXPECT_EQ(std::vector<int>({v.trk_prog_busy, v.trk_mlok1, v.trk_idle, v.trk_power}),
                   std::vector<int>({0, 1, 1, 1}));
     }},
    {"programmer_lowest_cv", "E7 0E 7C 00 00 00 00 00 00 00 00 00 00 6A", true, 14,
     [](const vrk_loconet_msg& m) {
         EXPECT_EQ(m.slot_kind, SLOT_PROGRAMMER);
         EXPECT_EQ(m.u.prog.cv, 1);
         EXPECT_EQ(m.u.prog.cv_data, 0);
     }},
    // CVH 0x21: CV bit 9 and bit 7; CVL and DATA7 arrive with bit 7 set, which is not data.
    {"programmer_bits_each_in_place", "E7 0E 7C 2B 01 12 34 0A 21 8A D5 00 00 12", true, 14,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.prog;
         EXPECT_EQ(m.slot_kind, SLOT_PROGRAMMER);
         EXPECT_EQ(v.pcmd, 0x2B);
         EXPECT_EQ(v.pstat, 0x01);
         EXPECT_EQ(v.ops_adr, 2356);
         EXPECT_EQ(v.cv, 651);
         EXPECT_EQ(v.cv_data, 85);
         EXPECT_EQ(std::vector<int>({v.trk_prog_busy, v.trk_mlok1, v.trk_idle, v.trk_power}),
                   std::vector<int>({1, 0, 1, 0}));
     }},
    {"slot_data", "E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75", true, 14,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sl_data;
         EXPECT_EQ(m.slot_kind, 0);
         EXPECT_EQ(v.slot, 3);
         EXPECT_EQ(v.adr, 130);
         EXPECT_EQ(std::vector<int>({v.conup, v.condn, v.busy, v.active, v.stype}),
                   std::vector<int>({0, 0, 1, 1, 3}));
         EXPECT_EQ(v.spd, 0x45);
         EXPECT_EQ(std::vector<int>({v.dir, v.light, v.f1, v.f2, v.f3, v.f4}),
                   std::vector<int>({1, 0, 1, 0, 1, 0}));
         EXPECT_EQ(std::vector<int>({v.f5, v.f6, v.f7, v.f8}), std::vector<int>({0, 1, 0, 1}));
         EXPECT_EQ(std::vector<int>({v.trk_prog_busy, v.trk_mlok1, v.trk_idle, v.trk_power}),
                   std::vector<int>({1, 1, 0, 1}));
         EXPECT_EQ(v.ss2, 0x11);
         EXPECT_EQ(v.id1, 0x12);
         EXPECT_EQ(v.id2, 0x34);
     }},
    {"slot_data_other_bits", "E7 0E 00 4F 00 00 1A 00 00 00 05 00 00 46", true, 14,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.sl_data;
         EXPECT_EQ(v.slot, 0);
         EXPECT_EQ(std::vector<int>({v.conup, v.condn, v.busy, v.active, v.stype}),
                   std::vector<int>({1, 1, 0, 0, 7}));
         EXPECT_EQ(std::vector<int>({v.dir, v.light, v.f1, v.f2, v.f3, v.f4}),
                   std::vector<int>({0, 1, 0, 1, 0, 1}));
         EXPECT_EQ(std::vector<int>({v.f5, v.f6, v.f7, v.f8}), std::vector<int>({1, 0, 1, 0}));
     }},
    {"fast_clock_bytes_as_they_came", "EF 0E 7B 0A 07 03 2D 02 0C 02 41 11 22 38", true, 14,
     [](const vrk_loconet_msg& m) {
         const auto& v = m.u.fast_clock;
         EXPECT_EQ(m.slot_kind, SLOT_FAST_CLOCK);
         EXPECT_EQ(std::vector<int>({v.clk_rate, v.frac_minsl, v.frac_minsh, v.mins_60, v.hrs_24,
                                     v.days, v.clk_cntrl, v.id1, v.id2}),
                   std::vector<int>({0x0A, 0x07, 0x03, 0x2D, 0x0C, 0x02, 0x41, 0x11, 0x22}));
         EXPECT_EQ(std::vector<int>({v.trk_prog_busy, v.trk_mlok1, v.trk_idle, v.trk_power}),
                   std::vector<int>({0, 0, 1, 0}));
     }},
    // The count byte says 16; the checksum is looked for in byte 13 all the same.
    {"count_16_checked_over_14", "E7 10 03 33 02 45 25 0D 11 01 0A 12 34 6B 55 2A", true, 14,
     [](const vrk_loconet_msg& m) { EXPECT_EQ(m.u.sl_data.slot, 3); }},
    {"count_16_checksum_at_its_end", "E7 10 03 33 02 45 25 0D 11 01 0A 12 34 00 00 6B", false,
     14, [](const vrk_loconet_msg& m) { EXPECT_EQ(m.u.sl_data.adr, 130); }},
    {"peer_xfer_refused", "E5 10 7F 00 00 00 00 00 00 00 00 00 00 00 00 75", false, 0, no_fields},
    {"imm_packet_refused", "ED 0B 7F 00 00 00 00 00 00 00 66", false, 0, no_fields},
    {"six_byte_class_refused", "C1 01 02 03 04 3A", false, 0, no_fields},
    {"unknown_two_byte_refused", "84 7B", false, 0, no_fields},
    {"stray_refused", "7E", false, 0, no_fields},
};
// clang-format on

// Keeps the test names readable in ctest.
void PrintTo(const decode_case& c, std::ostream* os) {
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(Decode, Case) {
    const decode_case& c = GetParam();
    const bytes wire = from_hex(c.wire);
    vrk_loconet_msg m = framed(wire);
    EXPECT_EQ(decode_msg(m), c.valid);
    EXPECT_EQ(m.opc, wire[0]);
    EXPECT_EQ(m.len, c.len);
    EXPECT_EQ(msgtest::to_hex(m.raw, wire.size()), c.wire); // decoding leaves raw alone
    c.fields(m);
}

INSTANTIATE_TEST_SUITE_P(Wire, Decode, ::testing::ValuesIn(cases), msgtest::case_name{});

// slot_kind is only ever set, never cleared: a record reused for slot data keeps what it had.
TEST(DecodeSlotKind, LeftAloneForSlotData) {
    vrk_loconet_msg m = framed(from_hex("E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75"));
    m.slot_kind = 0x55;
    EXPECT_TRUE(decode_msg(m));
    EXPECT_EQ(m.slot_kind, 0x55);
}

} // namespace
