#include "program_runner.hpp"
#include "tools/capture_decoder.hpp"
#include "tools/hex_capture.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using ferrovane::test::read_file;
using namespace ferrovane::tools;

std::vector<std::uint8_t> golden_bytes() {
    std::vector<std::uint8_t> bytes;
    const auto error =
        read_hex_capture(read_file(FERROVANE_TEST_DATA "/golden_capture.hex"), bytes);
    EXPECT_FALSE(error) << "golden capture, line " << error->line << ": " << error->token;
    return bytes;
}

std::string decode_in_runs(const std::vector<std::uint8_t>& bytes, std::size_t run, bool dropped) {
    std::ostringstream out;
    monitor_view view(out, view_options{.dropped = dropped});
    capture_decoder decoder(view);
    for (std::size_t i = 0; i < bytes.size(); i += run)
        decoder.feed(std::span(bytes).subspan(i, std::min(run, bytes.size() - i)));
    decoder.finish();
    return out.str();
}

// A message split across runs must print once, whole, wherever the split falls.
TEST(capture_decoder, golden_capture_in_runs_of_any_size) {
    const auto bytes = golden_bytes();
    const std::string plain = read_file(FERROVANE_TEST_DATA "/golden_capture.expected");
    const std::string dropped = read_file(FERROVANE_TEST_DATA "/golden_capture.dropped.expected");
    for (const std::size_t run : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{13},
                                  std::size_t{14}, std::size_t{127}, bytes.size()}) {
        EXPECT_EQ(decode_in_runs(bytes, run, false), plain) << "runs of " << run;
        EXPECT_EQ(decode_in_runs(bytes, run, true), dropped) << "runs of " << run;
    }
}

TEST(capture_decoder, incomplete_message_is_reported_only_at_the_end) {
    std::ostringstream out;
    monitor_view view(out, view_options{.dropped = true});
    capture_decoder decoder(view);
    const std::uint8_t head[] = {0xE7, 0x0E, 0x03};
    decoder.feed(head);
    EXPECT_EQ(out.str(), "");
    decoder.finish();
    EXPECT_EQ(out.str(), "# incomplete at end of input: E7 0E 03\n");
}

} // namespace
