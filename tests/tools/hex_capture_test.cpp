#include "tools/hex_capture.hpp"

#include <gtest/gtest.h>

namespace {

using ferrovane::tools::hex_error;
using ferrovane::tools::read_hex_capture;
using bytes = std::vector<std::uint8_t>;

struct hex_case {
    const char* name;
    std::string_view text;
    bytes expected;                 // what out holds afterwards
    std::optional<hex_error> error; // the first bad token, if any
};

const hex_case hex_cases[] = {
    {"empty", "", {}, {}},
    {"blank_lines_and_comments_only", "\n  \n# power on\n\t# 83 7C\n", {}, {}},
    {"two_digit_bytes", "83 7C\nB0 00 30 7F\n", {0x83, 0x7C, 0xB0, 0x00, 0x30, 0x7F}, {}},
    {"one_digit_bytes", "0 1 f F", {0x00, 0x01, 0x0F, 0x0F}, {}},
    {"prefix_in_either_case", "0x83 0X7c 0xA 0Xff", {0x83, 0x7C, 0x0A, 0xFF}, {}},
    {"every_white_space", "83\t7C\r\nB0\v00\f30  7F", {0x83, 0x7C, 0xB0, 0x00, 0x30, 0x7F}, {}},
    {"comment_ends_a_token", "83#7C\n7C# x\n", {0x83, 0x7C}, {}},
    {"comment_runs_to_end_of_line_only", "# 00 01\n02 # 03\n04", {0x02, 0x04}, {}},
    {"no_final_line_feed", "82 7D", {0x82, 0x7D}, {}},

    {"three_digits", "83 7C\n\nB0 100 30", {0x83, 0x7C, 0xB0}, hex_error{3, "100"}},
    {"prefix_alone", "0x", {}, hex_error{1, "0x"}},
    {"prefix_with_three_digits", "0x123", {}, hex_error{1, "0x123"}},
    {"prefix_twice", "0x0x1", {}, hex_error{1, "0x0x1"}},
    {"not_hex", "12 G1 34", {0x12}, hex_error{1, "G1"}},
    {"comma_is_no_separator", "7C,83", {}, hex_error{1, "7C,83"}},
    {"sign", "-1", {}, hex_error{1, "-1"}},
    {"x_without_zero", "x7", {}, hex_error{1, "x7"}},
    {"non_ascii", "83 \xC3\xA9", {0x83}, hex_error{1, "\xC3\xA9"}},
    {"crlf_counts_one_line", "83 7C\r\nzz\r\n", {0x83, 0x7C}, hex_error{2, "zz"}},
    {"comments_skipped_before_the_error", "# 12 zz\n 34 zz# more\n56", {0x34}, hex_error{2, "zz"}},
    {"first_error_wins", "1 2\nbad worse\n", {0x01, 0x02}, hex_error{2, "bad"}},
};

// Names the row instead of dumping its bytes.
void PrintTo(const hex_case& c, std::ostream* os) {
    *os << c.name;
}

class hex_capture : public testing::TestWithParam<hex_case> {};

TEST_P(hex_capture, reads_bytes_up_to_the_first_bad_token) {
    const hex_case& c = GetParam();
    bytes out;
    const auto error = read_hex_capture(c.text, out);
    EXPECT_EQ(out, c.expected);
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (error) {
        EXPECT_EQ(error->line, c.error->line);
        EXPECT_EQ(error->token, c.error->token);
    }
}

// The same text in pieces of one character: tokens, comments and CRLF straddle every piece.
TEST_P(hex_capture, reads_the_same_in_pieces) {
    const hex_case& c = GetParam();
    bytes out;
    ferrovane::tools::hex_stream stream;
    std::optional<hex_error> error;
    for (std::size_t i = 0; i < c.text.size() && !error; ++i)
        error = stream.feed(c.text.substr(i, 1), out);
    if (!error) error = stream.finish(out);
    EXPECT_EQ(out, c.expected);
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (error) {
        EXPECT_EQ(error->line, c.error->line);
        EXPECT_EQ(error->token, c.error->token);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, hex_capture, testing::ValuesIn(hex_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(hex_capture_out, appends_to_what_it_holds) {
    bytes out{0xAA};
    EXPECT_FALSE(read_hex_capture("01 02", out));
    EXPECT_EQ(out, (bytes{0xAA, 0x01, 0x02}));
    EXPECT_TRUE(read_hex_capture("03 ?", out));
    EXPECT_EQ(out, (bytes{0xAA, 0x01, 0x02, 0x03}));
}

// `decode --hex /dev/zero`: a token with no end is refused once it is too long to be a byte,
// whatever follows, so memory does not grow with the line.
TEST(hex_stream, a_runaway_token_is_an_error_at_once) {
    ferrovane::tools::hex_stream stream;
    bytes out;
    EXPECT_FALSE(stream.feed("83 7C\n# comment\n", out));
    const std::string zeros(ferrovane::tools::hex_stream::token_limit, '\0');
    const auto error = stream.feed(zeros, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 3u);
    EXPECT_EQ(error->token.size(), ferrovane::tools::hex_stream::token_limit);
    EXPECT_EQ(out, (bytes{0x83, 0x7C}));
}

} // namespace
