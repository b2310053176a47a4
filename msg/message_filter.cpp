#include "msg/message_filter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace ferrovane::msg {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// "loco" is what users call a loco's address.
const field_spec* filter_key(std::string_view typed) {
    if (typed == "loco") return &field_spec_of(fkey::address);
    const field_spec* f = find_field(typed);
    return f && f->kind == field_kind::number ? f : nullptr;
}

} // namespace

bool is_opcode_name(std::string_view name) {
    for (int opc = 0x80; opc <= 0xFF; ++opc) {
        const char* known = full_opcode_name(static_cast<std::uint8_t>(opc));
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", unsigned(opc));
        if ((known && same_name(name, known)) || same_name(name, hex)) return true;
    }
    return false;
}

std::string message_filter::keys() {
    std::string s = "loco";
    for (const auto& f : field_specs)
        if (f.kind == field_kind::number) {
            s += ", ";
            s += f.name;
        }
    return s;
}

bool message_filter::add(std::string_view terms, bool only, std::string& error) {
    auto& list = only ? only_ : not_;
    while (!terms.empty()) {
        const std::size_t comma = terms.find(',');
        const std::string_view t = terms.substr(0, comma);
        terms = comma == std::string_view::npos ? std::string_view() : terms.substr(comma + 1);
        if (t.empty()) continue;
        term parsed;
        const std::size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
            if (!is_opcode_name(t)) {
                error = "'" + std::string(t) + "' is neither an opcode name nor KEY=N";
                return false;
            }
            parsed.opcode = std::string(t);
        } else {
            const std::string_view key = t.substr(0, eq), number = t.substr(eq + 1);
            const field_spec* f = filter_key(key);
            if (f == nullptr) {
                error = "'" + std::string(key) + "' is not a filter key (" + keys() + ")";
                return false;
            }
            int value = -1;
            const auto [end, ec] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            if (ec != std::errc() || end != number.data() + number.size() || value < 0 ||
                value > 65535) {
                error = "'" + std::string(t) + "' needs a number from 0 to 65535";
                return false;
            }
            parsed.key = f->key;
            parsed.value = value;
        }
        list.push_back(std::move(parsed));
    }
    return true;
}

bool message_filter::matches(const term& t, const full_description& d) const {
    if (!t.opcode.empty()) return same_name(t.opcode, d.name);
    if (d.number(t.key) == t.value) return true;
    // A loco is commanded through its slot: follow the slot the last slot data showed it in.
    if (t.key == fkey::address) {
        const auto slot = d.number(fkey::slot);
        if (slot && *slot > 0 && *slot < 128 && slot_loco_[*slot] == t.value) return true;
    }
    return false;
}

bool message_filter::pass(const full_description& d) {
    const auto slot = d.number(fkey::slot), address = d.number(fkey::address);
    if (slot && address && *slot > 0 && *slot < 120 && *address >= 0 && *address < 0x4000)
        slot_loco_[*slot] = static_cast<std::int16_t>(*address);
    const auto hit = [&](const term& t) { return matches(t, d); };
    if (!only_.empty() && std::none_of(only_.begin(), only_.end(), hit)) return false;
    return std::none_of(not_.begin(), not_.end(), hit);
}

} // namespace ferrovane::msg
