#include "sim/simulator.hpp"

#include <cstdio>
#include <iterator>

namespace ferrovane::sim {

namespace {

// Each party's name, and what it does when a message of its own is on the wire.
struct party_row {
    const char* name;
    const char* verb;
};
constexpr party_row parties[] = {
    {"client", "wrote"},     // party::client
    {"adapter", "echoed"},   // party::adapter
    {"station", "answered"}, // party::station
    {"node", "sent"},        // party::node
    {"line", "carried"},     // party::line
    {"sim", "did"},          // party::sim
};
static_assert(std::size(parties) == static_cast<std::size_t>(party::sim) + 1);

const party_row& row(party p) {
    return parties[static_cast<std::size_t>(p)];
}

} // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 3);
    char hex[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", unsigned{b});
        if (!s.empty()) s += ' ';
        s += hex;
    }
    return s;
}

std::string to_text(const log_entry& e) {
    std::string s;
    switch (e.kind) {
    case log_kind::byte_in:
    case log_kind::byte_out:
        s = std::string(row(e.who).name) + " byte " + to_hex(e.bytes);
        break;
    case log_kind::message:
        s = std::string(row(e.who).name) + ' ' + row(e.who).verb + ' ' + to_hex(e.bytes);
        if (!e.note.empty()) s += " [" + e.note + ']';
        break;
    case log_kind::event:
        s = e.note;
        break;
    case log_kind::port:
        s = e.note.empty() ? "port vanished" : "port " + e.note;
        break;
    }
    return s;
}

} // namespace ferrovane::sim
