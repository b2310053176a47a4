// The LbServer line codec: what each side reads from a line, the bytes it takes, the
// messages a server may put on the bus, the lines it writes, and the cutting of a stream.
#include "drv/lbserver_protocol.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using lbserver::token;

TEST(LbServerProtocol, ParsesEveryTokenLiberally) {
    struct row {
        std::string_view text;
        token kind;
        std::string_view param;
    };
    const row rows[] = {
        {"SEND A0 2F 00 70", token::send, "A0 2F 00 70"},
        {"RECEIVE 83 7C", token::receive, "83 7C"},
        {"receive   83 7c  ", token::receive, "83 7c"},
        {"\tRECEIVE\t83 7C", token::receive, "83 7C"},
        {"SENT OK", token::sent_ok, ""},
        {"SENT OK B0 00 30 7F", token::sent_ok, "B0 00 30 7F"},
        {"SENT ERROR LN_RETRY_ERROR", token::sent_error, "LN_RETRY_ERROR"},
        {"SENT ERROR Did not receive echo from LocoBuffer", token::sent_error,
         "Did not receive echo from LocoBuffer"},
        {"SENT", token::unknown, "SENT"},
        {"SENT MAYBE", token::unknown, "SENT MAYBE"},
        {"VERSION LbServer version 0.1a", token::version, "LbServer version 0.1a"},
        {"TIMESTAMP 12345", token::timestamp, "12345"},
        {"BREAK 15", token::line_break, "15"},
        {"ERROR CHECKSUM B0 00 30 00", token::error_checksum, "B0 00 30 00"},
        {"ERROR LINE garbage here", token::error_line, "garbage here"},
        {"ERROR MESSAGE too long", token::error_message, "too long"},
        {"ERROR", token::error_other, ""},
        {"ERROR server full: 2 clients", token::error_other, "server full: 2 clients"},
        {"SENDX 81 7E", token::unknown, "SENDX 81 7E"},
        {"HELLO", token::unknown, "HELLO"},
        {"", token::unknown, ""},
    };
    for (const row& r : rows) {
        const lbserver::line l = lbserver::parse_line(r.text);
        EXPECT_EQ(l.kind, r.kind) << r.text;
        EXPECT_EQ(l.param, r.param) << r.text;
    }
}

TEST(LbServerProtocol, HexBytesAndTheirErrors) {
    struct row {
        std::string_view text;
        std::vector<std::uint8_t> bytes; // empty with a reason: refused
        std::string_view why;
    };
    const row rows[] = {
        {"B0 00 30 7F", {0xB0, 0x00, 0x30, 0x7F}, ""},
        {"b0 0 30 7f", {0xB0, 0x00, 0x30, 0x7F}, ""},
        {"  B0\t00,30, 7F  ", {0xB0, 0x00, 0x30, 0x7F}, ""},
        {"", {}, ""},
        {"B0 0G", {}, "'0G' is not a hex byte"},
        {"B00 30", {}, "'B00' is not a hex byte"},
        {"0xB0", {}, "'0xB0' is not a hex byte"},
        {"81 7E 00 00 00", {}, "more than 4 bytes"},
    };
    for (const row& r : rows) {
        std::array<std::uint8_t, 4> out{};
        std::string why;
        const auto n = lbserver::parse_hex(r.text, out, why);
        if (r.why.empty()) {
            ASSERT_TRUE(n) << r.text << ": " << why;
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(*n)),
                      r.bytes)
                << r.text;
        } else {
            EXPECT_FALSE(n) << r.text;
            EXPECT_EQ(why, r.why) << r.text;
        }
    }
}

TEST(LbServerProtocol, OnlyWholeValidMessagesMayGoOnTheBus) {
    struct row {
        std::vector<std::uint8_t> msg;
        std::string_view why; // empty: valid
    };
    const row rows[] = {
        {{0x81, 0x7E}, ""},
        {{0xB0, 0x00, 0x30, 0x7F}, ""},
        {{0xBB, 0x03, 0x00, 0x47}, ""},
        {{0xED, 0x07, 0x7F, 0x30, 0x02, 0x00, 0x58}, ""}, // variable length, by its count
        {{}, "no bytes"},
        {{0x30, 0x00, 0x30, 0x7F}, "opcode byte missing: 30 has bit 7 clear"},
        {{0xB0, 0x80, 0x30, 0x7F}, "byte 2 (80) has bit 7 set"},
        {{0xB0, 0x00, 0x30}, "wrong length: opcode B0 takes 4 bytes, got 3"},
        {{0x81, 0x7E, 0x00}, "wrong length: opcode 81 takes 2 bytes, got 3"},
        {{0xED, 0x01}, "opcode ED: count byte 1 is not a message length"},
        {{0xED}, "opcode ED: count byte 0 is not a message length"},
        {{0xB0, 0x00, 0x30, 0x7E}, "wrong checksum"},
    };
    for (const row& r : rows) {
        const auto why = lbserver::check_message(r.msg);
        if (r.why.empty())
            EXPECT_FALSE(why) << *why;
        else
            EXPECT_EQ(why.value_or("valid"), r.why);
    }
}

TEST(LbServerProtocol, LinesSentAreStrict) {
    const std::vector<std::uint8_t> msg{0xB0, 0x0A, 0x30, 0x75};
    EXPECT_EQ(lbserver::format_bytes(token::send, msg), "SEND B0 0A 30 75\r\n");
    EXPECT_EQ(lbserver::format_bytes(token::receive, msg), "RECEIVE B0 0A 30 75\r\n");
    EXPECT_EQ(lbserver::format_bytes(token::error_checksum, msg), "ERROR CHECKSUM B0 0A 30 75\r\n");
    EXPECT_EQ(lbserver::format_sent_ok(), "SENT OK\r\n");
    EXPECT_EQ(lbserver::format_sent_error("wrong checksum"), "SENT ERROR wrong checksum\r\n");
    // What a peer sent us is echoed back without its control bytes, and bounded.
    EXPECT_EQ(lbserver::format_error_line("HI\r\n\x01"), "ERROR LINE HI\\x0D\\x0A\\x01\r\n");
    EXPECT_EQ(lbserver::format_error_line(std::string(200, 'x')),
              "ERROR LINE " + std::string(80, 'x') + "...\r\n");
    EXPECT_EQ(lbserver::format_version("Ferrovane 1.0"), "VERSION Ferrovane 1.0\r\n");
    // Every line that is sent is read back as what it was.
    EXPECT_EQ(lbserver::parse_line("SEND B0 0A 30 75").kind, token::send);
}

TEST(LbServerProtocol, SplitsAtAnyLineEndAcrossChunksAndSkipsEmptyLines) {
    lbserver::line_splitter split(16);
    std::vector<std::string> lines;
    const auto take = [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    };
    EXPECT_EQ(split.feed("A\rB\nC\r\nD\n\r\n\r\rE", take), 0u);
    EXPECT_EQ(split.held(), 1u);
    EXPECT_EQ(split.feed("F", take), 0u);
    EXPECT_EQ(split.feed("\n", take), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"A", "B", "C", "D", "EF"}));

    // A line past the limit is dropped whole, in one chunk or over several, and the next
    // line is read again.
    lines.clear();
    EXPECT_EQ(split.feed(std::string(17, 'x') + "\nok\n", take), 1u);
    EXPECT_EQ(split.feed(std::string(10, 'y'), take), 0u);
    EXPECT_EQ(split.feed(std::string(10, 'y'), take), 1u);
    EXPECT_EQ(split.held(), 0u); // nothing of it is held while it goes on
    EXPECT_EQ(split.feed(std::string(1000, 'y'), take), 0u);
    EXPECT_EQ(split.held(), 0u);
    EXPECT_EQ(split.feed("yy\r" + std::string(16, 'z') + "\n", take), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"ok", std::string(16, 'z')}));

    // The reader may stop at a line; what follows is not read.
    lines.clear();
    lbserver::line_splitter once;
    once.feed("one\ntwo\n", [&](std::string_view l) {
        lines.emplace_back(l);
        return false;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"one"}));

    // A stream that ends without a line end leaves its last line to take_rest; one that ends
    // inside an over-long line leaves nothing, and either way the splitter starts clean.
    lines.clear();
    lbserver::line_splitter tail(8);
    tail.feed("SEND 8", take);
    EXPECT_EQ(tail.take_rest(), "SEND 8");
    EXPECT_EQ(tail.take_rest(), "");
    tail.feed(std::string(9, 'x'), take);
    EXPECT_EQ(tail.take_rest(), "");
    tail.feed("ok\n", take);
    EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(lbserver::format_error("server full"), "ERROR server full\r\n");
}

} // namespace
