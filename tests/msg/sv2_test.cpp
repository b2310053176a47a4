// SV programming format 2: wire images against bytes worked out by hand from the format
// (eighth bits in SVX1/SVX2, 16-bit fields low byte first), what decode refuses, and which
// bus messages answer which request.
#include "msg/sv2.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

namespace sv2 = ferrovane::msg::sv2;
using answer = ferrovane::msg::module_answer;
using msgtest::from_hex;
using msgtest::to_hex;

std::string hex_of(const sv2::message& m) {
    const auto b = sv2::encode(m);
    return to_hex(b.data(), b.size());
}

const sv2::identity board{.manufacturer = 13, .developer = 4, .product = 300, .serial = 1234};

TEST(Sv2, RequestsEncodeAsTheFormatLaysThemOut) {
    struct row {
        const char* what;
        sv2::message m;
        const char* wire;
    };
    const row rows[] = {
        {"read one", sv2::read_one(17, 9), "E5 10 01 02 02 10 11 00 09 00 10 00 00 00 00 13"},
        // Eighth bits of DST_L and SVN_H in SVX1, of D1 in SVX2.
        {"write one, high bits", sv2::write_one(0x0181, 0x0100, 0xC8),
         "E5 10 01 01 02 11 01 01 00 01 11 48 00 00 00 41"},
        {"write four", sv2::write_four(5, 0x80, {1, 0x82, 3, 0xFF}),
         "E5 10 01 05 02 14 05 00 00 00 1A 01 02 03 7F 78"},
        // What JMRI's SV2 tool sends to find the devices.
        {"discover", sv2::discover(), "E5 10 01 07 02 10 00 00 00 00 10 00 00 00 00 0E"},
        // Manufacturer in SVN_L, developer in SVN_H, product 300 and serial 1234 in D1-D4.
        {"change address", sv2::change_address(board, 0x22),
         "E5 10 01 09 02 10 22 00 0D 04 14 2C 01 52 04 54"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(hex_of(r.m), r.wire) << r.what;
        const auto back = sv2::decode(from_hex(r.wire));
        ASSERT_TRUE(back) << r.what;
        EXPECT_EQ(*back, r.m) << r.what;
    }
    // An identify reply from a public trace (tests/data/golden_full.hex).
    const auto reply = sv2::decode(from_hex("E5 10 01 48 02 10 01 02 03 04 10 05 06 07 08 49"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request(), sv2::command::identify);
    EXPECT_TRUE(reply->is_reply());
    EXPECT_EQ(reply->dst, 513);
    EXPECT_EQ(reply->who(), (sv2::identity{3, 4, 1541, 2055}));
}

TEST(Sv2, DecodeRefusesOtherPeerTransfers) {
    const char* good = "E5 10 01 02 02 10 11 00 09 00 10 00 00 00 00 13";
    ASSERT_TRUE(sv2::decode(from_hex(good)));
    struct row {
        const char* what;
        const char* wire;
    };
    const row rows[] = {
        {"checksum", "E5 10 01 02 02 10 11 00 09 00 10 00 00 00 00 14"},
        {"format 1 (SV type 1)", "E5 10 01 02 01 10 11 00 09 00 10 00 00 00 00 10"},
        {"SVX1 not 1x", "E5 10 01 02 02 00 11 00 09 00 10 00 00 00 00 03"},
        {"SVX2 not 1x", "E5 10 01 02 02 10 11 00 09 00 20 00 00 00 00 23"},
        {"SV_CMD 04 is not defined", "E5 10 01 04 02 10 11 00 09 00 10 00 00 00 00 15"},
        {"count 0F (LNCV)", "E5 0F 01 02 02 10 11 00 09 00 10 00 00 00 0C"},
        {"another opcode", "ED 10 01 02 02 10 11 00 09 00 10 00 00 00 00 1B"},
    };
    for (const row& r : rows)
        EXPECT_FALSE(sv2::decode(from_hex(r.wire))) << r.what;
}

TEST(Sv2, EveryFieldSurvivesARoundTrip) {
    std::mt19937 rng(21);
    const std::uint8_t cmds[] = {0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0F,
                                 0x41, 0x42, 0x43, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4F};
    for (int i = 0; i < 2000; ++i) {
        sv2::message m{.src = static_cast<std::uint8_t>(rng() & 0x7F),
                       .cmd = cmds[rng() % std::size(cmds)],
                       .dst = static_cast<std::uint16_t>(rng()),
                       .sv = static_cast<std::uint16_t>(rng()),
                       .data = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                static_cast<std::uint8_t>(rng()),
                                static_cast<std::uint8_t>(rng())}};
        const auto wire = sv2::encode(m);
        for (std::size_t k = 1; k < wire.size(); ++k)
            ASSERT_EQ(wire[k] & 0x80, 0) << hex_of(m);
        ASSERT_EQ(sv2::decode(wire), m) << hex_of(m);
    }
}

// The reply of `request` as a device sends it: SV_CMD with 0x40, the rest as given.
std::array<std::uint8_t, 16> reply(sv2::message m) {
    m.cmd |= sv2::reply_bit;
    return sv2::encode(m);
}

TEST(Sv2, AReplyMatchesTheDeviceTheSvAndTheCommandAsked) {
    const sv2::message read = sv2::read_one(17, 9);
    sv2::message r = read;
    r.data[0] = 42;
    EXPECT_EQ(sv2::answer_to(read, reply(r)), answer::final);
    sv2::message other_device = r;
    other_device.dst = 18;
    EXPECT_EQ(sv2::answer_to(read, reply(other_device)), answer::none);
    sv2::message other_sv = r;
    other_sv.sv = 10;
    EXPECT_EQ(sv2::answer_to(read, reply(other_sv)), answer::none);
    // A write's reply, the request itself (the echo) and another request answer no read.
    EXPECT_EQ(sv2::answer_to(read, reply(sv2::write_one(17, 9, 42))), answer::none);
    EXPECT_EQ(sv2::answer_to(read, sv2::encode(read)), answer::none);
    // The long acknowledgement of a peer transfer refuses it; another opcode's does not.
    EXPECT_EQ(sv2::answer_to(read, from_hex("B4 65 2A 04")), answer::refused);
    EXPECT_EQ(sv2::answer_to(read, from_hex("B4 6F 2A 0E")), answer::none);
    EXPECT_STREQ(sv2::long_ack_text(42), "no such SV");

    // An identify is answered by the device asked, whatever it says of itself.
    const sv2::message id = sv2::identify(513);
    sv2::message id_reply = id;
    id_reply.set_who(board);
    EXPECT_EQ(sv2::answer_to(id, reply(id_reply)), answer::final);
    id_reply.dst = 514;
    EXPECT_EQ(sv2::answer_to(id, reply(id_reply)), answer::none);
}

TEST(Sv2, DiscoverIsAnsweredByEveryDeviceAndAChangeOfAddressByItsOwn) {
    const sv2::message find = sv2::discover();
    for (const int address : {1, 300, 0xFFFF}) {
        sv2::message r = find;
        r.dst = static_cast<std::uint16_t>(address);
        r.set_who(board);
        EXPECT_EQ(sv2::answer_to(find, reply(r)), answer::final) << address;
    }
    // No refusal ends a discovery: it names no device.
    EXPECT_EQ(sv2::answer_to(find, from_hex("B4 65 2B 05")), answer::none);

    const sv2::message move = sv2::change_address(board, 0x22);
    EXPECT_EQ(sv2::answer_to(move, reply(move)), answer::final);
    sv2::message other = move;
    other.set_who({13, 4, 300, 1235});
    EXPECT_EQ(sv2::answer_to(move, reply(other)), answer::none);
    // Done, but a reconfigure is needed: the device answers from its old address, zeroed.
    EXPECT_EQ(sv2::answer_to(move, from_hex("E5 10 01 49 02 10 22 00 00 00 10 00 00 00 00 62")),
              answer::final);
}

} // namespace
