#include "sim/simulator.hpp"

#include <cstdio>

namespace ferrovane::sim {

namespace {

const char* party_name(party p) {
    switch (p) {
    case party::client:
        return "client";
    case party::adapter:
        return "adapter";
    case party::station:
        return "station";
    case party::node:
        return "node";
    case party::line:
        return "line";
    case party::sim:
        return "sim";
    }
    return "?";
}

// What each party does when a message of its own is on the wire.
const char* verb(party p) {
    switch (p) {
    case party::client:
        return "wrote";
    case party::adapter:
        return "echoed";
    case party::station:
        return "answered";
    case party::node:
        return "sent";
    case party::line:
        return "carried";
    case party::sim:
        return "did";
    }
    return "?";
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
        s = std::string(party_name(e.who)) + " byte " + to_hex(e.bytes);
        break;
    case log_kind::message:
        s = std::string(party_name(e.who)) + ' ' + verb(e.who) + ' ' + to_hex(e.bytes);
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
