// Arbitrary payloads on the bridge's command topic: nothing crashes, and what the bridge would
// put on the bus is one valid message or one command whose values its message can carry.
#include "drv/console_commands.hpp"
#include "drv/lbserver_protocol.hpp"
#include "fuzz/fuzz_require.hpp"
#include "msg/full_decode.hpp"
#include "tools/bridge_request.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using ferrovane::fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tl = ferrovane::tools;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const tl::bridge_request r = tl::parse_bridge_request(payload);
    switch (r.what) {
    case tl::bridge_request::kind::message:
        require(size <= tl::max_request);
        require(r.wire.size() >= 2 && r.wire.size() <= 128);
        require(!lbserver::check_message(r.wire));
        require(ferrovane::msg::is_valid_message(r.wire));
        require(r.error.empty());
        break;
    case tl::bridge_request::kind::command:
        require(size <= tl::max_request);
        require(!ferrovane::console::check(r.cmd, r.values));
        require(payload.find(ferrovane::console::info(r.cmd).cli_name) != std::string_view::npos);
        break;
    case tl::bridge_request::kind::refused:
        require(!r.error.empty());
        require(r.wire.empty());
        break;
    }
    // The other convention's payloads: a message only when it is one valid message.
    if (const auto m = tl::parse_iott_message(payload)) {
        require(!lbserver::check_message(m->wire));
        require(ferrovane::msg::is_valid_message(m->wire));
        // What we publish reads back as sent, sender included, whenever it fits a request.
        const std::string back = tl::iott_json(m->from, m->wire, m->req_id);
        if (back.size() <= tl::max_request) {
            const auto again = tl::parse_iott_message(back);
            require(again.has_value(), "our own payload does not read back", back);
            require(again->wire == m->wire && again->from == m->from && again->req_id == m->req_id,
                    "our own payload reads back changed", back);
        }
    }
    return 0;
}
