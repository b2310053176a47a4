// Arbitrary bytes through the LocoNet-over-TCP line codec as a connection meets them: cut
// into lines in fuzzer-chosen chunks, with the stream ending (a half-close) at fuzzer-chosen
// points, each line read as a peer's line, checked against rules stated here on their own.
//
// Input layout:
//   byte 0      bits 0-3: n, the number of control bytes at the end of the input;
//               bits 4-5: the line limit (16, 64, 256 or the protocol's own).
//   bytes 1..   the stream as the socket delivers it.
//   last n      controls, used in turn over and over: bits 0-6 a chunk size (0: all that is
//               left), bit 7 the stream ends after that chunk and a new connection begins.
#include "drv/lbserver_protocol.hpp"
#include "fuzz/fuzz_require.hpp"
#include "msg/loconet_msg.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using u8 = std::uint8_t;

using ferrovane::fuzz::require;

// ---- The cut into lines, stated apart ----------------------------------------------------

// The lines one connection's whole stream holds: pieces between CR and LF, empty ones
// skipped, one longer than `limit` dropped; a last piece without its end delivered at the
// end of the stream when it fits.
struct model_cut {
    std::vector<std::string> lines;
    std::size_t overlong = 0;
};

model_cut cut(std::string_view stream, std::size_t limit) {
    model_cut m;
    std::size_t i = 0;
    while (i <= stream.size()) {
        std::size_t end = i;
        while (end < stream.size() && stream[end] != '\r' && stream[end] != '\n')
            ++end;
        const std::string_view piece = stream.substr(i, end - i);
        if (piece.size() > limit)
            ++m.overlong;
        else if (!piece.empty())
            m.lines.emplace_back(piece);
        if (end == stream.size()) break;
        i = end + 1;
    }
    return m;
}

bool printable_line(std::string_view s) {
    if (s.size() < 2 || s.substr(s.size() - 2) != "\r\n") return false;
    return std::all_of(s.begin(), s.end() - 2, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// ---- One line as a peer reads it ---------------------------------------------------------

void check_line(std::string_view text) {
    const lbserver::line l = lbserver::parse_line(text);
    // The parameter lies inside the line, never beyond it.
    require(l.param.size() <= text.size(), "a parameter longer than its line");
    if (!l.param.empty())
        require(l.param.data() >= text.data() &&
                    l.param.data() + l.param.size() <= text.data() + text.size(),
                "a parameter outside its line");

    // Whatever the peer sent comes back in an error line that is one printable line.
    const std::string echo = lbserver::format_error_line(text);
    require(printable_line(echo), "an ERROR LINE that is not one printable line");
    require(echo.size() <= lbserver::max_line, "an ERROR LINE longer than a line may be");

    if (l.kind != lbserver::token::send && l.kind != lbserver::token::receive &&
        l.kind != lbserver::token::error_checksum)
        return;
    std::array<u8, lbserver::max_message> bytes{};
    std::string why;
    const auto n = lbserver::parse_hex(l.param, bytes, why);
    if (!n) {
        require(!why.empty(), "hex refused without a reason");
        require(printable_line(lbserver::format_sent_error(why)), "a reason that is not printable");
        return;
    }
    require(*n <= bytes.size(), "more bytes than room");
    const std::span<const u8> msg(bytes.data(), *n);
    const std::optional<std::string> bad = lbserver::check_message(msg);
    if (bad) {
        require(!bad->empty(), "a message refused without a reason");
        require(printable_line(lbserver::format_sent_error(*bad)),
                "a refusal that is not one printable line");
        return;
    }
    // A message let through is one LocoNet may carry ...
    require(*n >= 2 && (msg[0] & 0x80) != 0, "a message without its opcode let through");
    for (std::size_t i = 1; i < *n; ++i)
        require((msg[i] & 0x80) == 0, "a data byte with bit 7 let through");
    require(check_chksum(msg.data(), static_cast<int>(*n)), "a wrong checksum let through");
    // ... and written out and read back it is the same message, in a strict line.
    for (const lbserver::token t : {lbserver::token::send, lbserver::token::receive}) {
        const std::string out = lbserver::format_bytes(t, msg);
        require(printable_line(out), "a message line that is not one printable line");
        require(out.size() <= lbserver::max_line, "a message line longer than a line may be");
        const std::string_view body = std::string_view(out).substr(0, out.size() - 2);
        const lbserver::line back = lbserver::parse_line(body);
        require(back.kind == t, "a message line read back as another token");
        std::array<u8, lbserver::max_message> again{};
        std::string why2;
        const auto m = lbserver::parse_hex(back.param, again, why2);
        require(m && *m == *n && std::equal(msg.begin(), msg.end(), again.begin()),
                "a message line read back as other bytes");
    }
}

// ---- A connection: its stream in chunks, the splitter against the cut ---------------------

struct connection {
    explicit connection(std::size_t limit) : limit(limit), split(limit) {}

    void feed(std::string_view chunk) {
        stream.append(chunk);
        overlong += split.feed(chunk, [&](std::string_view l) {
            require(!l.empty(), "an empty line delivered");
            require(l.size() <= limit, "a line over the limit delivered");
            require(l.find_first_of("\r\n") == std::string_view::npos, "a line end inside a line");
            check_line(l);
            lines.emplace_back(l);
            return true;
        });
        require(split.held() <= limit, "more held than a line may be");
    }

    // The stream ends: everything it held must be what a cut of the whole stream gives.
    void end() {
        const std::string rest = split.take_rest();
        require(split.held() == 0, "bytes held after the end");
        if (!rest.empty()) {
            check_line(rest);
            lines.push_back(rest);
        }
        const model_cut m = cut(stream, limit);
        require(lines == m.lines, "the lines differ from the stream's own cut");
        require(overlong == m.overlong, "over-long lines miscounted");
    }

    std::size_t limit;
    lbserver::line_splitter split;
    std::string stream;
    std::vector<std::string> lines;
    std::size_t overlong = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t n = data[0] & 0x0F;
    static constexpr std::size_t limits[] = {16, 64, 256, lbserver::max_line};
    const std::size_t limit = limits[(data[0] >> 4) & 0x03];
    if (size < 1 + n) return 0;
    const std::span<const u8> controls(data + size - n, n);
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1 - n);

    connection c(limit);
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
        const u8 ctl = controls.empty() ? 0 : controls[k++ % controls.size()];
        const std::size_t want = ctl & 0x7F;
        const std::size_t len = want == 0 ? stream.size() - at : std::min(want, stream.size() - at);
        c.feed(stream.substr(at, len));
        at += len;
        if (ctl & 0x80) {
            c.end();
            c = connection(limit);
        }
    }
    c.end();
    return 0;
}
