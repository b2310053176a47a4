// The message record's lifecycle, the opcode names and the checksum pair.
#include "msg/loconet_msg.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <cstring>
#include <type_traits>

using msgtest::bytes;
using msgtest::from_hex;

namespace {

void expect_cleared(const vrk_loconet_msg& m) {
    EXPECT_EQ(m.opc, 0);
    EXPECT_EQ(m.slot_kind, 0);
    EXPECT_EQ(m.len, 0);
    EXPECT_TRUE(msgtest::all_zero(m.raw, sizeof m.raw));
    EXPECT_EQ(msgtest::fields_of(m), bytes(sizeof m.u, 0));
    EXPECT_EQ(m.stamp, 0u);
    EXPECT_FALSE(m.want_reply);
    EXPECT_FALSE(m.failed);
    EXPECT_FALSE(m.sent);
    EXPECT_EQ(m.done_event, nullptr);
}

// Never dereferenced: the record only carries the reference.
ferrovane::platform::event* some_event() {
    static char storage;
    return reinterpret_cast<ferrovane::platform::event*>(&storage);
}

vrk_loconet_msg dirty_record() {
    vrk_loconet_msg m;
    m.opc = OPC_SL_RD_DATA;
    m.slot_kind = SLOT_PROGRAMMER;
    m.len = 14;
    std::memset(m.raw, 0x5A, sizeof m.raw);
    std::memset(&m.u, 0xA5, sizeof m.u);
    m.stamp = 0xFFFFFFF0u;
    m.want_reply = m.failed = m.sent = true;
    m.done_event = some_event();
    return m;
}

} // namespace

static_assert(std::is_polymorphic_v<vrk_loconet_msg> &&
              std::has_virtual_destructor_v<vrk_loconet_msg>);

TEST(Record, NewAndClearedRecordsAreAllZero) {
    {
        SCOPED_TRACE("constructed");
        expect_cleared(vrk_loconet_msg{});
    }
    {
        SCOPED_TRACE("cleared");
        vrk_loconet_msg m = dirty_record();
        m.clear();
        expect_cleared(m);
    }
}

TEST(Record, CopySharesTheEventAndOwnsItsBytes) {
    const vrk_loconet_msg source = dirty_record();
    vrk_loconet_msg copy(source);
    vrk_loconet_msg assigned;
    assigned = source;

    for (vrk_loconet_msg* m : {&copy, &assigned}) {
        EXPECT_EQ(m->done_event, some_event());
        EXPECT_EQ(m->opc, OPC_SL_RD_DATA);
        EXPECT_EQ(m->slot_kind, SLOT_PROGRAMMER);
        EXPECT_EQ(m->len, 14);
        EXPECT_EQ(m->stamp, 0xFFFFFFF0u);
        EXPECT_TRUE(m->want_reply && m->failed && m->sent);
        EXPECT_EQ(msgtest::fields_of(*m), bytes(sizeof m->u, 0xA5));
        EXPECT_EQ(bytes(m->raw, m->raw + sizeof m->raw), bytes(msg_raw_size, 0x5A));
    }

    copy.raw[127] = 0x00;
    copy.raw[0] = 0x83;
    assigned.u.prog.cv = 7;
    EXPECT_EQ(source.raw[0], 0x5A);
    EXPECT_EQ(source.raw[127], 0x5A);
    EXPECT_EQ(msgtest::fields_of(source), bytes(sizeof source.u, 0xA5));
}

TEST(OpcodeNames, OnlyTheLowEightBitsCount) {
    struct row {
        int opcode;
        const char* name;
    };
    const row rows[] = {
        {0x83, "OPC_GPON"},
        {0x183, "OPC_GPON"},
        {-0x7D, "OPC_GPON"},
        {0x1EF, "OPC_WR_SL_DATA"},
        {0x84, "?"},
        {0xC0, "?"},
        {0, "?"},
        {0x100, "?"},
        {0x03, "?"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.opcode);
        EXPECT_STREQ(opc_name(r.opcode), r.name);
    }
}

TEST(Checksum, CalcWritesOnlyTheLastByte) {
    struct row {
        const char* body; // the bytes before the checksum
        std::uint8_t checksum;
    };
    const row rows[] = {
        {"83", 0x7C},       {"82", 0x7D}, {"85", 0x7A},
        {"A0 01 20", 0x7E}, {"FF", 0x00}, {"E7 0E 03 33 02 45 25 0D 11 01 0A 12 34", 0x75},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body);
        bytes buf = from_hex(r.body);
        const int len = static_cast<int>(buf.size()) + 1;
        buf.push_back(0xEE);
        buf.push_back(0xEE); // past the message: must stay
        calc_chksum(buf.data(), len);
        EXPECT_EQ(buf[buf.size() - 2], r.checksum);
        EXPECT_EQ(buf.back(), 0xEE);
    }
}

TEST(Checksum, CheckAcceptsExactlyTheBytesThatCombineToFF) {
    struct row {
        const char* wire;
        bool valid;
    };
    const row rows[] = {
        {"83 7C", true},
        {"83 7D", false},
        {"7C 83", true}, // the order of the bytes does not matter
        {"A0 01 20 7E", true},
        {"7E 20 A0 01", true},
        {"A0 01 20 7F", false},
        {"00 FF", true},
        {"FF 00", true},
        {"00 00", false},
        {"E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75", true},
        {"E7 0E 03 33 02 45 25 0D 11 01 0A 12 35 75", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wire);
        const bytes buf = from_hex(r.wire);
        EXPECT_EQ(check_chksum(buf.data(), static_cast<int>(buf.size())), r.valid);
    }
}
