#include "msg/loconet_msg.hpp"

#include <cstring>

void vrk_loconet_msg::clear() {
    std::memset(&u, 0, sizeof u);
    opc = 0;
    slot_kind = 0;
    len = 0;
    std::memset(raw, 0, sizeof raw);
    stamp = 0;
    want_reply = false;
    failed = false;
    sent = false;
    done_event = nullptr;
    own = false;
}

namespace {

std::uint8_t xor_before_last(const std::uint8_t* buf, int len) {
    std::uint8_t x = 0;
    for (int i = 0; i < len - 1; ++i)
        x ^= buf[i];
    return x;
}

} // namespace

void calc_chksum(std::uint8_t* buf, int len) {
    buf[len - 1] = static_cast<std::uint8_t>(~xor_before_last(buf, len));
}

bool check_chksum(const std::uint8_t* buf, int len) {
    return xor_before_last(buf, len) + buf[len - 1] == 0xFF;
}
