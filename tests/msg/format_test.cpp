// Monitor texts, character for character: the name in 16 columns, then the detail, whose
// continuation lines start with 16 spaces so they sit under the detail column.
#include "tests/msg/msg_test_support.hpp"

#include <algorithm>
#include <functional>

namespace {

struct format_case {
    const char* name;
    std::uint8_t opc;
    std::function<void(vrk_loconet_msg&)> fill;
    const char* text;
};

void nothing(vrk_loconet_msg&) {}

void dirf(vrk_loconet_msg& m, std::uint8_t slot, std::uint8_t dir, std::uint8_t light,
          std::uint8_t f1, std::uint8_t f2, std::uint8_t f3, std::uint8_t f4) {
    m.u.loco_dirf = {slot, dir, light, f1, f2, f3, f4};
}

void long_ack(vrk_loconet_msg& m, std::uint8_t lopc, std::uint8_t ack1) {
    m.u.long_ack.lopc = lopc;
    m.u.long_ack.ack1 = ack1;
}

void stat1(vrk_loconet_msg& m, std::uint8_t slot, std::uint8_t conup, std::uint8_t condn,
           std::uint8_t busy, std::uint8_t active, std::uint8_t stype) {
    m.u.slot_stat1 = {slot, conup, condn, busy, active, stype};
}

void prog(vrk_loconet_msg& m, std::uint8_t pcmd, std::uint8_t pstat) {
    m.slot_kind = SLOT_PROGRAMMER;
    auto& v = m.u.prog;
    v.pcmd = pcmd;
    v.pstat = pstat;
    v.ops_adr = 0;
    v.cv = 29;
    v.cv_data = 6;
    v.trk_idle = v.trk_power = 1;
}

// clang-format off
const format_case cases[] = {
    {"name_alone", OPC_GPON, nothing, "OPC_GPON        "},
    {"named_without_detail", OPC_PEER_XFER, nothing, "OPC_PEER_XFER   "},
    {"longest_name_without_detail", OPC_IMM_PACKET, nothing, "OPC_IMM_PACKET  "},
    {"unknown_opcode", 0x84, nothing, "?               "},
    {"unknown_six_byte_opcode", 0xC0, nothing, "?               "},
    {"loco_spd", OPC_LOCO_SPD,
     [](vrk_loconet_msg& m) { m.u.loco_spd = {3, 20}; },
     "OPC_LOCO_SPD    ;set slot(  3) speed( 20)"},
    {"loco_spd_wide", OPC_LOCO_SPD,
     [](vrk_loconet_msg& m) { m.u.loco_spd = {120, 255}; },
     "OPC_LOCO_SPD    ;set slot(120) speed(255)"},
    {"loco_dirf_forward_light_f3", OPC_LOCO_DIRF,
     [](vrk_loconet_msg& m) { dirf(m, 7, 0, 1, 0, 0, 1, 0); },
     "OPC_LOCO_DIRF   ;loco dirf slot(  7) (forward-->) light( on) f1-4(0010)\r\n"},
    {"loco_dirf_nonzero_flags_print_1", OPC_LOCO_DIRF,
     [](vrk_loconet_msg& m) { dirf(m, 12, 2, 0, 2, 0x80, 0xFF, 1); },
     "OPC_LOCO_DIRF   ;loco dirf slot( 12) (<--backward) light(off) f1-4(1111)\r\n"},
    {"consist_func", OPC_CONSIST_FUNC,
     [](vrk_loconet_msg& m) { dirf(m, 9, 1, 1, 1, 0, 0, 0); },
     "OPC_CONSIST_FUNC;set func bits in a consist uplink element\r\n"
     "                slot(  9) dir(<--backward) light( on) f1-f4(1000)\r\n"},
    {"loco_snd", OPC_LOCO_SND,
     [](vrk_loconet_msg& m) { m.u.loco_snd = {7, 1, 0, 0, 5}; },
     "OPC_LOCO_SND    ;set slot(  7) sound func f5-8(1001)"},
    {"sw_req_closed_on", OPC_SW_REQ,
     [](vrk_loconet_msg& m) { m.u.sw_req = {5, 1, 1}; },
     "OPC_SW_REQ      ;req switch function sw#(  5) dir(CLOSED/GREEN) ON"},
    {"sw_req_thrown_off", OPC_SW_REQ,
     [](vrk_loconet_msg& m) { m.u.sw_req = {2048, 0, 0}; },
     "OPC_SW_REQ      ;req switch function sw#(2048) dir(THROWN/RED) OFF"},
    {"sw_ack_same_number", OPC_SW_ACK,
     [](vrk_loconet_msg& m) { m.u.sw_req = {5, 1, 1}; },
     "OPC_SW_ACK      ;sw_ack switch function sw#(  5) dir(CLOSED/GREEN) ON"},
    {"sw_state", OPC_SW_STATE, [](vrk_loconet_msg& m) { m.u.sw_state.sw = 17; },
     "OPC_SW_STATE    ;switch state sw#( 17)"},
    {"sw_rep_turnout_closed", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 1, 1, 0, 0, 0}; },
     "OPC_SW_REP      ;sw_rep turnout adr( 10) closed on,thrown off\r\n"},
    {"sw_rep_turnout_thrown", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 1, 0, 1, 0, 0}; },
     "OPC_SW_REP      ;sw_rep turnout adr( 10) closed off,thrown on\r\n"},
    {"sw_rep_sensor_aux_lo", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {10, 0, 0, 0, 1, 0}; },
     "OPC_SW_REP      ;sw_rep sensor input adr( 10) input(aux) sensor(lo)\r\n"},
    {"sw_rep_sensor_in_hi", OPC_SW_REP,
     [](vrk_loconet_msg& m) { m.u.sw_rep = {1000, 0, 0, 0, 0, 1}; },
     "OPC_SW_REP      ;sw_rep sensor input adr(1000) input(in) sensor(hi)\r\n"},
    {"input_rep_aux_hi", OPC_INPUT_REP,
     [](vrk_loconet_msg& m) { m.u.input_rep = {5, 1, 1}; },
     "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)\r\n"},
    {"input_rep_in_lo", OPC_INPUT_REP,
     [](vrk_loconet_msg& m) { m.u.input_rep = {0, 0, 0}; },
     "OPC_INPUT_REP   ;general sensor input adr(  0) input(in) sensor(lo)\r\n"},
    {"long_ack_no_free_slot", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3F, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Fh:for OPC_LOCO_ADR) ack(00h:NO FREE SLOT!!!)\r\n"},
    {"long_ack_loco_adr_fail", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3F, 0x01); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Fh:for OPC_LOCO_ADR) ack(01h:FAIL!!!)\r\n"},
    {"long_ack_other_opcode", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x6F, 0x01); },
     "OPC_LONG_ACK    ;long acknowledge lopc(6Fh:for OPC_WR_SL_DATA) ack(01h:)\r\n"},
    {"long_ack_unlink", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x38, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(38h:for OPC_UNLINK_SLOTS) ack(00h:invalid UNLINK!!!)\r\n"},
    {"long_ack_unlink_accepted", OPC_LONG_ACK,
     [](vrk_loconet_msg& m) { long_ack(m, 0x38, 0x7F); },
     "OPC_LONG_ACK    ;long acknowledge lopc(38h:for OPC_UNLINK_SLOTS) ack(7Fh:)\r\n"},
    {"long_ack_link", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x39, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(39h:for OPC_LINK_SLOTS) ack(00h:invalid LINK!!!)\r\n"},
    {"long_ack_move", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3A, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Ah:for OPC_MOVE_SLOTS) ack(00h:illegal MOVE!!!)\r\n"},
    {"long_ack_move_done", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3A, 0x01); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Ah:for OPC_MOVE_SLOTS) ack(01h:)\r\n"},
    {"long_ack_sw_state_closed", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3C, 0x30); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Ch:for OPC_SW_STATE) ack(30h:sw is 'Closed/Green')\r\n"},
    {"long_ack_sw_state_thrown", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3C, 0x5F); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Ch:for OPC_SW_STATE) ack(5Fh:sw is 'Thrown/Red')\r\n"},
    {"long_ack_fifo_full", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3D, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Dh:for OPC_SW_ACK) ack(00h:FIFO is FULL,command Rejected!!!)\r\n"},
    {"long_ack_accepted", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3D, 0x7F); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Dh:for OPC_SW_ACK) ack(7Fh:Command Accepted!!!)\r\n"},
    {"long_ack_sw_ack_other", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x3D, 0x01); },
     "OPC_LONG_ACK    ;long acknowledge lopc(3Dh:for OPC_SW_ACK) ack(01h:)\r\n"},
    {"long_ack_unnamed_opcode", OPC_LONG_ACK, [](vrk_loconet_msg& m) { long_ack(m, 0x00, 0x00); },
     "OPC_LONG_ACK    ;long acknowledge lopc(00h:for ?) ack(00h:)\r\n"},
    {"slot_stat1_idle_empty_type", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { stat1(m, 5, 0, 0, 1, 0, 5); },
     "OPC_SLOT_STAT1  ;slot stat slot(  5) conup/condn(00) busy/active(IDLE) \r\n"
     "                type() \r\n"},
    {"slot_stat1_in_use", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { stat1(m, 1, 1, 0, 1, 1, 0); },
     "OPC_SLOT_STAT1  ;slot stat slot(  1) conup/condn(10) busy/active(IN_USE) \r\n"
     "                type(28 step / 3byte packet regular mode) \r\n"},
    {"slot_stat1_common", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { stat1(m, 2, 0, 1, 0, 1, 1); },
     "OPC_SLOT_STAT1  ;slot stat slot(  2) conup/condn(01) busy/active(COMMON) \r\n"
     "                type(28 step. generate trinary pakets for this mobile adr) \r\n"},
    {"slot_stat1_free", OPC_SLOT_STAT1,
     [](vrk_loconet_msg& m) { stat1(m, 120, 3, 4, 0, 0, 2); },
     "OPC_SLOT_STAT1  ;slot stat slot(120) conup/condn(11) busy/active(FREE SLOT) \r\n"
     "                type(14 step mode) \r\n"},
    {"slot_stat1_type_3", OPC_SLOT_STAT1, [](vrk_loconet_msg& m) { stat1(m, 3, 0, 0, 0, 0, 3); },
     "OPC_SLOT_STAT1  ;slot stat slot(  3) conup/condn(00) busy/active(FREE SLOT) \r\n"
     "                type(send 128 speed mode packets) \r\n"},
    {"slot_stat1_type_4", OPC_SLOT_STAT1, [](vrk_loconet_msg& m) { stat1(m, 3, 0, 0, 0, 0, 4); },
     "OPC_SLOT_STAT1  ;slot stat slot(  3) conup/condn(00) busy/active(FREE SLOT) \r\n"
     "                type(28 step decoder) \r\n"},
    {"slot_stat1_type_6", OPC_SLOT_STAT1, [](vrk_loconet_msg& m) { stat1(m, 3, 0, 0, 0, 0, 6); },
     "OPC_SLOT_STAT1  ;slot stat slot(  3) conup/condn(00) busy/active(FREE SLOT) \r\n"
     "                type() \r\n"},
    {"slot_stat1_type_7", OPC_SLOT_STAT1, [](vrk_loconet_msg& m) { stat1(m, 3, 0, 0, 0, 0, 7); },
     "OPC_SLOT_STAT1  ;slot stat slot(  3) conup/condn(00) busy/active(FREE SLOT) \r\n"
     "                type(128 step decoder) \r\n"},
    {"unlink_slots", OPC_UNLINK_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 6}; },
     "OPC_UNLINK_SLOTS;unlink slots (  5) from slot(  6)"},
    {"link_slots", OPC_LINK_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 6}; },
     "OPC_LINK_SLOTS  ;link slots (  5) to slot(  6)"},
    {"move_slots", OPC_MOVE_SLOTS, [](vrk_loconet_msg& m) { m.u.slot_move = {5, 0}; },
     "OPC_MOVE_SLOTS  ;move slot(  5) to slot(  0)"},
    {"rq_sl_data", OPC_RQ_SL_DATA, [](vrk_loconet_msg& m) { m.u.rq_sl_data.slot = 3; },
     "OPC_RQ_SL_DATA  ;req slot(  3) data"},
    {"loco_adr", OPC_LOCO_ADR, [](vrk_loconet_msg& m) { m.u.loco_adr.adr_lo = 3; },
     "OPC_LOCO_ADR    ;req loco adr(  3)"},
    {"loco_adr_whole_address", OPC_LOCO_ADR, [](vrk_loconet_msg& m) { m.u.loco_adr = {0x7F, 0x7F}; },
     "OPC_LOCO_ADR    ;req loco adr(16383)"},
    {"fast_clock_read", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_FAST_CLOCK;
         m.u.fast_clock = {10, 7, 3, 45, 0, 0, 1, 1, 12, 2, 0x41, 0x11, 0x22};
     },
     "OPC_SL_RD_DATA  ;read(FAST CLOCK) rate(10:1) days( 2) hrs24(12) min(45) sub_minute(03.07)\r\n"
     "                clk_ctrl(41h) id1(11h) id2(22h)\r\n"
     "                trk (prog_track is not busy,DT200,,power on)\r\n"},
    {"fast_clock_write_other_track_texts", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = SLOT_FAST_CLOCK;
         m.u.fast_clock = {1, 0, 0, 5, 1, 1, 0, 0, 0, 0, 0, 0x7F, 0};
     },
     "OPC_WR_SL_DATA  ;write(FAST CLOCK) rate(1:1) days( 0) hrs24(00) min(05) sub_minute(00.00)\r\n"
     "                clk_ctrl(00h) id1(7Fh) id2(00h)\r\n"
     "                trk (prog_track is busy,loconet1.1 Master,Emerg stop,power off)\r\n"},
    {"programmer_read_with_status", OPC_SL_RD_DATA, [](vrk_loconet_msg& m) { prog(m, 0x20, 0x01); },
     "OPC_SL_RD_DATA  ;read(Paged mode Byte program on svc track)\r\n"
     "                Service mode programming task empty No decoder detected\r\n"
     "                adr(  0) cv(# 29) data(  6)\r\n"
     "                trk (prog_track is not busy,DT200,,power on)\r\n"},
    {"programmer_read_without_status", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) { prog(m, 0x20, 0x00); },
     "OPC_SL_RD_DATA  ;read(Paged mode Byte program on svc track)\r\n"
     "                adr(  0) cv(# 29) data(  6)\r\n"
     "                trk (prog_track is not busy,DT200,,power on)\r\n"},
    // The write flag comes from the command byte, and a write never has a status line.
    {"programmer_write_never_has_status", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         prog(m, 0x60, 0x0F);
         auto& v = m.u.prog;
         v.ops_adr = 16383;
         v.cv = 1024;
         v.cv_data = 255;
         v.trk_prog_busy = v.trk_mlok1 = 1;
         v.trk_idle = v.trk_power = 0;
     },
     "OPC_WR_SL_DATA  ;write(Paged mode Byte program on svc track)\r\n"
     "                adr(16383) cv(#1024) data(255)\r\n"
     "                trk (prog_track is busy,loconet1.1 Master,Emerg stop,power off)\r\n"},
    {"programmer_read_command_on_a_write", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) { prog(m, 0x28, 0x01); },
     "OPC_WR_SL_DATA  ;read(Direct mode Byte program on svc track)\r\n"
     "                adr(  0) cv(# 29) data(  6)\r\n"
     "                trk (prog_track is not busy,DT200,,power on)\r\n"},
    {"slot_data_read", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) {
         auto& v = m.u.sl_data;
         v.slot = 3;
         v.busy = v.active = 1;
         v.stype = 3;
         v.adr = 130;
         v.spd = 69;
         v.dir = v.f1 = v.f3 = 1;
         v.f6 = v.f8 = 1;
         v.trk_prog_busy = v.trk_mlok1 = v.trk_idle = v.trk_power = 1;
     },
     "OPC_SL_RD_DATA  ;read slot(  3) conup/condn(00) busy/active(IN_USE) \r\n"
     "                type(send 128 speed mode packets) \r\n"
     "                adr(130) spd(69) dir(<--backward) light(off) f1-f4(1010)\r\n"
     "                f5-f8(0101) trk (prog_track is busy,loconet1.1 Master,idle,power on)\r\n"},
    {"slot_data_all_track_flags_clear", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         auto& v = m.u.sl_data;
         v.conup = v.condn = 1;
         v.stype = 7;
         v.light = 1;
         v.f5 = v.f6 = v.f7 = v.f8 = 1;
     },
     "OPC_WR_SL_DATA  ;write slot(  0) conup/condn(11) busy/active(FREE SLOT) \r\n"
     "                type(128 step decoder) \r\n"
     "                adr(  0) spd( 0) dir(forward-->) light( on) f1-f4(0000)\r\n"
     "                f5-f8(1111) trk (not busy,DT200,Emerg stop,power off)\r\n"},
    // Any slot_kind but the two special slots is slot data.
    {"slot_data_other_kind", OPC_SL_RD_DATA,
     [](vrk_loconet_msg& m) {
         m.slot_kind = 0x05;
         m.u.sl_data.slot = 5;
         m.u.sl_data.busy = 1;
         m.u.sl_data.stype = 2;
     },
     "OPC_SL_RD_DATA  ;read slot(  5) conup/condn(00) busy/active(IDLE) \r\n"
     "                type(14 step mode) \r\n"
     "                adr(  0) spd( 0) dir(forward-->) light(off) f1-f4(0000)\r\n"
     "                f5-f8(0000) trk (not busy,DT200,Emerg stop,power off)\r\n"},
    // The widest slot-data line: 321 characters.
    {"slot_data_widest", OPC_WR_SL_DATA,
     [](vrk_loconet_msg& m) {
         auto& v = m.u.sl_data;
         v.slot = 127;
         v.conup = v.condn = 1;
         v.stype = 1;
         v.adr = 16383;
         v.spd = 127;
         v.f1 = v.f2 = v.f3 = v.f4 = v.f5 = v.f6 = v.f7 = v.f8 = 1;
         v.trk_prog_busy = v.trk_mlok1 = 1;
     },
     "OPC_WR_SL_DATA  ;write slot(127) conup/condn(11) busy/active(FREE SLOT) \r\n"
     "                type(28 step. generate trinary pakets for this mobile adr) \r\n"
     "                adr(16383) spd(127) dir(forward-->) light(off) f1-f4(1111)\r\n"
     "                f5-f8(1111) trk (prog_track is busy,loconet1.1 Master,Emerg stop,power off)\r\n"},
};
// clang-format on

// Keeps the test names readable in ctest.
void PrintTo(const format_case& c, std::ostream* os) {
    *os << c.name;
}

class Format : public ::testing::TestWithParam<format_case> {};

TEST_P(Format, Case) {
    const format_case& c = GetParam();
    vrk_loconet_msg m;
    m.opc = c.opc;
    c.fill(m);
    std::fill(std::begin(m.raw), std::end(m.raw), std::uint8_t{0xA5}); // the text never reads raw
    EXPECT_EQ(msgtest::text_of(m), c.text);
}

INSTANTIATE_TEST_SUITE_P(Fields, Format, ::testing::ValuesIn(cases), msgtest::case_name{});

// The first line names the programming mode; the first matching rule wins.
TEST(FormatProgrammer, ModeTexts) {
    struct row {
        std::uint8_t pcmd;
        const char* first_line;
    };
    const row rows[] = {
        {0x18, ";read(Service Track - reserved function)"},
        {0x3C, ";read(Service Track - reserved function)"},
        {0x10, ";read(Physical Register on Service Track)"},
        {0x34, ";read(Physical Register on Service Track)"},
        {0x2C, ";read(OPS mode Byte program feedback on mainline)"},
        {0x24, ";read(OPS mode Byte program no feedback on mainline)"},
        {0x28, ";read(Direct mode Byte program on svc track)"},
        {0x20, ";read(Paged mode Byte program on svc track)"},
        {0x08, ";read(Direct mode Bit program on svc track)"},
        {0x48, ";write(Direct mode Bit program on svc track)"},
        {0x0C, ";read(OPS mode Bit program feedback on mainline)"},
        {0x00, ";read(No mode: abort, or Uhlenbrock programming)"},
        {0x40, ";write(No mode: abort, or Uhlenbrock programming)"},
        {0x04, ";read(OPS mode Bit program no feedback on mainline)"},
        {0x67, ";write(OPS mode Byte program no feedback on mainline)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.pcmd);
        vrk_loconet_msg m;
        m.opc = OPC_SL_RD_DATA;
        prog(m, r.pcmd, 0);
        const std::string text = msgtest::text_of(m);
        EXPECT_EQ(text.substr(0, text.find("\r\n")),
                  std::string("OPC_SL_RD_DATA  ") + r.first_line);
    }
}

// A read's status line: PSTAT bits 3, 2, 1, 0 are tried in that order; with none of them
// set there is no status line and the adr line follows the mode line.
TEST(FormatProgrammer, StatusLines) {
    struct row {
        std::uint8_t pstat;
        const char* line; // the line after the mode line
    };
    const row rows[] = {
        {0x08, "                User Aborted this command"},
        {0x0F, "                User Aborted this command"},
        {0x04, "                Failed to detect READ compare ack res from decoder"},
        {0x07, "                Failed to detect READ compare ack res from decoder"},
        {0x02, "                No write ack res from decoder"},
        {0x03, "                No write ack res from decoder"},
        {0x01, "                Service mode programming task empty No decoder detected"},
        {0x70, "                adr(  0) cv(# 29) data(  6)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.pstat);
        vrk_loconet_msg m;
        m.opc = OPC_SL_RD_DATA;
        prog(m, 0x20, r.pstat);
        const std::string text = msgtest::text_of(m);
        const std::size_t from = text.find("\r\n") + 2;
        EXPECT_EQ(text.substr(from, text.find("\r\n", from) - from), r.line);
    }
}

// The chain the monitor runs: wire bytes, decoding, text.
TEST(FormatFromWire, DecodedMessages) {
    struct row {
        const char* wire;
        const char* text;
    };
    // clang-format off
    const row rows[] = {
        {"B0 00 30 7F", "OPC_SW_REQ      ;req switch function sw#(  1) dir(CLOSED/GREEN) ON"},
        {"B2 05 10 58", "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)\r\n"},
        {"B1 09 40 07", "OPC_SW_REP      ;sw_rep sensor input adr( 10) input(aux) sensor(lo)\r\n"},
        {"BF 21 31 50", "OPC_LOCO_ADR    ;req loco adr(4273)"},
        // A set direction bit is reverse; a slot that was never set runs forward.
        {"A1 03 20 7D", "OPC_LOCO_DIRF   ;loco dirf slot(  3) (<--backward) light(off) f1-4(0000)\r\n"},
        {"A1 03 00 5D", "OPC_LOCO_DIRF   ;loco dirf slot(  3) (forward-->) light(off) f1-4(0000)\r\n"},
        {"B4 3F 00 74",
         "OPC_LONG_ACK    ;long acknowledge lopc(3Fh:for OPC_LOCO_ADR) ack(00h:NO FREE SLOT!!!)\r\n"},
        {"E7 0E 7C 28 00 00 00 07 33 7F 7F 00 00 76",
         "OPC_SL_RD_DATA  ;read(Direct mode Byte program on svc track)\r\n"
         "                adr(  0) cv(#1024) data(255)\r\n"
         "                trk (prog_track is not busy,loconet1.1 Master,,power on)\r\n"},
        {"E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75",
         "OPC_SL_RD_DATA  ;read slot(  3) conup/condn(00) busy/active(IN_USE) \r\n"
         "                type(send 128 speed mode packets) \r\n"
         "                adr(130) spd(69) dir(<--backward) light(off) f1-f4(1010)\r\n"
         "                f5-f8(0101) trk (prog_track is busy,loconet1.1 Master,Emerg stop,power on)\r\n"},
        {"EF 0E 7B 0A 07 03 2D 02 0C 02 41 11 22 38",
         "OPC_WR_SL_DATA  ;write(FAST CLOCK) rate(10:1) days( 2) hrs24(12) min(45) sub_minute(03.07)\r\n"
         "                clk_ctrl(41h) id1(11h) id2(22h)\r\n"
         "                trk (prog_track is not busy,DT200,,power off)\r\n"},
    };
    // clang-format on

    for (const row& r : rows) {
        SCOPED_TRACE(r.wire);
        vrk_loconet_msg m = msgtest::framed(msgtest::from_hex(r.wire));
        ASSERT_TRUE(decode_msg(m));
        EXPECT_EQ(msgtest::text_of(m), r.text);
    }
}

} // namespace
