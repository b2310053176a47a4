// Full decoding and its JSON over any valid message. The input's bytes become one message:
// the first byte with bit 7 set is the opcode, the others' bit 7 is cleared, the length is
// the opcode's class (or the input's own length for the variable class, count byte set to
// it) and the checksum is computed, so that every input reaches the decoders.
//
// Each message must give one JSON object that a separate parser reads back, with the fixed
// keys, the text, and only field keys of the table, each once, of its kind, never negative;
// every number a field carries must appear in the text (in decimal, or in the hex forms the
// texts use), and for the extension families every word too.
#include "fuzz/fuzz_require.hpp"
#include "msg/full_decode.hpp"
#include "msg/message_json.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using ferrovane::msg::field_kind;
using ferrovane::msg::full_description;

using ferrovane::fuzz::require;

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// `token` stands in `text` with no letter or digit right before or after it.
bool has_token(const std::string& text, const std::string& token) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + 1)) {
        const bool before = at > 0 && is_word_char(text[at - 1]);
        const std::size_t end = at + token.size();
        const bool after = end < text.size() && is_word_char(text[end]);
        if (!before && !after) return true;
    }
    return false;
}

bool shows_number(const std::string& text, std::int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    if (has_token(text, buf)) return true;
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
    if (has_token(text, buf)) return true;
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    if (text.find(buf) != std::string::npos) return true;
    std::snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(v));
    if (text.find(buf) != std::string::npos) return true;
    std::snprintf(buf, sizeof buf, "%02llXh", static_cast<unsigned long long>(v));
    return text.find(buf) != std::string::npos;
}

bool table_opcode(std::uint8_t opc) {
    vrk_loconet_msg m;
    m.raw[0] = opc;
    decode_msg(m); // fills len for the opcodes it decodes, whatever the checksum
    return m.len != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 127) return 0; // a count byte holds at most 127
    std::vector<std::uint8_t> msg(data, data + size);
    msg[0] |= 0x80;
    for (std::size_t i = 1; i < msg.size(); ++i)
        msg[i] &= 0x7F;
    const std::uint8_t cls = (msg[0] >> 5) & 3;
    std::size_t len = cls == 0 ? 2 : cls == 1 ? 4 : cls == 2 ? 6 : msg.size();
    if (cls == 3) {
        if (len < 3) return 0;
        msg[1] = static_cast<std::uint8_t>(len);
    }
    if (msg.size() < len) return 0;
    msg.resize(len);
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < len; ++i)
        x ^= msg[i];
    msg[len - 1] = static_cast<std::uint8_t>(~x & 0x7F);
    require(ferrovane::msg::is_valid_message(msg), "the built message is valid");

    full_description d;
    require(ferrovane::msg::full_decode(msg, d), "a valid message is described");
    require(!d.text.empty() && !d.name.empty(), "a text and a name");
    require(d.text.starts_with(d.name), "the text begins with the name", d.text);
    require(d.text.find(';') != std::string::npos, "the detail begins with ;", d.text);

    std::string out;
    ferrovane::msg::append_message_json(out, msg, d, d.text, d.decoded);
    const auto j = nlohmann::json::parse(out, nullptr, false);
    require(!j.is_discarded() && j.is_object(), "one JSON object", out);
    require(j.value("kind", "") == "message", "kind is message", out);
    require(j.at("opcode").get<std::string>() == d.name, "opcode is the name", out);
    require(j.at("text").is_string() && !j.at("text").get<std::string>().empty(), "a text", out);
    require(j.at("decoded").is_boolean(), "decoded is a flag", out);
    char hex[4];
    std::string expect_hex;
    for (const auto b : msg) {
        std::snprintf(hex, sizeof hex, expect_hex.empty() ? "%02X" : " %02X", unsigned{b});
        expect_hex += hex;
    }
    require(j.at("hex").get<std::string>() == expect_hex, "hex is the message", out);
    require(j.size() == 5 + d.all_fields().size(), "each field key once", out);

    const bool own_text = !table_opcode(msg[0]);
    for (const auto& f : d.all_fields()) {
        const auto& field = ferrovane::msg::field_spec_of(f.key);
        const auto& v = j.at(std::string(field.name));
        if (field.kind == field_kind::word) {
            require(f.word != nullptr && v.is_string(), "a word field is a word", out);
            if (own_text)
                require(d.text.find(f.word) != std::string::npos, "the text shows the word", out);
        } else {
            require(f.word == nullptr && v.is_number_integer(), "a number field is a number", out);
            require(f.number >= 0 && f.number <= 0xFFFFFFFFll, "numbers in range", out);
            require(shows_number(d.text, f.number), "the text shows the number", out);
        }
    }
    return 0;
}
