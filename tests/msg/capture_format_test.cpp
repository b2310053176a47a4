// The recording format's parser on its own: times, lines, and a recording pulled from a
// stream entry by entry. Bad lines through the reader that decode uses are in
// tests/tools/capture_file_test.cpp.
#include "msg/capture_format.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sstream>

namespace {

using namespace ferrovane::msg;
using namespace std::chrono;

TEST(capture_format, times_read_as_utc_and_carry_over_as_timegm_did) {
    constexpr long long no = std::numeric_limits<long long>::min();
    const struct {
        const char* text;
        long long ms; // since the epoch; refused: no
    } cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2024-05-01T12:02:07.315Z", 1714564927315},
        {"2024-02-29T23:59:59.999Z", 1709251199999},
        {"2023-02-31T00:00:00.000Z", 1677801600000}, // 3 March
        {"2016-12-31T23:59:60.000Z", 1483228800000}, // a leap second: the next minute
        {"1969-12-31T23:59:59.500Z", -500},
        {"2024-13-01T00:00:00.000Z", no},
        {"2263-01-01T00:00:00.000Z", no}, // beyond what the clock holds
        {"1677-01-01T00:00:00.000Z", no},
        {"2024-00-01T00:00:00.000Z", no},
        {"2024-05-00T00:00:00.000Z", no},
        {"2024-05-01T24:00:00.000Z", no},
        {"2024-05-01T12:02:07.315", no},
        {"2024-05-01 12:02:07.315Z", no},
        {"2024-05-01T12:02:07.3a5Z", no},
    };
    for (const auto& c : cases) {
        const auto t = parse_capture_time(c.text);
        if (c.ms == no) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), c.ms) << c.text;
    }
}

TEST(capture_format, a_line_gives_its_time_mark_and_bytes) {
    std::string error;
    const auto e = parse_capture_line("2024-05-01T12:02:07.420Z stray 7f", error);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->mark, capture_mark::stray);
    ASSERT_EQ(e->count, 1u);
    EXPECT_EQ(e->raw[0], 0x7F);
    EXPECT_FALSE(parse_capture_line("# a comment", error));
    EXPECT_FALSE(parse_capture_line("", error));
    EXPECT_TRUE(error.empty());
    // A mark for each refusal, and its word reads back as the same mark.
    for (const capture_mark m :
         {capture_mark::own, capture_mark::bad, capture_mark::stray, capture_mark::too_long,
          capture_mark::cut_off, capture_mark::broken}) {
        const std::string line =
            "2024-05-01T12:02:07.420Z " + std::string(capture_mark_word(m)) + " 83 7C";
        const auto back = parse_capture_line(line, error);
        ASSERT_TRUE(back) << line << ": " << error;
        EXPECT_EQ(back->mark, m) << line;
    }
    EXPECT_EQ(capture_mark_word(capture_mark::none), "");
}

TEST(capture_format, a_stream_gives_entries_in_order_then_the_error_after_them) {
    std::string text = "# ferrovane capture 1\r\n# recorded from SIM\n\n";
    // More than one piece of the stream's reading, so that entries cross its pieces.
    for (int i = 0; i < 400; ++i)
        text += "2024-05-01T12:02:07.315Z " + std::string(i % 2 ? "own " : "") + "A0 03 " +
                (i % 16 < 10 ? char('0' + i % 16) : char('A' + i % 16 - 10)) + "0 1C\n";
    std::istringstream good(text);
    capture_stream s(good);
    int n = 0;
    while (const auto e = s.next()) {
        ASSERT_EQ(e->count, 4u);
        EXPECT_EQ(e->raw[2], (n % 16) << 4) << "entry " << n;
        EXPECT_EQ(e->mark, n % 2 ? capture_mark::own : capture_mark::none);
        ++n;
    }
    EXPECT_EQ(n, 400);
    EXPECT_FALSE(s.error());
    EXPECT_FALSE(s.next()); // the end stays the end

    std::istringstream bad(text + "2024-05-01T12:02:07.315Z 83\n2024-05-01T12:0");
    capture_stream b(bad);
    n = 0;
    while (b.next())
        ++n;
    EXPECT_EQ(n, 401);
    ASSERT_TRUE(b.error());
    EXPECT_EQ(b.error()->line, 405u);
    EXPECT_EQ(b.error()->what, "cut off: the line has no end");
}

TEST(capture_format, a_stream_refuses_a_runaway_line_without_reading_it_all) {
    std::stringstream endless;
    endless << "# ferrovane capture 1\n" << std::string(1 << 20, '7');
    capture_stream s(endless);
    EXPECT_FALSE(s.next());
    ASSERT_TRUE(s.error());
    EXPECT_EQ(s.error()->line, 2u);
    EXPECT_EQ(s.error()->what, "longer than any line of a recording");
    EXPECT_LT(endless.tellg(), 64 * 1024); // stopped near the start
}

} // namespace
