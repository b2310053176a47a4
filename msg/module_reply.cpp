#include "msg/module_reply.hpp"

#include "msg/lncv.hpp"
#include "msg/sv2.hpp"

namespace ferrovane::msg {

namespace {

// One row a protocol: a request is claimed by at most one of them.
constexpr module_rule rules[] = {
    {"LNCV", lncv::as_request, lncv::answer},
    {"SV", sv2::as_request, sv2::answer},
};

} // namespace

std::span<const module_rule> module_rules() {
    return rules;
}

const module_rule* module_rule_of(wire_bytes cmd) {
    for (const module_rule& r : rules)
        if (r.request(cmd)) return &r;
    return nullptr;
}

} // namespace ferrovane::msg
