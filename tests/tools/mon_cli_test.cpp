// ferrovane-mon run as a user runs it: the built program, its arguments, files, pipes and
// exit statuses.
#include "program_runner.hpp"
#include "tools/hex_capture.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using ferrovane::test::program_result;
using ferrovane::test::read_file;
using ferrovane::test::scratch_dir;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";
const std::string golden_hex = FERROVANE_TEST_DATA "/golden_capture.hex";
const std::string sample_hex = FERROVANE_SAMPLES "/session.hex";

std::string golden_plain() {
    return read_file(FERROVANE_TEST_DATA "/golden_capture.expected");
}
std::string golden_dropped() {
    return read_file(FERROVANE_TEST_DATA "/golden_capture.dropped.expected");
}

program_result mon_run(const std::vector<std::string>& args, std::string_view input = {}) {
    return ferrovane::test::run_program(mon, args, input);
}

// `head` then n copies of s, built front to back: prepending with operator+ makes g++ 12
// at -O2 and above see an overlapping memcpy that cannot happen (-Wrestrict).
std::string repeat(std::string_view s, std::size_t n, std::string_view head = {}) {
    std::string r(head);
    r.reserve(head.size() + s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

TEST(mon_decode, golden_file) {
    struct row {
        std::vector<std::string> args;
        bool dropped;
    };
    const row rows[] = {
        {{"decode", "--hex", golden_hex}, false},
        {{"decode", "--hex", "--", golden_hex}, false},
        {{"decode", "--dropped", "--hex", golden_hex}, true},
        {{"decode", golden_hex, "--hex", "--dropped"}, true},
    };
    for (const auto& r : rows) {
        const auto result = mon_run(r.args);
        const std::string what = r.args[1] + " " + r.args[2];
        EXPECT_EQ(result.status, 0) << what;
        EXPECT_EQ(result.out, r.dropped ? golden_dropped() : golden_plain()) << what;
        EXPECT_EQ(result.err, "") << what;
    }
}

TEST(mon_decode, standard_input_raw_and_hex) {
    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(ferrovane::tools::read_hex_capture(read_file(golden_hex), bytes));
    const std::string raw(bytes.begin(), bytes.end());
    const std::string hex = read_file(golden_hex);

    struct row {
        std::vector<std::string> args;
        const std::string& input;
        bool dropped;
    };
    const row rows[] = {
        {{"decode"}, raw, false},
        {{"decode", "-"}, raw, false},
        {{"decode", "--dropped"}, raw, true},
        {{"decode", "--hex"}, hex, false},
        {{"decode", "--hex", "--dropped", "-"}, hex, true},
    };
    for (const auto& r : rows) {
        const auto result = mon_run(r.args, r.input);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(r.args);
        EXPECT_EQ(result.out, r.dropped ? golden_dropped() : golden_plain())
            << testing::PrintToString(r.args);
        EXPECT_EQ(result.err, "");
    }
}

// Inputs far larger than one read: messages straddle the reads (a stray byte shifts the
// 4-byte messages off the read boundaries), and nothing is lost or printed twice.
TEST(mon_decode, long_raw_input_through_a_pipe) {
    const std::size_t n = 50000; // 200 KB of switch requests
    const std::string input = repeat(std::string_view("\xB0\x00\x30\x7F", 4), n, "\x7F");
    const std::string line = "OPC_SW_REQ      ;req switch function sw#(  1) dir(CLOSED/GREEN) ON\n";
    const auto result = mon_run({"decode", "--dropped"}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == repeat(line, n, "# stray byte: 7F\n")) << "output differs";
    EXPECT_EQ(result.err, "");
}

// Lines straddle the reads as well (with 17-byte lines the first 64 KiB read ends between
// the two digits of a "B0"); the line number of a late error counts from the start of the
// input, and the bytes before the bad token on its line are still decoded.
TEST(mon_decode, bad_token_deep_in_long_hex_input) {
    const std::size_t n = 5000;
    const std::string input = repeat("B0 00 30 7F # sw\n", n) + "B0 00 30 7F zz 82 7D\n83 7C\n";
    const std::string line = "OPC_SW_REQ      ;req switch function sw#(  1) dir(CLOSED/GREEN) ON\n";
    const auto result = mon_run({"decode", "--hex"}, input);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out == repeat(line, n + 1)) << "output differs";
    EXPECT_EQ(result.err,
              "ferrovane-mon decode: standard input, line 5001: 'zz' is not a hex byte value\n");
}

TEST(mon_decode, bad_token_stops_the_decoder) {
    const scratch_dir dir;
    const auto file = dir.write("bad.hex", "83 7C\n# a comment\nA0 01 0x1G 02 4E\n82 7D\n");

    const auto plain = mon_run({"decode", "--hex", file.string()});
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.out, "OPC_GPON        \n");
    EXPECT_EQ(plain.err, "ferrovane-mon decode: '" + file.string() +
                             "', line 3: '0x1G' is not a hex byte value\n");

    // The message cut off by the bad token counts as the end of the input.
    const auto dropped = mon_run({"decode", "--hex", "--dropped", file.string()});
    EXPECT_EQ(dropped.status, 2);
    EXPECT_EQ(dropped.out, "OPC_GPON        \n# incomplete at end of input: A0 01\n");
    EXPECT_EQ(dropped.err, plain.err);
}

TEST(mon_decode, bad_token_is_shown_safely) {
    const auto result = mon_run({"decode", "--hex"}, "83 7C \x1B[2J\\q\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(
        result.err,
        "ferrovane-mon decode: standard input, line 1: '\\x1B[2J\\x5Cq' is not a hex byte value\n");

    const auto runaway = mon_run({"decode", "--hex"}, std::string(100, 'Z'));
    EXPECT_EQ(runaway.err, "ferrovane-mon decode: standard input, line 1: '" +
                               std::string(40, 'Z') + "...' is not a hex byte value\n");
}

TEST(mon_decode, sample_session_decodes_cleanly) {
    const auto result = mon_run({"decode", "--hex", "--dropped", sample_hex});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::size_t messages = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("#")) << line;
        messages += line.starts_with("OPC_");
    }
    EXPECT_EQ(messages, 30u);
}

TEST(mon_cli, help_and_version) {
    const auto version = mon_run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ferrovane-mon 1.0.0.1\n");

    const auto help = mon_run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: ferrovane-mon COMMAND")) << help.out;
    EXPECT_NE(help.out.find("\n  decode [--hex] [--dropped] [FILE]   print the monitor text"),
              std::string::npos)
        << help.out;

    const auto decode_help = mon_run({"decode", "--help"});
    EXPECT_EQ(decode_help.status, 0);
    EXPECT_TRUE(
        decode_help.out.starts_with("Usage: ferrovane-mon decode [--hex] [--dropped] [FILE]\n"))
        << decode_help.out;
    EXPECT_NE(decode_help.out.find("the capture before the token is\ndecoded and printed"),
              std::string::npos)
        << decode_help.out;
    EXPECT_EQ(help.err + decode_help.err + version.err, "");
}

TEST(mon_cli, errors) {
    const scratch_dir dir;
    const auto missing = (dir.path() / "missing.bin").string();
    const auto folder = dir.path().string();
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err; // exact, or empty to only require some message
    };
    const row rows[] = {
        {{}, 2, ""},
        {{"bogus"},
         2,
         "ferrovane-mon: unknown command 'bogus'; 'ferrovane-mon --help' lists the commands\n"},
        {{"decode", "--bogus"},
         2,
         "ferrovane-mon decode: unknown option '--bogus'; 'ferrovane-mon decode --help' shows the "
         "usage\n"},
        {{"decode", "a.bin", "b.bin"},
         2,
         "ferrovane-mon decode: only one FILE may be given; 'ferrovane-mon decode --help' shows "
         "the usage\n"},
        {{"decode", missing},
         1,
         "ferrovane-mon decode: cannot open '" + missing + "': No such file or directory\n"},
        {{"decode", "--hex", folder},
         1,
         "ferrovane-mon decode: cannot read '" + folder + "': Is a directory\n"},
    };
    for (const auto& r : rows) {
        const auto result = mon_run(r.args);
        const auto what = testing::PrintToString(r.args);
        EXPECT_EQ(result.status, r.status) << what;
        EXPECT_EQ(result.out, "") << what;
        if (r.err.empty())
            EXPECT_NE(result.err, "") << what;
        else
            EXPECT_EQ(result.err, r.err) << what;
    }
}

// Output that cannot be written is a failure, never a silent success.
TEST(mon_cli, full_output_device) {
    const auto decode = ferrovane::test::run_program(mon, {"decode"}, "\x83\x7C", "/dev/full");
    EXPECT_EQ(decode.status, 1);
    EXPECT_EQ(decode.err,
              "ferrovane-mon decode: cannot write the output: No space left on device\n");

    const auto version = ferrovane::test::run_program(mon, {"--version"}, {}, "/dev/full");
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "ferrovane-mon: cannot write the output\n");
}

} // namespace
