// Full decoding and its JSON over the golden capture, message by message, against the files
// beside it. To see a change in full: FERROVANE_WRITE_GOLDEN=1 writes what the decoder gives
// to the build directory, to compare with the checked-in files.
#include "msg/full_decode.hpp"
#include "msg/message_json.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GoldenFull, TextsAndJsonOfEveryFamily) {
    std::istringstream capture(read_all(FERROVANE_TEST_DATA "/golden_full.hex"));
    std::string texts, json;
    ferrovane::msg::full_description d;
    std::size_t messages = 0;
    for (std::string line; std::getline(capture, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto bytes = msgtest::from_hex(line);
        ASSERT_TRUE(ferrovane::msg::full_decode(bytes, d)) << line;
        std::string text = d.text;
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.replace(at, 2, "\n");
        while (text.ends_with('\n'))
            text.pop_back();
        texts += text + "\n\n";
        ferrovane::msg::append_message_json(json, bytes, d, d.text, d.decoded);
        json += '\n';
        ++messages;
    }
    ASSERT_GT(messages, 50u);
    if (std::getenv("FERROVANE_WRITE_GOLDEN")) {
        std::ofstream(FERROVANE_BINARY_DIR "/golden_full.expected") << texts;
        std::ofstream(FERROVANE_BINARY_DIR "/golden_full.json.expected") << json;
    }
    EXPECT_EQ(texts, read_all(FERROVANE_TEST_DATA "/golden_full.expected"));
    EXPECT_EQ(json, read_all(FERROVANE_TEST_DATA "/golden_full.json.expected"));
}

} // namespace
