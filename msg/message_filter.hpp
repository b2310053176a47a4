// --only / --not terms over full decoding: opcode names and KEY=N terms, the same for
// ferrovane-mon, the console's monitor window and the bridge.
//   add("OPC_GPON,switch=5", true, error); pass(d) -> d is OPC_GPON or shows switch 5
#pragma once

#include "msg/full_decode.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::msg {

// A message passes when it matches some --only term (or there is none) and no --not term.
// KEY is any numeric key of field_specs, or "loco" for "address"; loco=N also follows the
// slot a slot read last showed loco N in, so that the slot's speed and function messages
// match too.
class message_filter {
public:
    // Adds one comma-separated list of terms; false, with `error` set, for a bad term.
    bool add(std::string_view terms, bool only, std::string& error);
    bool empty() const { return only_.empty() && not_.empty(); }

    struct term {
        std::string opcode; // an opcode name ("OPC_GPON", "0xC3"), or empty for a key term
        fkey key = fkey::slot;
        std::int32_t value = 0;
    };

    // Judges a valid message by its full description, and notes which loco a slot holds.
    bool pass(const full_description& d);

    // "loco, slot, switch, sensor, ...": the keys a term may name, for help and errors.
    static std::string keys();

private:
    bool matches(const term& t, const full_description& d) const;

    std::vector<term> only_;
    std::vector<term> not_;
    std::int16_t slot_loco_[128]{}; // loco address last seen in each slot, 0 for none
};

// True when `name` is an opcode's name or its "0xNN" form, in any case.
bool is_opcode_name(std::string_view name);

} // namespace ferrovane::msg
