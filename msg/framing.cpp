#include "msg/framing.hpp"

#include <algorithm>

namespace {

// Message length by opcode bits 6-5; 0 marks the variable class, whose count byte decides.
constexpr std::size_t class_length[4] = {2, 4, 6, 0};

} // namespace

std::size_t declared_length(std::span<const std::uint8_t> msg) {
    if (msg.empty() || (msg[0] & 0x80) == 0) return 0;
    const std::size_t n = class_length[(msg[0] >> 5) & 3];
    return n != 0 ? n : msg.size() >= 2 ? msg[1] : 0;
}

take_result take_msg(vrk_byte_queue& queue, vrk_loconet_msg& msg) {
    // Callers step only on a non-empty queue; should one not, popping a stray from an empty
    // queue would wrap its count, so an empty queue is simply a message not yet arrived.
    if (queue.empty()) return take_result::incomplete;
    const std::uint8_t head = queue.front();
    if ((head & 0x80) == 0) {
        queue.pop_front();
        return take_result::discarded;
    }
    const std::size_t queued = queue.size();
    std::size_t take = class_length[(head >> 5) & 3];
    std::size_t from = 1; // the first byte not yet known to be a data byte
    if (take == 0) {
        if (queued >= 2 && (queue.at(1) & 0x80) != 0) {
            queue.pop_front(msg.raw, 1);
            return take_result::broken;
        }
        // The count byte is read only once three bytes are in, as a step always has.
        if (queued < 3) return take_result::incomplete;
        take = std::max<std::size_t>(queue.at(1), 2);
        from = 2;
    }
    const std::size_t seen = std::min(take, queued);
    for (std::size_t i = from; i < seen; ++i)
        if ((queue.at(i) & 0x80) != 0) {
            queue.pop_front(msg.raw, i);
            return take_result::broken;
        }
    if (queued < take) return take_result::incomplete;
    queue.pop_front(msg.raw, take);
    return take_result::taken;
}

vrk_msg_tracker::step vrk_msg_tracker::feed(std::uint8_t b) {
    if ((b & 0x80) != 0) {
        const std::size_t len = class_length[(b >> 5) & 3];
        want_count_ = len == 0;
        left_ = want_count_ ? 0 : len - 1;
        return step::began;
    }
    if (want_count_) {
        want_count_ = false;
        left_ = std::max<std::size_t>(b, 2) - 2;
        return left_ == 0 ? step::ended : step::inside;
    }
    if (left_ == 0) return step::stray;
    return --left_ == 0 ? step::ended : step::inside;
}
