// Full decoding against real messages, a table per family with the text and every field each
// must show. Sources: the messages quoted in the issue on true monitor texts (taken from
// public traces of DS64, BXPA1, SV2, Lissy, PR3 and extended accessory sessions), the
// published traces of LNCV sessions, DR5000 function keys and DR5088RC transponding, the bus
// notes' fast-clock and slot examples. Where no trace has a message of a format, the bytes are
// built from the published layout and the checksum added here (marked "built").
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

// "slot=3 speed=1 state=emergency stop": every field, in order.
std::string fields_of(const full_description& d) {
    std::string s;
    for (const auto& f : d.all_fields()) {
        if (!s.empty()) s += ' ';
        s += f.name();
        s += '=';
        s += f.word ? std::string(f.word) : std::to_string(f.number);
    }
    return s;
}

struct full_case {
    const char* name;
    std::string hex;
    const char* text;   // the detail after the 16-column name
    const char* fields; // every field, as fields_of gives them
    // The monitor text of the 22 is format_msg's, whose own tests hold it: only the line full
    // decoding adds below it is checked.
    bool tail = false;
};

class FullDecode : public ::testing::TestWithParam<full_case> {};

TEST_P(FullDecode, ShowsTheMeaningAndItsValues) {
    const auto& c = GetParam();
    full_description d;
    ASSERT_TRUE(full_decode(from_hex(c.hex), d)) << c.hex;
    EXPECT_TRUE(d.decoded) << d.text;
    // The name fills 16 columns, or more for the few longer extension names.
    const std::string name = d.text.substr(0, std::max<std::size_t>(d.name.size(), 16));
    EXPECT_EQ(name.find_last_not_of(' ') + 1, d.name.size()) << d.text;
    const std::string detail = d.text.substr(name.size());
    if (c.tail)
        EXPECT_TRUE(detail.ends_with(c.text)) << detail << "\n  does not end in\n" << c.text;
    else
        EXPECT_EQ(detail, c.text);
    EXPECT_EQ(fields_of(d), c.fields) << c.hex;
}

// ---- immediate DCC packets (ED 0B) ---------------------------------------------------------

const full_case dcc_cases[] = {
    {"AccessoryCvVerify", "ED 0B 7F 54 07 00 78 64 0A 00 23",
     ";DCC packet repeat(4): accessory decoder(1) cv access: verify cv(11) value(0)",
     "repeat=4 address=1 cv=11 operation=verify value=0"},
    {"AccessoryCvWrite", "ED 0B 7F 51 0D 3F 77 6C 7F 38 59",
     ";DCC packet repeat(1): accessory decoder(256) cv access: write cv(256) value(56)",
     "repeat=1 address=256 cv=256 operation=write value=56"},
    // JMRI's extended accessory packet for signal 1 (NMRA numbering), aspect 31.
    {"SignalAspect", with_checksum("ED 0B 7F 30 01 01 71 1F 00 00"),
     ";DCC packet repeat(0): extended accessory signal(5) aspect(31) (1 in NMRA numbering)",
     "repeat=0 signal=5 aspect=31"},
    // Built: F0 on for loco 3, IM2's bit 7 in DHI bit 1.
    {"FunctionGroup1", with_checksum("ED 0B 7F 22 02 03 10 00 00 00"),
     ";DCC packet repeat(2): loco(3) f0-f4(10000)", "repeat=2 address=3"},
    // Built: loco 1234 forward at step 31 of 126.
    {"Speed128LongAddress", with_checksum("ED 0B 7F 40 0B 44 52 3F 20 00"),
     ";DCC packet repeat(0): loco(1234) speed(31 of 126) forward",
     "repeat=0 address=1234 speed=31 direction=forward"},
    // Built: programming on the main, loco 3, CV 8 = 8.
    {"OpsWrite", with_checksum("ED 0B 7F 40 02 03 6C 07 08 00"),
     ";DCC packet repeat(0): loco(3) programming on the main: write cv(8) value(8)",
     "repeat=0 address=3 cv=8 operation=write value=8"},
    // Built: basic accessory, switch 1 closed, output on.
    {"Switch", with_checksum("ED 0B 7F 20 03 01 79 00 00 00"),
     ";DCC packet repeat(0): accessory switch(1) closed on",
     "repeat=0 switch=1 direction=closed output=on"},
    {"Speed28", with_checksum("ED 0B 7F 20 00 03 76 00 00 00"),
     ";DCC packet repeat(0): loco(3) speed(10 of 28) forward",
     "repeat=0 address=3 speed=10 direction=forward"},
};
INSTANTIATE_TEST_SUITE_P(Dcc, FullDecode, ::testing::ValuesIn(dcc_cases), case_name{});

// ---- the Intellibox's own CV programming (ED 1F) and its answers (E7 of slot 124) --------
// The requests as JMRI's Uhlenbrock slot manager records them from an IB-COM / Intellibox II:
// eighth bits of the CV and value in the fifth byte, the CV counted from 1.

const full_case intellibox_cases[] = {
    {"ReadOnTheProgrammingTrack",
     "ED 1F 01 49 42 71 72 01 00 00 70 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "65",
     ";Uhlenbrock IB-COM / Intellibox: direct mode byte read on the programming track, cv 1",
     "operation=read cv=1"},
    {"WriteWithTheValuesEighthBit",
     "ED 1F 01 49 42 79 71 1B 00 7E 70 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "0A",
     ";Uhlenbrock IB-COM / Intellibox: direct mode byte write on the programming track, cv 27 "
     "value 254",
     "operation=write cv=27 value=254"},
    {"ReadWithTheCvsEighthBit",
     with_checksum("ED 1F 01 49 42 73 72 09 01 00 70 00 00 00 00 10 00 00 00 00 00 00 00 00 00 "
                   "00 00 00 00 00"),
     ";Uhlenbrock IB-COM / Intellibox: direct mode byte read on the programming track, cv 393",
     "operation=read cv=393"},
    {"PagedWrite",
     with_checksum("ED 1F 01 49 42 71 6F 1D 00 05 70 00 00 00 00 10 00 00 00 00 00 00 00 00 00 "
                   "00 00 00 00 00"),
     ";Uhlenbrock IB-COM / Intellibox: paged mode write on the programming track, cv 29 value 5",
     "operation=write cv=29 value=5"},
    {"WriteOnTheMainLongLoco",
     "ED 1F 01 49 42 73 5E 68 03 03 70 00 01 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "23",
     ";Uhlenbrock IB-COM / Intellibox: write on the main, loco 1000 cv 3 value 1",
     "address=1000 operation=write cv=3 value=1"},
    {"WriteOnTheMainEighthBits",
     "ED 1F 01 49 42 79 5E 78 00 7F 72 00 7E 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "3B",
     ";Uhlenbrock IB-COM / Intellibox: write on the main, loco 120 cv 255 value 254",
     "address=120 operation=write cv=255 value=254"},
    // The station's answers: the task's operation byte in LOPSA, the value in DATA7 and CVH.
    {"AnswerToARead", "E7 0E 7C 00 00 00 72 06 00 00 03 00 00 1D",
     "\r\n                Uhlenbrock IB-COM / Intellibox (slot 124): answer to a direct mode "
     "byte read on the programming track: value 3, succeeded (PCMD 00h, PSTAT 00h)",
     "slot=124 pcmd=0 pstat=0 operation=read value=3 state=succeeded", true},
    {"AnswerToAWrite", "E7 0E 7C 00 00 00 71 06 02 00 7E 00 00 61",
     "\r\n                Uhlenbrock IB-COM / Intellibox (slot 124): answer to a direct mode "
     "byte write on the programming track: value 254, succeeded (PCMD 00h, PSTAT 00h)",
     "slot=124 pcmd=0 pstat=0 operation=write value=254 state=succeeded", true},
    // PCMD 00h written is the Personal Edition's abort; no mode has all mode bits clear.
    {"Abort", "EF 0E 7C 00 00 00 00 00 00 00 00 00 00 62",
     "\r\n                programming track (slot 124): abort the service mode task in hand "
     "(PCMD 00h, PSTAT 00h)",
     "slot=124 pcmd=0 pstat=0 operation=abort", true},
    {"WriteWithNoMode", "EF 0E 7C 40 00 00 00 00 00 05 07 00 00 20",
     "\r\n                programming track (slot 124): write with no programming mode: cv 6 "
     "value 7 (PCMD 40h, PSTAT 00h)",
     "slot=124 pcmd=64 pstat=0 cv=6 value=7", true},
    {"AnswerOfNoKnownTask", "E7 0E 7C 00 00 00 00 07 00 05 07 00 00 6F",
     "\r\n                programming track (slot 124): answer with no programming mode: cv 6 "
     "value 7, succeeded (PCMD 00h, PSTAT 00h)",
     "slot=124 pcmd=0 pstat=0 cv=6 value=7 state=succeeded", true},
};
INSTANTIATE_TEST_SUITE_P(Intellibox, FullDecode, ::testing::ValuesIn(intellibox_cases),
                         case_name{});

// ---- OPC_MULTI_SENSE (D0), its long form (E0) ----------------------------------------------

const full_case sense_cases[] = {
    {"Ds64OpswQuery", "D0 62 00 73 58 66", ";DS64 board 1 query opsw 45",
     "device=DS64 board=1 opsw=45 operation=query"},
    {"BxpA1Power", "D0 62 0C 53 00 12",
     ";BXPA1 board 100 (or 104) power status: auto-reversing normal",
     "board=100 device=BXPA1 state=normal"},
    // Built from the same layout: the write of that option switch, closed.
    {"Ds64OpswWrite", "D0 72 00 73 59 77", ";DS64 board 1 write opsw 45 value 1 (closed)",
     "device=DS64 board=1 opsw=45 operation=write value=1"},
    // Built: the answer to the device type query, DS64 version 5.
    {"DeviceTypeReport", "D0 62 00 03 05 4B", ";device type report: DS64 board 1 version 5",
     "board=1 operation=report device=DS64 firmware=5"},
    // Built: PM4x board 3, sub-district 1 auto-reversing and reversed.
    {"Pm4xPower", "D0 60 02 31 01 7D",
     ";PM4x board 3 power status: sub-district 1 auto-reversing reversed, sub-district 2 "
     "circuit breaker unshorted, sub-district 3 circuit breaker unshorted, sub-district 4 "
     "circuit breaker unshorted",
     "board=3 device=PM4x"},
    // DR5088RC: loco 3311 in section 16 and its long form heading west.
    {"TransponderPresent", "D0 20 0F 19 6F 76",
     ";transponding: loco 3311 present at reporter 16 (BXP88 board 2 section 8, or BXPA1 "
     "board 16)",
     "address=3311 reporter=16 state=present"},
    {"TransponderAbsent", "D0 10 0F 19 6F 46",
     ";transponding: loco 3311 absent at reporter 2064 (BXP88 board 258 section 8, or BXPA1 "
     "board 2064)",
     "address=3311 reporter=2064 state=absent"},
    {"TransponderLong", "E0 09 20 0F 19 6F 40 00 0F",
     ";transponding: loco 3311 heading west present at reporter 16",
     "address=3311 reporter=16 direction=west state=present"},
    // Built: RailCom app:dyn speed 0 of short loco 3.
    {"RailCom", "D0 40 00 7D 03 11", ";RailCom: loco 3 app:dyn index 0 (speed) value 0",
     "address=3 index=0 value=0"},
};
INSTANTIATE_TEST_SUITE_P(MultiSense, FullDecode, ::testing::ValuesIn(sense_cases), case_name{});

// ---- Lissy and SE (E4), tetherless receivers (D7, DF), interface mode (D3), loco reset --------

const full_case device_cases[] = {
    {"LissyBlockOccupied", "E4 08 01 01 03 32 11 33", ";Lissy 3: block occupied",
     "unit=3 state=occupied"},
    // Built: loco 2000 passing Lissy 5 northwards.
    {"LissyLoco", "E4 08 00 41 05 0F 50 08", ";Lissy 5: loco 2000 category 1 moving north",
     "unit=5 address=2000 direction=north"},
    // Built: security element 6, AX reserved, turnout thrown, occupied.
    {"SecurityElement", "E4 0A 00 05 00 11 01 02 03 05",
     ";security element 6 (5 from 0): AX 2 XA 3, AX reserved; turnout thrown, occupied",
     "unit=6 state=occupied"},
    {"TetherlessQuery", "DF 00 00 00 00 20", ";query the tetherless receivers", "operation=query"},
    {"TetherlessSetId", "DF 40 1F 03 00 7C", ";set the tetherless receivers' LocoNet id to 3",
     "operation=set receiver=3"},
    {"Ur92Answer", "D7 12 00 0B 00 31", ";UR92 answering with LocoNet id 3, duplex enabled",
     "device=UR92 receiver=3"},
    {"Pr3ProgrammingTrack", "D3 10 02 00 00 3E",
     ";set interface to mode 2, stand-alone programming track mode (no command station)", "mode=2"},
    // Built: the expanded request for loco 4273.
    {"ExpandedRequest", "BE 21 31 51", ";request an expanded slot for loco 4273", "address=4273"},
    {"LocoReset", "8A 75", ";loco reset: the command station's loco reset was triggered", ""},
    // DR5000 with a Multimaus: F9 and F13 on slot 31, the F12/F20/F28 group all off.
    {"F9ToF12", "A3 1F 01 42", ";set slot( 31) func f9-f12(1000)", "slot=31"},
    {"F13ToF19", "D4 20 1F 08 01 1D", ";set slot( 31) func f13-f19(1000000)", "slot=31"},
    {"F12F20F28", "D4 20 1F 05 00 11", ";set slot( 31) func f12,f20,f28(000)", "slot=31"},
    // Built: an Intellibox I's F0-F4 group with F1 on and F0 off (its bit 4 set).
    {"F0ToF4IntelliboxOne", with_checksum("D4 20 1F 06 11"), ";set slot( 31) func f0-f4(01000)",
     "slot=31"},
};
INSTANTIATE_TEST_SUITE_P(Devices, FullDecode, ::testing::ValuesIn(device_cases), case_name{});

// ---- peer transfers (E5): SV, LNCV, IPL and duplex, throttle messages, find ----------------

const full_case peer_cases[] = {
    {"Sv2IdentifyReply", "E5 10 01 48 02 10 01 02 03 04 10 05 06 07 08 49",
     ";SV2 identify reply from device 513 to 1: manufacturer 3 developer 4 product 1541 serial "
     "2055",
     "operation=identify reply src=1 dst=513 manufacturer=3 developer=4 product=1541 "
     "serial=2055"},
    // Built from the SV2 format: a masked write, a read and its reply.
    {"Sv2MaskedWrite", "E5 10 01 03 02 10 05 00 10 00 10 20 0F 00 00 30",
     ";SV2 masked write from 1 to 5: sv 16 value 32 mask 15",
     "operation=masked write src=1 dst=5 sv=16 value=32 mask=15"},
    {"Sv2Read", with_checksum("E5 10 01 02 02 10 01 00 01 00 10 00 00 00 00"),
     ";SV2 read from 1 to 1: sv 1", "operation=read src=1 dst=1 sv=1"},
    {"Sv2ReadReply", with_checksum("E5 10 01 42 02 10 01 00 01 00 11 05 00 00 00"),
     ";SV2 read reply from device 1 to 1: sv 1 value 133",
     "operation=read reply src=1 dst=1 sv=1 value=133"},
    // Built from the LocoIO format: the LocoBuffer asks LocoIO 0x51 for SV 3, and the answer.
    {"LocoIoRead", "E5 10 50 51 01 00 02 03 00 00 10 00 00 00 00 1B",
     ";LocoIO SV: LocoBuffer (0x50) to LocoIO 0x51 read sv 3", "src=80 dst=81 sv=3 operation=read"},
    {"LocoIoReport", "E5 10 51 50 01 00 02 03 15 00 00 00 2A 00 00 34",
     ";LocoIO SV: LocoIO 0x51 to LocoBuffer (0x50) report sv 3 value 42, firmware 21 (2.1)",
     "src=81 dst=80 sv=3 operation=report value=42 firmware=21"},
    // Uhlenbrock LNCV, from a Lissy receiver's programming session.
    {"LncvReadReply", "E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58",
     ";LNCV read reply module(6861) lncv(1) value(2)",
     "module=6861 lncv=1 operation=read reply value=2"},
    {"LncvProgrammingStart", "ED 0F 01 05 00 21 41 4D 1A 00 00 01 00 00 2F",
     ";LNCV programming start module(6861) address(1)", "module=6861 operation=start address=1"},
    {"LncvRead", "ED 0F 01 05 00 21 01 74 18 01 00 0F 00 00 5B",
     ";LNCV read module(6388) address(15) lncv(1)", "module=6388 lncv=1 operation=read address=15"},
    {"LncvEndOfAll", "E5 0F 01 05 00 21 03 7F 7F 00 00 01 00 40 72",
     ";LNCV programming end of every module(65535)", "module=65535 operation=end"},
    {"LncvWrite", "ED 0F 01 05 00 20 01 4D 1A 0F 00 01 00 00 61",
     ";LNCV write module(6861) lncv(15) value(1)", "module=6861 lncv=15 operation=write value=1"},
    // DigiIPL's discovery, a UR92's identity (built), a ping (built), a duplex channel report.
    {"IplDiscoverAll", "E5 14 0F 08 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 08",
     ";IPL: discover every IPL-capable device", "operation=discover"},
    {"IplIdentity", "E5 14 0F 10 00 5C 18 00 0A 00 09 12 34 01 00 21 43 65 07 71",
     ";IPL identity report: manufacturer 0 host Digitrax UR92 serial 0x13412 version 1.2, slave "
     "Digitrax "
     "RF24 serial 0x7654321 version 1.1",
     "operation=report manufacturer=0 serial=78866 device=UR92"},
    // Built: identity reports of the newer devices, no slave (host version 1.0, serial 0x21).
    // The numbers are the ones the 7-series devices and Evolution stations answer with.
    {"IplIdentityDs74", with_checksum("E5 14 0F 10 00 74 00 00 08 00 00 21 00 00 00 00 00 00 00"),
     ";IPL identity report: manufacturer 0 host Digitrax DS74 serial 0x21 version 1.0, no slave",
     "operation=report manufacturer=0 serial=33 device=DS74"},
    {"IplIdentityDcs240Plus",
     with_checksum("E5 14 0F 10 00 1D 00 00 08 00 00 21 00 00 00 00 00 00 00"),
     ";IPL identity report: manufacturer 0 host Digitrax DCS240+ serial 0x21 version 1.0, no "
     "slave",
     "operation=report manufacturer=0 serial=33 device=DCS240+"},
    {"IplIdentityTc64", with_checksum("E5 14 0F 10 57 0B 00 00 08 00 00 21 00 00 00 00 00 00 00"),
     ";IPL identity report: manufacturer 87 host RR-CirKits TC-64 serial 0x21 version 1.0, no "
     "slave",
     "operation=report manufacturer=87 serial=33 device=TC-64"},
    // A type no source names stays a number, without a device field.
    {"IplIdentityUnknown",
     with_checksum("E5 14 0F 10 00 7E 00 00 08 00 00 21 00 00 00 00 00 00 00"),
     ";IPL identity report: manufacturer 0 host device type 126 of manufacturer 0 serial 0x21 "
     "version 1.0, no slave",
     "operation=report manufacturer=0 serial=33"},
    {"IplPing", "E5 14 08 08 00 01 02 03 04 00 00 00 00 00 00 00 00 00 00 0A",
     ";IPL: ping the device with serial number 0x4030201", "serial=67305985 operation=ping"},
    {"DuplexChannel", "E5 14 02 10 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 0D",
     ";duplex: report channel 17", "operation=report channel=17"},
    // Built: transponding find for loco 3, and the answer from a BDL16x zone B.
    {"FindQuery", "E5 09 40 7D 03 00 00 00 2D", ";transponding find: query where loco 3 is",
     "address=3 operation=query"},
    {"FindReport", "E5 09 00 7D 03 00 12 00 7F",
     ";transponding find reply: loco 3 is present at reporter 19 (BDL16x board 2 zone B)",
     "address=3 operation=reply reporter=19 board=2 zone=B"},
    // Built: throttle text, semaphore and firmware download messages of source 7F.
    {"ThrottleText", "E5 10 7F 00 00 00 48 45 4C 4C 00 4F 20 20 20 17",
     ";throttle text message to all throttles: \"HELLO   \"", ""},
    {"ThrottleSemaphore", "E5 10 7F 00 00 00 00 03 1F 00 70 00 00 00 00 19",
     ";throttle semaphore for loco 3: body lit, vertical arm lit, diagonal arm lit, "
     "horizontal arm lit, lit arms blinking",
     "address=3"},
    {"DownloadSetup", "E5 10 7F 7F 7F 40 00 05 01 02 00 00 00 00 00 33",
     ";firmware download: setup manufacturer 0, device 0x05, hardware version 1, software "
     "version 2, options 0",
     "manufacturer=0 product=5 firmware=2 operation=setup"},
    {"PlainPeerTransfer", with_checksum("E5 10 10 21 00 01 02 03 04 05 00 06 07 08 09"),
     ";peer transfer src(16) dst(33) data(82 03 04 05 06 07 08 09)", "src=16 dst=33"},
};
INSTANTIATE_TEST_SUITE_P(Peer, FullDecode, ::testing::ValuesIn(peer_cases), case_name{});

// ---- ALM tables (E6, EE) ---------------------------------------------------------------------

const full_case alm_cases[] = {
    {"AliasQuery", "EE 10 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
     ";query the alias information", ""},
    // Built: route 2 of a DCS100, entry 1 switch 5 closed.
    {"RouteReport", "E6 10 01 02 02 00 00 04 20 7F 7F 7F 7F 7F 7F 2C",
     ";report command station route 2 entries 1-4 (DCS100/200), or route 1 entries 9-12 "
     "(DCS210/240) with 5c, unused, unused, unused",
     "operation=report"},
    // The messages below are JMRI's ALM tests' (checksums added where they left them out).
    {"StationRouteQuery", with_checksum("EE 10 01 02 20 00 00 0F 7F 7F 7F 7F 7F 07 0F"),
     ";query command station route 17 entries 1-4 (DCS100/200), or route 9 entries 1-4 "
     "(DCS210/240)",
     "operation=query"},
    {"StationCapabilitiesDcs100", with_checksum("E6 10 01 00 40 00 03 02 08 7F 00 00 00 00 00"),
     ";command station route capability report: 32 routes of 8 entries", "operation=report"},
    {"StationCapabilitiesDcs240", with_checksum("E6 10 01 00 00 02 03 02 10 7F 00 00 00 00 00"),
     ";command station route capability report: 64 routes of 16 entries", "operation=report"},
    {"DeviceCapabilitiesDs74", with_checksum("E6 10 02 00 10 00 00 02 08 74 02 02 06 03 04"),
     ";DS74 serial 0x302 route capability report: 8 routes of 8 entries, routes enabled, slow "
     "motion mode, switch "
     "addresses 516-519",
     "operation=report device=DS74 serial=770 address=516"},
    {"DeviceCapabilitiesDs78v", with_checksum("E6 10 02 00 20 00 00 02 08 7C 04 02 06 03 04"),
     ";DS78V serial 0x302 route capability report: 16 routes of 8 entries, routes enabled, servo "
     "(2-position) mode, "
     "switch addresses 516-523",
     "operation=report device=DS78V serial=770 address=516"},
    {"DeviceCapabilitiesSe74Aspect", with_checksum("E6 10 02 00 10 00 00 02 08 46 20 02 06 03 04"),
     ";SE74 serial 0x302 route capability report: 64 routes of 16 entries, routes enabled, aspect "
     "mode, switch addresses "
     "516-519",
     "operation=report device=SE74 serial=770 address=516"},
    {"DeviceCapabilitiesSe74", with_checksum("E6 10 02 00 10 00 00 02 08 46 00 02 06 03 04"),
     ";SE74 serial 0x302 route capability report: 64 routes of 16 entries, routes enabled, "
     "SE8C-compatible mode, switch "
     "addresses 516-551",
     "operation=report device=SE74 serial=770 address=516"},
    {"DeviceCapabilitiesPm74", with_checksum("E6 10 02 00 01 00 00 02 04 4A 40 02 06 0B 00"),
     ";PM74 serial 0x302 route capability report: no routes, base address 12",
     "operation=report device=PM74 serial=770 address=12"},
    {"DeviceCapabilitiesBdl716", with_checksum("E6 10 02 00 02 00 01 02 02 43 00 02 06 03 04"),
     ";BDL716 serial 0x302 route capability report: no routes, base address 516",
     "operation=report device=BDL716 serial=770 address=516"},
    {"SelectDevice", with_checksum("EE 10 02 0E 00 00 00 00 00 7C 60 00 00 00 00"),
     ";select DS78V serial 0x0 for route programming, base address 1",
     "operation=select device=DS78V serial=0 address=1"},
    {"DeviceSelected", with_checksum("E6 10 02 0E 00 00 00 00 00 74 0A 00 00 00 00"),
     ";DS74 serial 0x0 selected for route programming, light mode, switch addresses 1-8",
     "operation=selected device=DS74 serial=0 address=1"},
    {"UnknownDeviceSelected", with_checksum("E6 10 02 0E 00 00 00 00 00 00 00 05 00 02 00"),
     ";device type 0 serial 0x5 selected for route programming, base address 3",
     "operation=selected serial=5 address=3"},
    {"BaseAddressWrite", with_checksum("EE 10 02 0F 00 00 00 00 00 74 00 01 02 03 04"),
     ";set the base address of DS74 serial 0x101 to 516",
     "operation=set device=DS74 serial=257 address=516"},
    {"DeviceRouteQuery", with_checksum("EE 10 02 02 00 00 00 00 00 00 74 00 00 00 00"),
     ";query the selected device's route 1 entries 1-4 (DS74, DS78V), or route 1 entries 1-4 "
     "(SE74)",
     "operation=query"},
    {"DeviceRouteQueryHighBlock", with_checksum("EE 10 02 02 03 01 00 00 00 00 74 00 00 00 00"),
     ";query the selected device's route 66 entries 5-8 (DS74, DS78V), or route 33 entries "
     "13-16 (SE74)",
     "operation=query"},
    {"DeviceRouteReport", "E6 10 02 02 00 00 00 1F 10 44 37 39 12 75 1B 30",
     ";report device route 1 entries 1-4 (DS74, DS78V), or route 1 entries 1-4 (SE74) with 32t, "
     "965c, 314t, 1526t",
     "operation=report"},
    {"DeviceRouteWrite", with_checksum("EE 10 02 03 02 00 00 7F 7F 7F 7F 7F 7F 7F 7F"),
     ";write device route 2 entries 1-4 (DS74, DS78V), or route 1 entries 9-12 (SE74) with "
     "unused, unused, unused, unused",
     "operation=write"},
    // Built from the ALM layout JMRI's ALM implementation sends and answers: ALM 5.
    {"AlmInterrogate", with_checksum("EE 10 05 00 00 00 00 00 00 00 00 00 00 00 00"),
     ";ALM 5: interrogate", "operation=interrogate"},
    {"AlmRead", with_checksum("EE 10 05 02 03 00 03 02 08 7F 00 00 00 00 00"),
     ";ALM 5: read block 3", "operation=read"},
    {"AlmReadAnswer", with_checksum("E6 10 05 02 03 01 03 10 00 20 01 7F 7F 00 00"),
     ";ALM 5: report of block 131: arguments 16, 160, 16383, 0", "operation=report"},
    {"AlmWrite", with_checksum("EE 10 05 03 03 00 03 01 00 02 00 03 00 04 00"),
     ";ALM 5: write block 3: arguments 1, 2, 3, 4", "operation=write"},
    {"Deselect", "EE 10 02 00 00 00 00 00 00 00 00 00 00 00 00 03", ";deselect the route device",
     ""},
    // Built: a DCS240's expanded slot 133, short loco 3 reversing at speed 32.
    {"ExpandedSlotRead", "E6 15 01 05 00 03 00 00 20 00 20 00 00 00 00 00 00 00 00 00 0B",
     ";read expanded slot 133: loco 3 speed 32 reverse",
     "slot=133 address=3 speed=32 direction=reverse"},
};
INSTANTIATE_TEST_SUITE_P(Alm, FullDecode, ::testing::ValuesIn(alm_cases), case_name{});

// ---- the expanded slot protocol (DCS210/240 class): D5, D4 moves, status slots ------------
// Built from the layouts JMRI's throttle sends and its interpreter reads (the F0-F6 group
// as its throttle packs it: F0 in bit 4, F5 and F6 in bits 5 and 6; moves with 0x38 over the
// slot's high bits in the first byte, as its slot manager sends them).

const full_case expanded_cases[] = {
    {"SpeedHighSlot", with_checksum("D5 02 05 12 28"),
     ";expanded slot 261: speed 40 forward, throttle id 12h",
     "slot=261 speed=40 direction=forward"},
    {"SpeedReverseStop", with_checksum("D5 08 05 12 01"),
     ";expanded slot 5: speed 1 reverse (emergency stop), throttle id 12h",
     "slot=5 speed=1 direction=reverse"},
    {"F0ToF6", with_checksum("D5 10 05 12 31"),
     ";expanded slot 5: func f0-f6(1100010), throttle id 12h", "slot=5"},
    {"F7ToF13", with_checksum("D5 18 05 12 02"),
     ";expanded slot 5: func f7-f13(0100000), throttle id 12h", "slot=5"},
    {"F21ToF28On", with_checksum("D5 30 05 12 41"),
     ";expanded slot 5: func f21-f28(10000011), throttle id 12h", "slot=5"},
    {"Move", with_checksum("D4 38 05 00 07"), ";expanded slots: move slot 5 to slot 7",
     "slot=5 dst_slot=7"},
    {"MoveHighSlots", with_checksum("D4 39 05 02 07"), ";expanded slots: move slot 133 to slot 263",
     "slot=133 dst_slot=263"},
    {"DispatchPut", with_checksum("D4 38 05 00 00"),
     ";expanded slots: move slot 5 to slot 0: dispatch put, mark the slot dispatched",
     "slot=5 dst_slot=0"},
    {"SetStatus", with_checksum("D4 38 05 60 33"), ";expanded slot 5: set status 33h (in use)",
     "slot=5 state=in use value=51"},
    {"Link", with_checksum("D4 38 05 40 07"), ";expanded slots: link slot 5 to slot 7",
     "slot=5 dst_slot=7"},
    {"Unlink", with_checksum("D4 38 05 50 05"), ";expanded slot 5: unlink from its consist",
     "slot=5"},
    {"StatusSlot248", with_checksum("E6 15 01 78 21 03 00 00 00 00 00 00 00 00 1C 00 0A 08 21 01"),
     ";read expanded slot 248 (command station status): Digitrax DCS240 serial 161 software "
     "1.2 hardware 1.0, flags 21h 03h",
     "slot=248 device=DCS240 serial=161"},
    {"StatusSlot249", with_checksum("E6 15 01 79 3C 46 0F 32 00 00 41 00 3C 00 00 00 1C 00 21 01"),
     ";read expanded slot 249 (command station status): Digitrax DCS240 serial 161: track "
     "12.0 V, input 14.0 V, current 1.5 A of 5.0 A, railsync 12.0 V loaded, 13.0 V unloaded",
     "slot=249 device=DCS240 serial=161"},
    {"StatusSlot250", with_checksum("E6 15 01 7A 05 00 02 00 7F 01 03 00 04 00 00 00 1D 00 21 01"),
     ";read expanded slot 250 (command station status): Digitrax DCS240+ serial 161: slots 5 "
     "in use, 2 idle, 255 free; 3 consists, 4 consist members",
     "slot=250 device=DCS240+ serial=161"},
    {"StatusSlot251", with_checksum("E6 15 01 7B 10 27 03 00 00 00 00 00 00 00 00 00 1A 00 21 01"),
     ";read expanded slot 251 (command station status): Digitrax DCS210+ serial 161: LocoNet "
     "5008 messages, 3 errors",
     "slot=251 device=DCS210+ serial=161"},
    {"StatusSlot252", with_checksum("E6 15 01 7C 03 01 09 00 02 00 00 00 00 00 00 00 1C 00 21 01"),
     ";read expanded slot 252 (command station status): Digitrax DCS240 serial 161: 131 track "
     "faults",
     "slot=252 device=DCS240 serial=161"},
};
INSTANTIATE_TEST_SUITE_P(Expanded, FullDecode, ::testing::ValuesIn(expanded_cases), case_name{});

// Built from SGLocoNet's message table: the option switch slot read in expanded form, the
// reset of slot 251's counters, and a write to a status slot, which carries no report.
const full_case expanded_system_cases[] = {
    {"OptionSwitchSlot",
     with_checksum("E6 15 00 7F 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
     ";read expanded slot 127 (command station option switches)", "slot=127"},
    {"SystemSlot", with_checksum("E6 15 00 7B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
     ";read expanded slot 123 (system slot)", "slot=123"},
    {"ResetSlot251", with_checksum("EE 15 19 7B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
     ";reset the counters of expanded slot 251 (command station status)", "slot=251"},
    {"WriteStatusSlot",
     with_checksum("EE 15 01 79 3C 46 0F 32 00 00 41 00 3C 00 00 00 1C 00 21 01"),
     ";write expanded slot 249 (command station status)", "slot=249"},
};
INSTANTIATE_TEST_SUITE_P(ExpandedSystem, FullDecode, ::testing::ValuesIn(expanded_system_cases),
                         case_name{});

// Moves that touch the system slots 121-127 stay bytes, as the peer leaves them.
TEST(FullDecodeExpanded, MovesOfTheSystemSlotsStayBytes) {
    for (const char* hex : {"D4 38 7B 00 05", "D4 38 05 00 7C"}) {
        full_description d;
        ASSERT_TRUE(full_decode(from_hex(with_checksum(hex)), d)) << hex;
        EXPECT_FALSE(d.decoded) << d.text;
        EXPECT_TRUE(d.fields.empty()) << d.text;
    }
}

// Forms of the families above that no source shows stay name and bytes, with no field left.
TEST(FullDecodeUnknownForms, StayNameAndBytes) {
    for (const std::string& hex : {
             // An Intellibox task byte no trace shows, and a known one with a stray byte.
             with_checksum("ED 1F 01 49 42 71 73 01 00 00 70 00 00 00 00 10 00 00 00 00 00 00 00 "
                           "00 00 00 00 00 00 00"),
             with_checksum("ED 1F 01 49 42 71 72 01 00 00 70 00 00 00 00 11 00 00 00 00 00 00 00 "
                           "00 00 00 00 00 00 00"),
             // A capability report of a device type no source lists, and a station report of
             // a third form.
             with_checksum("E6 10 02 00 10 00 00 02 08 75 02 02 06 03 04"),
             with_checksum("E6 10 01 00 20 00 03 02 08 7F 00 00 00 00 00"),
             // A select request with bytes where the form has none.
             with_checksum("EE 10 02 0E 01 00 00 00 00 74 00 00 00 00 00"),
         }) {
        full_description d;
        ASSERT_TRUE(full_decode(from_hex(hex), d)) << hex;
        EXPECT_FALSE(d.decoded) << d.text;
        EXPECT_TRUE(d.fields.empty()) << d.text;
        EXPECT_TRUE(d.text.ends_with(";" + hex)) << d.text;
    }
}

// ---- the 22 opcodes: their fields and the line full decoding adds -------------------------

const full_case record_cases[] = {
    {"LongAckNotImplemented", "B4 6F 7F 5B",
     ";long acknowledge lopc(6Fh:for OPC_WR_SL_DATA) ack(7Fh:)\r\n                function "
     "not implemented: no reply will follow",
     "lopc=111 ack1=127 state=not implemented"},
    // An SV format 2 device's refusal: the SV asked is beyond its table.
    {"LongAckNoSuchSv", "B4 65 2A 04",
     ";long acknowledge lopc(65h:for OPC_PEER_XFER) ack(2Ah:)\r\n                SV device: "
     "no such SV",
     "lopc=101 ack1=42 state=rejected"},
    // The answers to an EE write (JMRI's route manager ignores B4 6E 7F after a device's
    // route write), to a slot request an Intellibox lacks (JMRI's Uhlenbrock trace), and a
    // limited master's answer to an immediate packet (built from the Personal Edition).
    {"LongAckEeWriteAccepted", "B4 6E 7F 5A",
     ";long acknowledge lopc(6Eh:for ?) ack(7Fh:)\r\n                write (EE) accepted",
     "lopc=110 ack1=127 state=accepted"},
    {"LongAckNoSuchSlot", "B4 3B 00 70",
     ";long acknowledge lopc(3Bh:for OPC_RQ_SL_DATA) ack(00h:)\r\n                the command "
     "station has no such slot",
     "lopc=59 ack1=0 state=rejected"},
    {"LongAckLimitedMaster", with_checksum("B4 7E 05"),
     ";long acknowledge lopc(7Eh:for ?) ack(05h:)\r\n                immediate packet taken by "
     "a limited master, address 5",
     "lopc=126 ack1=5 value=5 state=accepted"},
    {"LongAckSwitchFailed", "B4 30 00 7B",
     ";long acknowledge lopc(30h:for OPC_SW_REQ) ack(00h:)\r\n                switch request "
     "failed",
     "lopc=48 ack1=0 state=failed"},
    {"LongAckSwitchState", "B4 3C 30 47",
     ";long acknowledge lopc(3Ch:for OPC_SW_STATE) ack(30h:sw is 'Closed/Green')\r\n        "
     "        switch is closed",
     "lopc=60 ack1=48 state=closed"},
    // The two inputs of sensor address 160: sensors 321 and 322.
    {"SensorAux", "B2 20 41 2C",
     ";general sensor input adr(160) input(aux) sensor(lo)\r\n                sensor 321 (aux "
     "input) is lo; BDL16x board 21 input 1, DS54/DS64 board 41 input AuxA/A1",
     "sensor=321 input=aux state=lo"},
    {"SensorSwitch", "B2 20 61 0C",
     ";general sensor input adr(160) input(in) sensor(lo)\r\n                sensor 322 "
     "(switch input) is lo; BDL16x board 21 input 2, DS54/DS64 board 41 input SwiA/S1",
     "sensor=322 input=switch state=lo"},
    {"TurnoutInput", "B1 09 40 07",
     ";sw_rep sensor input adr( 10) input(aux) sensor(lo)\r\n                turnout 10 aux "
     "input is lo: thrown (input on)",
     "switch=10 input=aux state=lo"},
    // Built: the interrogate broadcasts, every device's group 4 and the turnouts' group 1.
    {"InterrogateDevices", "B0 78 27 10",
     "\r\n                interrogate devices' sensors and turnouts (bits a/c/b 1/0/0, group "
     "4): addresses 33-40, 97-104, ... 2017-2024",
     "operation=interrogate group=4", true},
    {"InterrogateTurnouts", "B0 79 0F 39",
     "\r\n                interrogate stationary decoders' turnouts (bits a/c/b 0/0/1, group "
     "1): addresses 9-16, 73-80, ... 1993-2000",
     "operation=interrogate group=1", true},
    {"EmergencyStop", "A0 03 01 5D", "\r\n                speed 1: emergency stop",
     "slot=3 speed=1 state=emergency stop", true},
    // The bus notes' fast clock: 14:35, rate 4, day 2.
    {"FastClock", "E7 0E 7B 04 6D 78 66 07 76 02 40 00 00 29",
     "\r\n                fast clock (slot 123) 14:35 day 2, running at rate 4:1, "
     "synchronized, last set by id 0",
     "slot=123 rate=4 hours=14 minutes=35 days=2 state=running", true},
    // Built: a paged read of CV 8 that read 5, and an ops read of short loco 3 (high byte
    // 0x7D) answered by transponding (PSTAT 0x10).
    {"ProgrammerPagedRead", "E7 0E 7C 20 00 00 00 07 00 07 05 00 00 4F",
     "\r\n                programming track (slot 124): paged mode byte read: cv 8 value 5, "
     "succeeded (PCMD 20h, PSTAT 00h)",
     "slot=124 operation=read cv=8 value=5 pcmd=32 pstat=0 state=succeeded", true},
    {"ProgrammerOpsTransponding", "E7 0E 7C 24 10 7D 03 07 00 00 08 00 00 2F",
     "\r\n                programming on the main (slot 124): byte, no feedback, read of loco "
     "3: cv 1 value 8, succeeded, read by transponding (RX4/BDL16x) (PCMD 24h, PSTAT 10h)",
     "slot=124 operation=read cv=1 value=8 pcmd=36 pstat=16 address=3 state=succeeded", true},
    // Built: the option switch slot with only switch 2 closed.
    {"OptionSwitches", "E7 0E 7F 02 00 00 00 07 00 00 00 00 00 6C",
     "\r\n                read command station option switches: closed 2; the others thrown",
     "slot=127", true},
    // Slot 3, loco 3, DIRF 0x20 (reverse), speed 1.
    {"SlotReverseEmergencyStop", "E7 0E 03 33 03 01 20 07 00 00 00 00 00 03",
     "\r\n                speed 1: emergency stop",
     "slot=3 address=3 speed=1 direction=reverse state=emergency stop", true},
    {"RequestFastClock", "BB 7B 00 3F", "\r\n                request fast clock", "slot=123", true},
    // Built: the expanded requests of a status slot and of loco slot 5 (bit 6 of the second
    // byte), as JMRI sends them.
    {"RequestStatusSlot", "BB 79 41 7C",
     "\r\n                request expanded slot 249 (command station status)", "slot=249", true},
    {"RequestExpandedSlot", "BB 05 40 01", "\r\n                request expanded slot 5", "slot=5",
     true},
    // Request loco 4273: the address is both bytes.
    {"RequestLongLoco", "BF 21 31 50",
     "\r\n                request a slot for loco 4273 (long address)", "address=4273", true},
    {"RequestShortLoco", "BF 7D 03 3E",
     "\r\n                request a slot for loco 3 (short address)", "address=3", true},
    {"PowerOn", "83 7C", ";global power on", ""},
    {"Idle", "85 7A", ";emergency stop of all locos (idle)", ""},
};
INSTANTIATE_TEST_SUITE_P(Record, FullDecode, ::testing::ValuesIn(record_cases), case_name{});

TEST(FullDecodeFallback, AValidMessageNobodyReadsShowsItsNameOrHexAndBytes) {
    full_description d;
    const std::string unknown = with_checksum("C3 01 02 03 04");
    ASSERT_TRUE(full_decode(from_hex(unknown), d));
    EXPECT_FALSE(d.decoded);
    EXPECT_EQ(d.name, "0xC3");
    EXPECT_EQ(d.text, "0xC3            ;" + unknown);
    // Named but in a format no table holds: the name stays, and no field is left over from
    // a decoder that gave up. D3 10 01 is a mode no source agrees on.
    for (const std::string& hex :
         {with_checksum("E6 06 01 02 03"), std::string("D3 10 01 00 00 3D")}) {
        ASSERT_TRUE(full_decode(from_hex(hex), d));
        EXPECT_FALSE(d.decoded) << hex;
        EXPECT_TRUE(d.fields.empty()) << hex;
        EXPECT_TRUE(d.text.ends_with(";" + hex)) << d.text;
    }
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
    // format_msg's line breaks stay, and the sensor's own line follows them.
    m = framed(from_hex("B2 05 50 18"));
    ASSERT_TRUE(decode_msg(m));
    EXPECT_EQ(ferrovane::msg::full_monitor_text(m),
              "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)\r\n"
              "                sensor 11 (aux input) is hi; BDL16x board 1 input 11, "
              "DS54/DS64/SE8c board 2 input AuxB/A2/DS03");
}

TEST(FullDescription, KeepsEveryFieldAndEachKeyOnce) {
    full_description d;
    for (std::size_t i = 0; i < ferrovane::msg::field_key_count; ++i)
        d.add(static_cast<ferrovane::msg::fkey>(i), static_cast<std::int64_t>(i));
    d.add(ferrovane::msg::fkey::slot, 99); // again: replaces
    EXPECT_EQ(d.all_fields().size(), ferrovane::msg::field_key_count);
    EXPECT_EQ(d.number(ferrovane::msg::fkey::slot), 99);
    EXPECT_EQ(d.number("channel"), static_cast<std::int64_t>(ferrovane::msg::fkey::channel));
}

} // namespace
