// Every byte 0x00-0xFF against the framing length rule, the names, and what decodes and
// encodes. The expectations are the opcode list and the length classes written out.
#include "msg/framing.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <optional>
#include <string>

using msgtest::bytes;

namespace {

struct known_opcode {
    std::uint8_t opc;
    const char* name;
    int len; // length decoding and encoding give it; 0 when it does neither
    bool decodes;
    bool encodes;
    bool want_reply; // for 0xE7 and 0xEF, with the slot-data layout
};

constexpr known_opcode known[] = {
    {0x85, "OPC_IDLE", 2, true, true, false},
    {0x83, "OPC_GPON", 2, true, true, false},
    {0x82, "OPC_GPOFF", 2, true, true, false},
    {0x81, "OPC_BUSY", 2, true, false, false},
    {0xBF, "OPC_LOCO_ADR", 4, true, true, true},
    {0xBD, "OPC_SW_ACK", 4, true, true, true},
    {0xBC, "OPC_SW_STATE", 4, true, true, true},
    {0xBB, "OPC_RQ_SL_DATA", 4, true, true, true},
    {0xBA, "OPC_MOVE_SLOTS", 4, true, true, true},
    {0xB9, "OPC_LINK_SLOTS", 4, true, true, true},
    {0xB8, "OPC_UNLINK_SLOTS", 4, true, true, true},
    {0xB6, "OPC_CONSIST_FUNC", 4, true, true, false},
    {0xB5, "OPC_SLOT_STAT1", 4, true, true, false},
    {0xB4, "OPC_LONG_ACK", 4, true, false, false},
    {0xB2, "OPC_INPUT_REP", 4, true, true, false},
    {0xB1, "OPC_SW_REP", 4, true, true, false},
    {0xB0, "OPC_SW_REQ", 4, true, true, false},
    {0xA2, "OPC_LOCO_SND", 4, true, true, false},
    {0xA1, "OPC_LOCO_DIRF", 4, true, true, false},
    {0xA0, "OPC_LOCO_SPD", 4, true, true, false},
    {0xEF, "OPC_WR_SL_DATA", 14, true, true, true},
    {0xE7, "OPC_SL_RD_DATA", 14, true, true, false},
    {0xE5, "OPC_PEER_XFER", 0, false, false, false},
    {0xED, "OPC_IMM_PACKET", 0, false, false, false},
};

const known_opcode* find_known(int b) {
    for (const known_opcode& k : known)
        if (k.opc == b) return &k;
    return nullptr;
}

// Bytes a message headed by b takes off the queue; nullopt for a stray.
std::optional<std::size_t> frame_length(int b, std::uint8_t count) {
    if (b <= 0x7F) return std::nullopt;
    if (b <= 0x9F) return 2;
    if (b <= 0xBF) return 4;
    if (b <= 0xDF) return 6;
    return count;
}

std::string hex(int b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", static_cast<unsigned>(b));
    return s;
}

// The local checksum keeps the input independent of the code under test.
void seal(bytes& b) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
        x ^= b[i];
    b.back() = static_cast<std::uint8_t>(~x);
}

} // namespace

TEST(OpcodeWalk, Names) {
    for (int b = 0; b <= 0xFF; ++b) {
        SCOPED_TRACE(hex(b));
        const known_opcode* k = find_known(b);
        EXPECT_STREQ(opc_name(b), k ? k->name : "?");
    }
}

TEST(OpcodeWalk, FramingLength) {
    constexpr std::uint8_t count = 0x0E;
    for (int b = 0; b <= 0xFF; ++b) {
        SCOPED_TRACE(hex(b));
        bytes stream(20, 0x11);
        stream[0] = static_cast<std::uint8_t>(b);
        stream[1] = count;
        const std::optional<std::size_t> len = frame_length(b, count);

        vrk_byte_queue q(16);
        vrk_loconet_msg m;
        if (!len) {
            q.append(stream.data(), 1);
            EXPECT_EQ(take_msg(q, m), take_result::discarded);
            EXPECT_TRUE(q.empty());
            continue;
        }
        q.append(stream.data(), *len - 1);
        EXPECT_EQ(take_msg(q, m), take_result::incomplete);
        EXPECT_EQ(q.size(), *len - 1);
        q.append(stream.data() + *len - 1, stream.size() - (*len - 1));
        EXPECT_EQ(take_msg(q, m), take_result::taken);
        EXPECT_EQ(q.size(), stream.size() - *len);
        EXPECT_EQ(msgtest::to_hex(m.raw, *len), msgtest::to_hex(stream.data(), *len));
        EXPECT_EQ(m.raw[*len], 0);
    }
}

TEST(OpcodeWalk, Decoding) {
    for (int b = 0; b <= 0xFF; ++b) {
        SCOPED_TRACE(hex(b));
        const known_opcode* k = find_known(b);
        const bool decodes = k && k->decodes;
        // A message of the opcode's own class; the variable class says 14 bytes.
        bytes wire(decodes ? static_cast<std::size_t>(k->len) : frame_length(b, 14).value_or(1));
        wire[0] = static_cast<std::uint8_t>(b);
        if (wire.size() == 14) wire[1] = 14;
        if (wire.size() > 1) seal(wire);

        vrk_loconet_msg m = msgtest::framed(wire);
        EXPECT_EQ(decode_msg(m), decodes);
        EXPECT_EQ(m.opc, b);
        if (!decodes) {
            // A refused opcode touches nothing but opc.
            EXPECT_EQ(m.len, 0);
            EXPECT_EQ(m.slot_kind, 0);
            EXPECT_EQ(msgtest::fields_of(m), bytes(sizeof m.u, 0));
            continue;
        }
        EXPECT_EQ(m.len, k->len);
        m.raw[m.len - 1] ^= 0x01;
        EXPECT_FALSE(decode_msg(m)) << "checksum not checked";
        EXPECT_EQ(m.len, k->len);
    }
}

TEST(OpcodeWalk, Encoding) {
    for (const bool marked : {false, true}) {
        for (int b = 0; b <= 0xFF; ++b) {
            SCOPED_TRACE(hex(b) + (marked ? " want_reply preset" : ""));
            const known_opcode* k = find_known(b);
            const bool encodes = k && k->encodes;
            vrk_loconet_msg m;
            m.opc = static_cast<std::uint8_t>(b);
            m.len = 99;
            m.want_reply = marked;
            std::fill(std::begin(m.raw), std::end(m.raw), std::uint8_t{0xEE});

            EXPECT_EQ(encode_msg(m), encodes);
            EXPECT_EQ(m.raw[0], b);
            if (!encodes) {
                EXPECT_EQ(m.len, 99);
                EXPECT_EQ(m.want_reply, marked);
                EXPECT_TRUE(msgtest::all_zero(m.raw + 1, msg_raw_size - 1));
                continue;
            }
            ASSERT_EQ(m.len, k->len);
            EXPECT_EQ(m.want_reply, marked || k->want_reply);
            std::uint8_t x = 0;
            for (int i = 0; i < m.len; ++i)
                x ^= m.raw[i];
            EXPECT_EQ(x, 0xFF) << msgtest::wire_of(m);
            EXPECT_TRUE(
                msgtest::all_zero(m.raw + m.len, msg_raw_size - static_cast<std::size_t>(m.len)));
        }
    }
}
