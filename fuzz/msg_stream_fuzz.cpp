// Arbitrary bytes through the receive path: queue appends in fuzzer-chosen chunks, framing,
// decoding, monitor text and re-encoding, each checked against rules stated here on their own.
//
// Input layout:
//   byte 0      bits 0-3: n, the number of chunk-size bytes at the end of the input;
//               bits 4-5: the queue's initial capacity (16, 64, 256 or 4096), so that small
//               queues wrap and grow.
//   bytes 1..   the byte stream as the port delivers it.
//   last n      chunk sizes, used in turn over and over; 0 appends all that is left.
#include "fuzz/fuzz_require.hpp"
#include "msg/byte_queue.hpp"
#include "msg/framing.hpp"
#include "msg/loconet_msg.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using u8 = std::uint8_t;
using bytes = std::span<const u8>;

using ferrovane::fuzz::require;

// ---- Framing: the length rule ------------------------------------------------------------

struct step {
    take_result result;
    std::size_t removed;
};

// What one framing step must do to the pending bytes (never empty).
step expected_step(bytes pending) {
    const u8 h = pending[0];
    if (h < 0x80) return {take_result::discarded, 1};
    std::size_t need = 0;
    if (h < 0xA0) {
        need = 2;
    } else if (h < 0xC0) {
        need = 4;
    } else if (h < 0xE0) {
        need = 6;
    } else {
        // A count byte with bit 7 set is the next opcode.
        if (pending.size() >= 2 && pending[1] >= 0x80) return {take_result::broken, 1};
        if (pending.size() < 3) return {take_result::incomplete, 0};
        need = std::max<std::size_t>(pending[1], 2);
    }
    // Any byte with bit 7 set before the message's end breaks it off there.
    for (std::size_t i = 1; i < std::min(need, pending.size()); ++i)
        if (pending[i] >= 0x80) return {take_result::broken, i};
    if (pending.size() < need) return {take_result::incomplete, 0};
    return {take_result::taken, need};
}

bool fields_zero(const vrk_loconet_msg& m) {
    static const vrk_loconet_msg cleared;
    return std::memcmp(&m.u, &cleared.u, sizeof m.u) == 0;
}

// Framing writes raw[0..taken-1] and nothing else of the record.
void check_framed_record(const vrk_loconet_msg& m, bytes expected) {
    require(std::equal(expected.begin(), expected.end(), m.raw), "taken bytes are the stream's");
    require(std::all_of(m.raw + expected.size(), m.raw + msg_raw_size, [](u8 b) { return b == 0; }),
            "framing wrote past the bytes it took");
    require(fields_zero(m), "framing wrote decoded fields");
    require(m.opc == 0 && m.slot_kind == 0 && m.len == 0, "framing wrote opc, slot_kind or len");
    require(m.stamp == 0 && !m.want_reply && !m.failed && !m.sent && m.done_event == nullptr,
            "framing wrote the fields after raw");
}

// ---- Decoding and encoding: what each opcode must do ------------------------------------

// A data byte reproduces on re-encoding when (byte & ~carried) == fixed: the encoder carries
// the bits in `carried` and writes `fixed` in the others.
struct byte_rule {
    u8 carried = 0xFF;
    u8 fixed = 0;
};
constexpr byte_rule whole{0xFF, 0};
constexpr byte_rule low7{0x7F, 0};
constexpr byte_rule low6{0x3F, 0};
constexpr byte_rule low4{0x0F, 0};
constexpr byte_rule zero{0x00, 0};
constexpr byte_rule count14{0x00, 0x0E};

using byte_rules = std::array<byte_rule, 13>; // index = position in raw; 0 and the checksum unused

struct opcode_facts {
    int len = 0; // 0: refused by decoding
    bool encodable = false;
    bool want_reply = false;
    byte_rules rules{};
};

constexpr byte_rules two_bytes(byte_rule b1, byte_rule b2) {
    byte_rules r{};
    r[1] = b1;
    r[2] = b2;
    return r;
}

// clang-format off
constexpr byte_rules fast_clock_rules = {whole, count14, whole, whole, whole, whole, whole,
                                         low4,  whole,   whole, whole, whole, whole};
constexpr byte_rules programmer_rules = {whole, count14, whole, whole, whole, low7, low7,
                                         low4,  {0x33, 0}, low7, low7, zero, zero};
constexpr byte_rules slot_data_rules = {whole, count14, whole, low7, low7, whole, low6,
                                        low4,  whole,   low7,  low4, whole, whole};

opcode_facts facts_of(const u8* raw) {
    switch (raw[0]) {
    case 0x81: return {2, false, false, {}};
    case 0x82:
    case 0x83:
    case 0x85: return {2, true, false, {}};
    case 0xA0: return {4, true, false, two_bytes(whole, whole)};
    case 0xA1:
    case 0xB6: return {4, true, false, two_bytes(whole, low6)};
    case 0xA2: return {4, true, false, two_bytes(whole, low4)};
    case 0xB0: return {4, true, false, two_bytes(low7, low6)};
    case 0xBD: return {4, true, true, two_bytes(low7, low6)};
    case 0xBC: return {4, true, true, two_bytes(low7, low4)};
    case 0xB1: return {4, true, false, two_bytes(low7, low7)};
    case 0xB2: return {4, true, false, two_bytes(low7, {0x3F, 0x40})};
    case 0xB4: return {4, false, false, {}};
    case 0xB5: return {4, true, false, two_bytes(whole, low7)};
    case 0xB8:
    case 0xB9:
    case 0xBA: return {4, true, true, two_bytes(whole, whole)};
    case 0xBB: return {4, true, true, two_bytes(whole, zero)};
    case 0xBF: return {4, true, true, two_bytes(whole, whole)};
    case 0xE7:
    case 0xEF:
        if (raw[2] == 0x7B) return {14, true, false, fast_clock_rules};
        if (raw[2] == 0x7C) return {14, true, true, programmer_rules};
        return {14, true, raw[0] == 0xEF, slot_data_rules};
    default: return {};
    }
}
// clang-format on

bool checksum_ok(const u8* raw, int len) {
    u8 x = 0;
    for (int i = 0; i < len; ++i)
        x ^= raw[i];
    return x == 0xFF;
}

bool fields_equal(const vrk_loconet_msg& a, const vrk_loconet_msg& b) {
    return std::memcmp(&a.u, &b.u, sizeof a.u) == 0 && a.opc == b.opc && a.slot_kind == b.slot_kind;
}

// The name in 16 columns, then only printable text with CR LF line breaks, inside 512 bytes.
void check_monitor_text(const vrk_loconet_msg& m) {
    constexpr std::size_t guard = 64;
    std::array<char, monitor_text_size + guard> buf;
    buf.fill('\x55');
    const char* text =
        format_msg(m, std::span<char, monitor_text_size>(buf.data(), monitor_text_size));
    require(text == buf.data(), "format_msg returns its buffer");
    require(std::all_of(buf.end() - guard, buf.end(), [](char c) { return c == '\x55'; }),
            "format_msg wrote past 512 bytes");
    const char* end = static_cast<const char*>(std::memchr(text, 0, monitor_text_size));
    require(end != nullptr, "monitor text is terminated inside 512 bytes");
    const std::size_t n = static_cast<std::size_t>(end - text);

    const char* name = opc_name(m.opc);
    const std::size_t name_len = std::strlen(name);
    require(n >= 16 && name_len <= 16, "name column is 16 wide");
    require(std::memcmp(text, name, name_len) == 0, "text starts with the opcode's name");
    require(std::all_of(text + name_len, text + 16, [](char c) { return c == ' '; }),
            "name is padded with spaces");
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            require(i + 1 < n && text[i + 1] == '\n', "CR is followed by LF");
            ++i;
            continue;
        }
        require(c >= 0x20 && c < 0x7F, "monitor text is printable ASCII with CR LF breaks");
    }
}

void check_encoding(const vrk_loconet_msg& d, const opcode_facts& f) {
    vrk_loconet_msg e = d;
    const bool encoded = encode_msg(e);
    require(encoded == f.encodable, "encode_msg builds exactly the encodable opcodes");
    require(fields_equal(e, d), "encoding leaves the decoded fields alone");
    require(e.raw[0] == d.opc, "encoding writes the opcode");
    if (!encoded) {
        require(e.len == d.len && !e.want_reply, "refused encoding leaves len and want_reply");
        require(std::all_of(e.raw + 1, e.raw + msg_raw_size, [](u8 b) { return b == 0; }),
                "refused encoding leaves the opcode and zeros");
        return;
    }
    require(e.len == f.len, "encoded length");
    require(e.want_reply == f.want_reply, "want_reply by opcode");
    require(checksum_ok(e.raw, e.len), "encoded checksum");
    require(std::all_of(e.raw + e.len, e.raw + msg_raw_size, [](u8 b) { return b == 0; }),
            "encoding zeros raw past len");

    bool reproducible = true, well_formed = true;
    for (int i = 1; i < f.len - 1; ++i) {
        const byte_rule r = f.rules[static_cast<std::size_t>(i)];
        reproducible = reproducible && (d.raw[i] & ~r.carried) == r.fixed;
        well_formed = well_formed && d.raw[i] < 0x80;
    }
    if (reproducible)
        require(std::memcmp(e.raw, d.raw, static_cast<std::size_t>(f.len)) == 0,
                "re-encoding reproduces the message");
    if (well_formed) {
        vrk_loconet_msg again;
        std::memcpy(again.raw, e.raw, sizeof again.raw);
        require(decode_msg(again), "an encoded message decodes");
        require(fields_equal(again, d), "decoding the re-encoded message gives the same fields");
    }
}

void check_message(const vrk_loconet_msg& framed) {
    vrk_loconet_msg d = framed;
    const bool ok = decode_msg(d);
    const opcode_facts f = facts_of(framed.raw);
    require(d.opc == framed.raw[0], "opc is raw[0] whatever the opcode");
    require(std::memcmp(d.raw, framed.raw, sizeof d.raw) == 0, "decoding leaves raw alone");
    if (f.len == 0) {
        require(!ok, "an opcode that is not decoded is refused");
        require(d.len == 0 && d.slot_kind == 0 && fields_zero(d),
                "a refused opcode touches nothing but opc");
    } else {
        require(d.len == f.len, "decoded length by opcode");
        require(ok == checksum_ok(d.raw, d.len), "decoding accepts exactly a correct checksum");
    }
    if (ok) {
        check_monitor_text(d);
        check_encoding(d, f);
    } else if (f.len == 0) {
        check_encoding(d, f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk_count = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    static constexpr std::size_t capacities[4] = {16, 64, 256, 4096};
    const bytes input(data + 1, size - 1 - chunk_count);
    const bytes chunks(data + size - chunk_count, chunk_count);

    // The stream and, behind it, enough zero bytes to complete any message left waiting.
    std::vector<u8> stream(input.begin(), input.end());
    stream.resize(input.size() + msg_raw_size, 0);

    vrk_byte_queue queue(capacities[(data[0] >> 4) & 3]);
    std::size_t appended = 0, consumed = 0, next_chunk = 0;
    auto append = [&](std::size_t n) {
        queue.append(stream.data() + appended, n);
        appended += n;
        require(queue.size() == appended - consumed, "queue holds what was appended");
        // Step as the parse thread does: until the head message is incomplete or nothing is left.
        while (!queue.empty()) {
            require(queue.front() == stream[consumed], "queue head is the oldest byte");
            const step want = expected_step(bytes(stream).subspan(consumed, queue.size()));
            vrk_loconet_msg msg;
            const take_result got = take_msg(queue, msg);
            require(got == want.result, "framing outcome follows the length rule");
            require(queue.size() == appended - consumed - want.removed,
                    "bytes removed by the step");
            if (got == take_result::taken || got == take_result::broken)
                check_framed_record(msg, bytes(stream).subspan(consumed, want.removed));
            if (got == take_result::taken) check_message(msg);
            consumed += want.removed;
            if (got == take_result::incomplete) break;
        }
    };
    while (appended < input.size()) {
        std::size_t n = input.size() - appended;
        if (chunk_count > 0) {
            const u8 c = chunks[next_chunk++ % chunk_count];
            if (c != 0) n = std::min<std::size_t>(n, c);
        }
        append(n);
    }
    append(msg_raw_size);
    require(queue.empty(), "framing consumes every byte once enough have arrived");
    return 0;
}
