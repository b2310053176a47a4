// The monitor texts' formatter against the C library's printf, which defines what each
// conversion, flag and width means.
#include "msg/text_format.hpp"

#include <array>
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

using ferrovane::msg::format_text;

// Both formatters into buffers of `size`, compared as text and as the length written.
template <typename... Args>
::testing::AssertionResult same_as_printf(std::size_t size, const char* format, Args... args) {
    std::array<char, 600> ours, theirs;
    ours.fill('\x55');
    theirs.fill('\x55');
    const std::size_t n = format_text(std::span(ours.data(), size), format, args...);
    const int full = std::snprintf(theirs.data(), size, format, args...);
    const std::size_t written = size == 0 ? 0 : std::min(static_cast<std::size_t>(full), size - 1);
    if (std::string(ours.data(), ours.size()) != std::string(theirs.data(), theirs.size()))
        return ::testing::AssertionFailure()
               << format << ": \"" << std::string(ours.data(), std::min(n, size)) << "\" against \""
               << std::string(theirs.data(), written) << "\"";
    if (n != written)
        return ::testing::AssertionFailure() << format << ": wrote " << n << ", not " << written;
    return ::testing::AssertionSuccess();
}

TEST(TextFormat, NumbersAsPrintfWritesThem) {
    for (const int v :
         {0, 1, 9, 10, 99, 100, 999, 1000, 4273, 16383, 65535, -1, -42, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(same_as_printf(64, "(%d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%3d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%2d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%02d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%-5d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%05d)", v));
        EXPECT_TRUE(same_as_printf(64, "(%X)", static_cast<unsigned>(v)));
        EXPECT_TRUE(same_as_printf(64, "(%02X)", static_cast<unsigned>(v)));
        EXPECT_TRUE(same_as_printf(64, "(%-4X)", static_cast<unsigned>(v)));
    }
}

TEST(TextFormat, StringsAsPrintfWritesThem) {
    for (const char* s : {"", "on", "off", "OPC_GPON", "OPC_CONSIST_FUNC", "a string past 16"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(same_as_printf(64, "[%s]", s));
        EXPECT_TRUE(same_as_printf(64, "[%3s]", s));
        EXPECT_TRUE(same_as_printf(64, "[%-16s]", s));
    }
}

TEST(TextFormat, WholeTextsAndTheBufferLimit) {
    const char* slot =
        ";%s slot(%3d) conup/condn(%d%d) busy/active(%s) \r\n                type(%s) \r\n"
        "                adr(%3d) spd(%2d) dir(%s) light(%3s) f1-f4(%d%d%d%d)\r\n";
    EXPECT_TRUE(same_as_printf(512, slot, "read", 3, 0, 1, "IN_USE", "28 step decoder", 1234, 64,
                               "<--backward", "on", 1, 0, 1, 1));
    EXPECT_TRUE(same_as_printf(512, "100%% at %d%%", 5));
    // Cut as snprintf cuts: inside a literal, a padding and a number; room for the zero only.
    for (const std::size_t size : {0u, 1u, 2u, 7u, 9u, 12u, 13u}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(same_as_printf(size, "speed(%5d) %-4s|", 123, "ab"));
    }
}

} // namespace
