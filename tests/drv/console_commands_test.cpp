// The ten commands' records and limits, checked against the wire bytes LocoNet gives them.
#include "drv/console_commands.hpp"
#include "drv/vrk_loconet_ctx.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace ferrovane::console;

std::vector<std::uint8_t> wire(command c, const values& v) {
    vrk_loconet_msg m = build(c, v);
    EXPECT_TRUE(encode_msg(m));
    return {m.raw, m.raw + m.len};
}

struct bytes_case {
    const char* name;
    command cmd;
    values v;
    std::vector<std::uint8_t> expected;
    bool want_reply;
};
void PrintTo(const bytes_case& c, std::ostream* os) {
    *os << c.name;
}

values with(void (*set)(values&)) {
    values v;
    set(v);
    return v;
}

class CommandBytes : public ::testing::TestWithParam<bytes_case> {};

TEST_P(CommandBytes, BuildsTheWireImage) {
    const bytes_case& c = GetParam();
    EXPECT_EQ(wire(c.cmd, c.v), c.expected);
    vrk_loconet_msg m = build(c.cmd, c.v);
    encode_msg(m);
    EXPECT_EQ(m.want_reply, c.want_reply);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandBytes,
    ::testing::Values(
        bytes_case{"PowerOff", command::power_off, {}, {0x82, 0x7D}, false},
        bytes_case{"PowerOn", command::power_on, {}, {0x83, 0x7C}, false},
        bytes_case{"ReadSlot3",
                   command::read_slot,
                   with([](values& v) { v.slot = 3; }),
                   {0xBB, 0x03, 0x00, 0x47},
                   true},
        bytes_case{"CvRead1",
                   command::cv_read,
                   {},
                   {0xEF, 0x0E, 0x7C, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42},
                   true},
        bytes_case{"CvWrite8To8",
                   command::cv_write,
                   with([](values& v) { v.cv = 8, v.cv_value = 8; }),
                   {0xEF, 0x0E, 0x7C, 0x60, 0, 0, 0, 0, 0, 0x07, 0x08, 0, 0, 0x0D},
                   true},
        // On the main: HOPSA/LOPSA carry the loco's address (1234 = 09 52).
        bytes_case{"OpsWriteBlindLoco1234Cv3",
                   command::cv_write,
                   with([](values& v) {
                       v.mode = prog_mode::ops, v.ops_loco = 1234, v.cv = 3, v.cv_value = 5;
                   }),
                   {0xEF, 0x0E, 0x7C, 0x64, 0, 0x09, 0x52, 0, 0, 0x02, 0x05, 0, 0, 0x5A},
                   true},
        bytes_case{"OpsReadLoco3Cv1",
                   command::cv_read,
                   with([](values& v) { v.mode = prog_mode::ops_feedback, v.ops_loco = 3; }),
                   {0xEF, 0x0E, 0x7C, 0x2C, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0x4D},
                   true},
        // Bit operations: byte-mode bit clear, the whole value in the data byte.
        bytes_case{
            "DirectBitWriteCv29",
            command::cv_write,
            with([](values& v) { v.mode = prog_mode::direct_bit, v.cv = 29, v.cv_value = 6; }),
            {0xEF, 0x0E, 0x7C, 0x48, 0, 0, 0, 0, 0, 0x1C, 0x06, 0, 0, 0x30},
            true},
        bytes_case{"LocoAdr3",
                   command::loco_adr,
                   with([](values& v) { v.loco_adr = 3; }),
                   {0xBF, 0x00, 0x03, 0x43},
                   true},
        bytes_case{"SwReqClosedOn", command::sw_req, {}, {0xB0, 0x00, 0x30, 0x7F}, false},
        bytes_case{"SwReqThrownOff",
                   command::sw_req,
                   with([](values& v) { v.sw_dir = 1, v.sw_on = 0; }),
                   {0xB0, 0x00, 0x00, 0x4F},
                   false},
        bytes_case{"SwReqHighest",
                   command::sw_req,
                   with([](values& v) { v.sw_adr = 2048; }),
                   {0xB0, 0x7F, 0x3F, 0x0F},
                   false},
        bytes_case{"SwAckClosedOn", command::sw_ack, {}, {0xBD, 0x00, 0x30, 0x72}, true},
        bytes_case{"SwState1", command::sw_state, {}, {0xBC, 0x00, 0x00, 0x43}, true},
        bytes_case{"Speed3At80",
                   command::speed,
                   with([](values& v) { v.slot = 3, v.speed = 80; }),
                   {0xA0, 0x03, 0x50, 0x0C},
                   false}),
    [](const auto& row) { return std::string(row.param.name); });

struct limit_case {
    const char* name;
    command cmd;
    values v;
    bool ok;
    field bad;
    const char* message;
};
void PrintTo(const limit_case& c, std::ostream* os) {
    *os << c.name;
}

class CommandLimits : public ::testing::TestWithParam<limit_case> {};

TEST_P(CommandLimits, RefusesWhatTheMessageCannotCarry) {
    const limit_case& c = GetParam();
    auto bad = check(c.cmd, c.v);
    ASSERT_EQ(!bad, c.ok);
    if (bad) {
        EXPECT_EQ(bad->id, c.bad);
        EXPECT_EQ(bad->message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLimits,
    ::testing::Values(
        limit_case{"Slot127", command::read_slot, with([](values& v) { v.slot = 127; }), true,
                   field::slot, ""},
        limit_case{"Slot128", command::read_slot, with([](values& v) { v.slot = 128; }), false,
                   field::slot, "Slot: please enter an integer between 0 and 127."},
        limit_case{"SlotNegative", command::speed, with([](values& v) { v.slot = -1; }), false,
                   field::slot, "Slot: please enter an integer between 0 and 127."},
        limit_case{"SpeedOfSpeed", command::speed, with([](values& v) { v.speed = 124; }), false,
                   field::speed, "Speed: please enter an integer between 0 and 123."},
        limit_case{"LocoAdr128", command::loco_adr, with([](values& v) { v.loco_adr = 128; }),
                   false, field::loco_adr,
                   "Loco address: please enter an integer between 0 and 127."},
        limit_case{"Switch2049", command::sw_ack, with([](values& v) { v.sw_adr = 2049; }), false,
                   field::sw_adr, "Switch address: please enter an integer between 1 and 2048."},
        limit_case{"Switch0", command::sw_state, with([](values& v) { v.sw_adr = 0; }), false,
                   field::sw_adr, "Switch address: please enter an integer between 1 and 2048."},
        limit_case{"Cv1025", command::cv_read, with([](values& v) { v.cv = 1025; }), false,
                   field::cv, "CV: please enter an integer between 1 and 1024."},
        limit_case{"CvValue256", command::cv_write, with([](values& v) { v.cv_value = 256; }),
                   false, field::cv_value, "CV value: please enter an integer between 0 and 255."},
        limit_case{"OpsNeedsALoco", command::cv_write,
                   with([](values& v) { v.mode = prog_mode::ops; }), false, field::ops_loco,
                   "Loco on the main: please enter an integer between 1 and 9983."},
        limit_case{"OpsLoco9984", command::cv_read,
                   with([](values& v) { v.mode = prog_mode::ops_feedback, v.ops_loco = 9984; }),
                   false, field::ops_loco,
                   "Loco on the main: please enter an integer between 1 and 9983."},
        limit_case{"OpsLoco9983", command::cv_read,
                   with([](values& v) { v.mode = prog_mode::ops, v.ops_loco = 9983; }), true,
                   field::ops_loco, ""},
        // a command checks only what it reads
        limit_case{"TrackModeIgnoresLoco", command::cv_read,
                   with([](values& v) { v.mode = prog_mode::direct_bit, v.ops_loco = -4; }), true,
                   field::ops_loco, ""},
        limit_case{"PowerIgnoresFields", command::power_on,
                   with([](values& v) { v.slot = 999, v.sw_adr = 0; }), true, field::slot, ""},
        limit_case{"ReadSlotIgnoresSwitch", command::read_slot,
                   with([](values& v) { v.sw_adr = 9999; }), true, field::slot, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ParseInt, TakesWhatTheDialogAccepts) {
    EXPECT_EQ(parse_int("42"), 42);
    EXPECT_EQ(parse_int("  -7 "), -7);
    EXPECT_EQ(parse_int("+5"), 5);
    EXPECT_EQ(parse_int("2147483647"), 2147483647);
    for (const char* bad :
         {"", " ", "abc", "12a", "0x10", "1 2", "+-5", "--5", "2147483648", "1.5"})
        EXPECT_FALSE(parse_int(bad)) << '"' << bad << '"';
}

TEST(CommandTable, NamesEveryCommandOnceForTheCommandLine) {
    ASSERT_EQ(commands().size(), 10u);
    for (const auto& c : commands()) {
        ASSERT_EQ(find_command(c.cli_name), &c);
        EXPECT_EQ(&info(c.id), &c);
    }
    EXPECT_EQ(find_command("cv-read")->caption, "CV READ(pg)");
    EXPECT_EQ(find_command("nonsense"), nullptr);
}

TEST(InterimAck, OnlyTheProgrammersAcceptedAcknowledgements) {
    const vrk_loconet_msg cv_read = build(command::cv_read, {});
    auto ack = [](std::uint8_t lopc, std::uint8_t ack1) {
        vrk_loconet_msg m;
        m.opc = OPC_LONG_ACK;
        m.u.long_ack.lopc = lopc;
        m.u.long_ack.ack1 = ack1;
        return m;
    };
    EXPECT_TRUE(vrk_loconet_ctx::is_interim(cv_read, ack(0x6F, 0x01)));
    EXPECT_TRUE(vrk_loconet_ctx::is_interim(cv_read, ack(0x6F, 0x40)));
    EXPECT_FALSE(vrk_loconet_ctx::is_interim(cv_read, ack(0x6F, 0x00))); // busy: final
    EXPECT_FALSE(vrk_loconet_ctx::is_interim(cv_read, ack(0x6F, 0x7F))); // not implemented: final
    EXPECT_FALSE(vrk_loconet_ctx::is_interim(cv_read, ack(0x3D, 0x01)));
    EXPECT_FALSE(vrk_loconet_ctx::is_interim(build(command::sw_ack, {}), ack(0x6F, 0x01)));
    // On the main, "accepted blind" says nothing follows: it is the last word.
    values ops;
    ops.mode = prog_mode::ops;
    ops.ops_loco = 3;
    for (const command c : {command::cv_write, command::cv_read}) {
        EXPECT_TRUE(vrk_loconet_ctx::is_interim(build(c, ops), ack(0x6F, 0x01)));
        EXPECT_FALSE(vrk_loconet_ctx::is_interim(build(c, ops), ack(0x6F, 0x40)));
    }
}

} // namespace

namespace {

// A reply as the context hands it over: decoded from its wire bytes (the checksum is added),
// `failed` set as the driver sets it for a refusal.
vrk_loconet_msg reply_of(std::vector<std::uint8_t> bytes, bool failed = false) {
    std::uint8_t check = 0xFF;
    for (const std::uint8_t b : bytes)
        check ^= b;
    bytes.push_back(check);
    vrk_loconet_msg m{};
    std::copy(bytes.begin(), bytes.end(), m.raw);
    m.len = static_cast<int>(bytes.size());
    EXPECT_TRUE(decode_msg(m));
    m.failed = failed;
    return m;
}

// The programmer's final reply: E7 0E 7C PCMD PSTAT HOPSA LOPSA TRK CVH CVL DATA7 0 0.
std::vector<std::uint8_t> programmer_reply(std::uint8_t pcmd, std::uint8_t pstat,
                                           std::uint8_t data) {
    return {0xE7, 0x0E, 0x7C, pcmd, pstat, 0, 0, 0x07, 0, 0, data, 0, 0};
}

TEST(ReplyTable, SaysWhatEachAnswerMeans) {
    struct row {
        const char* name;
        command cmd;
        std::optional<vrk_loconet_msg> reply;
        verdict what;
        int value;
        std::uint8_t pstat;
    };
    const std::vector<std::uint8_t> slot3 = {0xE7, 0x0E, 0x03, 0x03, 0, 0, 0x07, 0, 0, 0, 0, 0, 0};
    const row rows[] = {
        {"EchoOnly", command::sw_req, std::nullopt, verdict::confirmed, 0, 0},
        {"SlotRead", command::read_slot, reply_of(slot3), verdict::answered, 0, 0},
        {"ValueRead", command::cv_read, reply_of(programmer_reply(0x2B, 0, 0x55)),
         verdict::value_read, 0x55, 0},
        {"NoDecoder", command::cv_read, reply_of(programmer_reply(0x2B, 0x01, 0)),
         verdict::failed_on_track, 0, 0x01},
        {"WriteNotAcknowledged", command::cv_write, reply_of(programmer_reply(0x6B, 0x02, 8)),
         verdict::failed_on_track, 0, 0x02},
        // A write's final reply carries the value written, not one read.
        {"WriteDone", command::cv_write, reply_of(programmer_reply(0x6B, 0, 8)), verdict::answered,
         0, 0},
        {"SwitchRefused", command::sw_ack, reply_of({0xB4, 0x3D, 0x00}, true), verdict::refused, 0,
         0},
        {"ProgrammerBusy", command::cv_read, reply_of({0xB4, 0x6F, 0x00}, true), verdict::refused,
         0, 0},
        {"ProgrammerNotImplemented", command::cv_read, reply_of({0xB4, 0x6F, 0x7F}, true),
         verdict::refused, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = judge(r.cmd, r.reply);
        EXPECT_EQ(a.what, r.what);
        EXPECT_EQ(a.value, r.value);
        EXPECT_EQ(a.pstat, r.pstat);
        const bool fails = r.what == verdict::refused || r.what == verdict::failed_on_track;
        EXPECT_EQ(a.ok(), !fails);
        EXPECT_EQ(failure_text(a.what).empty(), !fails);
    }
}

// On the main: the answers of a station without a detector, and of one with, for loco 3.
TEST(ReplyTable, OnTheMainNoValueIsEverMadeUp) {
    values v;
    v.mode = prog_mode::ops;
    v.ops_loco = 3;
    const vrk_loconet_msg write = build(command::cv_write, v), read = build(command::cv_read, v);
    const auto ops_reply = [](std::uint8_t pcmd, std::uint8_t pstat, std::uint8_t data) {
        std::vector<std::uint8_t> b = programmer_reply(pcmd, pstat, data);
        b[6] = 3;
        return reply_of(b);
    };
    struct row {
        const char* name;
        const vrk_loconet_msg& cmd;
        std::optional<vrk_loconet_msg> reply;
        verdict what;
        int value;
        bool ok;
    };
    const row rows[] = {
        {"WriteBlind", write, reply_of({0xB4, 0x6F, 0x40}), verdict::accepted_blind, 0, true},
        {"ReadTakenBlind", read, reply_of({0xB4, 0x6F, 0x40}), verdict::no_value, 0, false},
        {"ReadNotImplemented", read, reply_of({0xB4, 0x6F, 0x7F}, true), verdict::refused, 0,
         false},
        {"ReadAnswered", read, ops_reply(0x2C, 0, 0x21), verdict::value_read, 0x21, true},
        // A transponding detector's status for a decoder's answer.
        {"ReadTransponded", read, ops_reply(0x2C, 0x10, 0x21), verdict::value_read, 0x21, true},
        {"ReadNoAnswer", read, ops_reply(0x2C, 0x04, 0), verdict::failed_on_main, 0, false},
        {"WriteNoAnswer", write, ops_reply(0x6C, 0x02, 5), verdict::failed_on_main, 0, false},
        {"WriteAnswered", write, ops_reply(0x6C, 0, 5), verdict::answered, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = judge(r.cmd, r.reply);
        EXPECT_EQ(a.what, r.what);
        EXPECT_EQ(a.value, r.value);
        EXPECT_EQ(a.ok(), r.ok);
        EXPECT_EQ(failure_text(a.what).empty(), r.ok);
    }
}

TEST(CommandArguments, ReadAsTheTableDescribesThem) {
    struct row {
        std::vector<std::string_view> words; // the command's name first
        std::optional<std::string> error;
        values expected;
        std::size_t taken;
    };
    const row rows[] = {
        {{"read-slot", "3", "power-on"}, std::nullopt, with([](values& v) { v.slot = 3; }), 2},
        {{"sw-req", "5", "thrown", "off"},
         std::nullopt,
         with([](values& v) { v.sw_adr = 5, v.sw_dir = 1, v.sw_on = 0; }),
         4},
        {{"cv-write", "8", "-2"},
         std::nullopt,
         with([](values& v) { v.cv = 8, v.cv_value = -2; }),
         3},
        {{"power-off", "3"}, std::nullopt, {}, 1},
        {{"read-slot"}, "read-slot needs SLOT", {}, 1},
        {{"speed", "3"}, "speed needs SPEED", with([](values& v) { v.slot = 3; }), 2},
        {{"read-slot", "x\x1b"}, "read-slot: SLOT 'x\\x1B' is not an integer", {}, 1},
        {{"read-slot", "99999999999"}, "read-slot: SLOT '99999999999' is out of range", {}, 1},
        {{"sw-ack", "3", "on"},
         "sw-ack needs closed or thrown",
         with([](values& v) { v.sw_adr = 3; }),
         2},
        {{"sw-ack", "3", "closed"},
         "sw-ack needs on or off",
         with([](values& v) { v.sw_adr = 3; }),
         3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.words));
        const command_info* c = find_command(r.words[0]);
        ASSERT_NE(c, nullptr);
        values v;
        std::size_t i = 1;
        EXPECT_EQ(parse_arguments(*c, r.words, i, v), r.error);
        EXPECT_EQ(i, r.taken);
        for (const field_info& f : {info(field::slot), info(field::cv), info(field::cv_value),
                                    info(field::sw_adr), info(field::speed)})
            EXPECT_EQ(v.*f.member, r.expected.*f.member) << f.name;
        EXPECT_EQ(v.sw_dir, r.expected.sw_dir);
        EXPECT_EQ(v.sw_on, r.expected.sw_on);
    }
    EXPECT_EQ(usage(*find_command("sw-req")), "SWITCH closed|thrown on|off");
    EXPECT_EQ(usage(*find_command("power-on")), "");
}

} // namespace
