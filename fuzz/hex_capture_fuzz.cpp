// Arbitrary text through the hex capture reader, compared with a plain reading of the format:
// lines, '#' comments to the end of the line, tokens between C-locale white space, each one
// or two hex digits after an optional 0x or 0X.
#include "fuzz/fuzz_require.hpp"
#include "tools/hex_capture.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using u8 = std::uint8_t;

using ferrovane::fuzz::require;

struct token {
    std::size_t line;
    std::string_view text;
    std::optional<u8> value; // empty: not a byte value
};

std::optional<u8> byte_value(std::string_view t) {
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    if (t.empty() || t.size() > 2) return std::nullopt;
    constexpr std::string_view digits = "0123456789abcdef";
    std::size_t v = 0;
    for (const char c : t) {
        const std::size_t d =
            digits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (d == std::string_view::npos) return std::nullopt;
        v = v * 16 + d;
    }
    return static_cast<u8>(v);
}

std::vector<token> tokens_of(std::string_view text) {
    std::vector<token> out;
    std::size_t line = 1;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view body = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        body = body.substr(0, body.find('#'));
        std::size_t i = 0;
        while (i < body.size()) {
            if (std::isspace(static_cast<unsigned char>(body[i]))) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < body.size() && !std::isspace(static_cast<unsigned char>(body[i])))
                ++i;
            const std::string_view t = body.substr(start, i - start);
            out.push_back({line, t, byte_value(t)});
        }
        ++line;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reader appends: what out held before must stay in front.
    const std::vector<u8> before = {0xAA, 0x55};
    std::vector<u8> out = before;
    const std::optional<ferrovane::tools::hex_error> err =
        ferrovane::tools::read_hex_capture(text, out);

    std::vector<u8> expected = before;
    const std::vector<token> tokens = tokens_of(text);
    const token* first_bad = nullptr;
    for (const token& t : tokens) {
        if (!t.value) {
            first_bad = &t;
            break;
        }
        expected.push_back(*t.value);
    }
    require(out == expected,
            "every byte read comes from a token, in order, up to the first bad one");
    if (first_bad == nullptr) {
        require(!err, "text of byte values only is read without an error");
        return 0;
    }
    require(err.has_value(), "a token that is not a byte value is an error");
    std::size_t lines = 1;
    for (const char c : text)
        lines += c == '\n';
    require(err->line >= 1 && err->line <= lines, "error line lies within the text");
    require(err->line == first_bad->line, "error names the line of the first bad token");
    // A runaway token is named by its beginning, cut where the reader stopped holding it.
    const std::size_t held = ferrovane::tools::hex_stream::token_limit;
    require(err->token == first_bad->text.substr(0, held), "error names the first bad token");

    // The stream reader in pieces that split tokens and comments gives the same verdict.
    ferrovane::tools::hex_stream stream;
    std::vector<u8> pieces = before;
    std::optional<ferrovane::tools::hex_error> piece_err;
    const std::size_t step = 1 + size % 7;
    for (std::size_t i = 0; i < text.size() && !piece_err; i += step)
        piece_err = stream.feed(text.substr(i, step), pieces);
    if (!piece_err) piece_err = stream.finish(pieces);
    require(pieces == out && piece_err && piece_err->line == err->line &&
                piece_err->token == err->token,
            "reading in pieces gives what reading whole gives");
    return 0;
}
