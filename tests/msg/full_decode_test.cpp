// Full decoding against messages seen on real buses: the published traces of LNCV sessions,
// DR5000 function keys, DR5088RC transponding and a Lissy receiver, the bus notes' fast-clock
// and slot examples, JMRI's accessory-signal packet. Where a trace has no message of a format,
// the bytes are built from the published layout and the checksum added here (marked "built").
#include "msg/full_decode.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <algorithm>

namespace {

using namespace msgtest;
using ferrovane::msg::full_decode;
using ferrovane::msg::full_description;

// The message with its checksum appended: the complement of the XOR of the other bytes.
std::string with_checksum(std::string_view hex) {
    const bytes b = from_hex(hex);
    std::uint8_t x = 0;
    for (const auto v : b)
        x ^= v;
    char ck[4];
    std::snprintf(ck, sizeof ck, " %02X", unsigned(~x & 0xFF));
    return std::string(hex) + ck;
}

struct full_case {
    const char* name;
    std::string hex;
    const char* text; // detail after the 16-column name
};

class FullDecode : public ::testing::TestWithParam<full_case> {};

TEST_P(FullDecode, DescribesTheMessage) {
    const auto& c = GetParam();
    full_description d;
    ASSERT_TRUE(full_decode(from_hex(c.hex), d)) << c.hex;
    EXPECT_TRUE(d.decoded);
    // The name fills 16 columns, or more for the few longer extension names.
    const std::string name = d.text.substr(0, std::max<std::size_t>(d.name.size(), 16));
    EXPECT_EQ(name.find_last_not_of(' ') + 1, d.name.size()) << d.text;
    EXPECT_EQ(d.text.substr(name.size()), c.text) << d.text;
}

const full_case cases[] = {
    // Uhlenbrock LNCV, from a Lissy receiver's programming session.
    {"LncvReadReply", "E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58",
     ";LNCV read reply module(6861) lncv(1) value(2)"},
    {"LncvProgrammingStart", "ED 0F 01 05 00 21 41 4D 1A 00 00 01 00 00 2F",
     ";LNCV programming start module(6861) address(1)"},
    {"LncvProgrammingEnd", "E5 0F 01 05 00 21 03 7F 7F 00 00 01 00 40 72",
     ";LNCV programming end module(65535) address(1)"},
    {"LncvWrite", "ED 0F 01 05 00 20 01 4D 1A 0F 00 01 00 00 61",
     ";LNCV write module(6861) lncv(15) value(1)"},
    {"LncvRead", "ED 0F 01 05 00 21 01 74 18 01 00 0F 00 00 5B", ";LNCV read module(6388) lncv(1)"},
    {"UhlenbrockOtherRequest", "ED 0F 01 49 42 02 00 01 00 00 00 00 00 00 14",
     ";Uhlenbrock transfer src(1) dst(49 42) request(02h) data(01 00 00 00 00 00 00)"},
    // DR5000 with a Multimaus: F9 and F13 on slot 31, the F12/F20/F28 group all off.
    {"F9ToF12", "A3 1F 01 42", ";set slot( 31) func f9-f12(1000)"},
    {"F13ToF19", "D4 20 1F 08 01 1D", ";set slot( 31) func f13-f19(1000000)"},
    {"F21ToF27", "D4 20 1F 09 01 1C", ";set slot( 31) func f21-f27(1000000)"},
    {"F12F20F28", "D4 20 1F 05 00 11", ";set slot( 31) func f12,f20,f28(000)"},
    // DR5088RC RailCom transponding, short and long form, block direction in bit 4.
    {"TransponderPresent", "D0 20 0F 19 6F 76", ";transponding loco(3311) present in section(15)"},
    {"TransponderAbsentDirB", "D0 10 0F 19 6F 46",
     ";transponding loco(3311) absent from section(2063)"},
    {"TransponderLong", "E0 09 20 0F 19 6F 40 00 0F",
     ";transponding loco(3311) present in section(15) dir(1)"},
    {"Lissy", "E4 08 02 1F 7F 0F 50 2E", ";Lissy sensor(4095) loco(2000) category(3)"},
    // JMRI's extended accessory packet for signal 1, aspect 31 (checksum added here).
    {"DccSignalAspect", with_checksum("ED 0B 7F 30 01 01 71 1F 00 00"),
     ";DCC packet repeat(0): accessory signal(1) aspect(31)"},
    // Built: F0 on for loco 3, IM2's bit 7 in DHI bit 1.
    {"DccFunctionGroup1", with_checksum("ED 0B 7F 22 02 03 10 00 00 00"),
     ";DCC packet repeat(2): loco(3) f0-f4(10000)"},
    // Built: loco 1234 forward at step 31 of 126.
    {"Dcc128StepLongAddress", with_checksum("ED 0B 7F 40 0B 44 52 3F 20 00"),
     ";DCC packet repeat(0): loco(1234) speed(31 of 126) forward"},
    // Built: programming on the main, loco 3, CV 8 = 8.
    {"DccOpsWrite", with_checksum("ED 0B 7F 40 02 03 6C 07 08 00"),
     ";DCC packet repeat(0): loco(3) programming on the main: write cv(8) value(8)"},
    // Built: basic accessory, switch 1 closed, output on.
    {"DccSwitch", with_checksum("ED 0B 7F 20 03 01 79 00 00 00"),
     ";DCC packet repeat(0): accessory switch(1) closed on"},
    {"Dcc28Step", with_checksum("ED 0B 7F 20 00 03 76 00 00 00"),
     ";DCC packet repeat(0): loco(3) speed(10 of 28) forward"},
    // Built from the SV format: read SV 1 of device 1 from source 1, and its reply.
    {"SvRead", with_checksum("E5 10 01 02 02 10 01 00 01 00 10 00 00 00 00"),
     ";SV read src(1) dst(1) sv(1) data(00 00 00 00)"},
    {"SvReadReply", with_checksum("E5 10 01 42 02 10 01 00 01 00 11 05 00 00 00"),
     ";SV read reply src(1) dst(1) sv(1) data(85 00 00 00)"},
    {"PlainPeerTransfer", with_checksum("E5 10 10 21 00 01 02 03 04 05 00 06 07 08 09"),
     ";peer transfer src(16) dst(33) data(82 03 04 05 06 07 08 09)"},
    // The bus notes' interface mode message.
    {"PrMode", with_checksum("D3 10 01 00 00"), ";set interface to stand-alone programmer mode"},
    // The table's opcodes that had no detail of their own.
    {"PowerOn", "83 7C", ";global power on"},
    {"Idle", "85 7A", ";emergency stop of all locos (idle)"},
    // One of the 22: its monitor text is format_msg's, untouched.
    {"SlotRead", "BB 03 00 47", ";req slot(  3) data"},
};

INSTANTIATE_TEST_SUITE_P(RealMessages, FullDecode, ::testing::ValuesIn(cases), case_name{});

TEST(FullDecodeFields, CarryTheNumbersScriptsAndFiltersUse) {
    full_description d;
    // 14:35, 4:1, day 2 (bus notes).
    ASSERT_TRUE(full_decode(from_hex("E7 0E 7B 04 6D 78 66 07 76 02 40 00 00 29"), d));
    EXPECT_EQ(d.number("hours"), 14);
    EXPECT_EQ(d.number("minutes"), 35);
    EXPECT_EQ(d.number("rate"), 4);
    // Request loco 1234: the address is both bytes, although the text shows the low part.
    ASSERT_TRUE(full_decode(from_hex("BF 09 52 1B"), d));
    EXPECT_EQ(d.number("address"), 1234);
    ASSERT_TRUE(full_decode(from_hex("B0 00 30 7F"), d));
    EXPECT_EQ(d.number("switch"), 1);
    ASSERT_TRUE(full_decode(from_hex("E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58"), d));
    EXPECT_EQ(d.number("lncv"), 1);
    EXPECT_EQ(d.number("value"), 2);
    EXPECT_EQ(d.number("slot"), std::nullopt);
    ASSERT_TRUE(full_decode(from_hex("D0 20 0F 19 6F 76"), d));
    EXPECT_EQ(d.number("address"), 3311);
    EXPECT_EQ(d.number("sensor"), 15);
}

TEST(FullDecodeFallback, AValidMessageNobodyReadsShowsItsNameOrHexAndBytes) {
    full_description d;
    const std::string unknown = with_checksum("C3 01 02 03 04");
    ASSERT_TRUE(full_decode(from_hex(unknown), d));
    EXPECT_FALSE(d.decoded);
    EXPECT_EQ(d.name, "0xC3");
    EXPECT_EQ(d.text, "0xC3            ;" + unknown);
    // Named but in a format no table holds: the name stays.
    const std::string expanded = with_checksum("E6 06 01 02 03");
    ASSERT_TRUE(full_decode(from_hex(expanded), d));
    EXPECT_FALSE(d.decoded);
    EXPECT_EQ(d.text, "OPC_EXP_RD_SL_DATA;" + expanded);
}

TEST(FullDecodeRefuses, WhatIsNotOneValidMessage) {
    full_description d;
    for (const char* hex : {
             "83 7D",                   // bad checksum
             "E5 0F 05 49 4B 1F 01 4D", // shorter than its count byte
             "B0 00 30",                // shorter than its class
             "7F 00",                   // no opcode
             "A3 1F 81 C2",             // a data byte with bit 7 set
         })
        EXPECT_FALSE(full_decode(from_hex(hex), d)) << hex;
    EXPECT_EQ(ferrovane::msg::full_monitor_text(from_hex("83 7D")), "");
}

TEST(FullMonitorText, OfADecodedRecordAsTheConsoleHoldsIt) {
    vrk_loconet_msg m = framed(from_hex("83 7C"));
    ASSERT_TRUE(decode_msg(m));
    EXPECT_EQ(ferrovane::msg::full_monitor_text(m), "OPC_GPON        ;global power on");
    // A multi-line text keeps format_msg's line breaks.
    m = framed(from_hex("B2 05 50 18"));
    ASSERT_TRUE(decode_msg(m));
    EXPECT_EQ(ferrovane::msg::full_monitor_text(m),
              "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)\r\n");
}

} // namespace
