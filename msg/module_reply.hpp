// Replies of modules programmed over LocoNet (LNCV, SV). A module answers a request with a
// message of its own (a peer transfer, which no record decodes) or with a long acknowledgement
// of the request's opcode; whether a message answers a given request follows from the bytes
// of both. Each protocol contributes one rule; the reply filter asks them before its own rows.
//
//   ED 0F 01 05 00 21 .. (LNCV read of lncv 3)   E5 0F 05 49 4B 1F .. lncv 3 ..  -> final
//                                                B4 6D 01 ..                     -> refused
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrovane::msg {

using wire_bytes = std::span<const std::uint8_t>;

// What a message is to a request.
enum class module_answer : std::uint8_t {
    none,    // not an answer to it
    final,   // its answer: the wait ends
    interim, // an answer that ends no wait (more is to come)
    refused, // its answer, saying no: the wait ends, the request failed
};

struct module_request {
    bool waits; // an answer follows; false for one that completes on its echo
    bool acked; // a long acknowledgement of its opcode may be that answer
};

struct module_rule {
    std::string_view protocol; // "LNCV"
    // What the rule knows of cmd as a request; nothing when cmd is none of its requests.
    std::optional<module_request> (*request)(wire_bytes cmd);
    // msg as an answer to cmd, a request of this rule's.
    module_answer (*answer)(wire_bytes cmd, wire_bytes msg);
};

// Every protocol's rule, in the order they are asked.
std::span<const module_rule> module_rules();
// The rule that claims cmd as its request, or nullptr.
const module_rule* module_rule_of(wire_bytes cmd);

} // namespace ferrovane::msg
