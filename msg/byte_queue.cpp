#include "msg/byte_queue.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

vrk_byte_queue::vrk_byte_queue(std::size_t initial_capacity)
    : buf_(new std::uint8_t[std::bit_ceil(std::max<std::size_t>(initial_capacity, 16))]),
      mask_(std::bit_ceil(std::max<std::size_t>(initial_capacity, 16)) - 1) {}

// An empty run may come with a null pointer (an empty vector's data()), which memcpy must
// never see, even with a count of zero.
void vrk_byte_queue::pop_front(std::uint8_t* dst, std::size_t n) {
    if (n == 0) return;
    const std::size_t first = std::min(n, capacity() - head_);
    std::memcpy(dst, &buf_[head_], first);
    std::memcpy(dst + first, &buf_[0], n - first);
    head_ = (head_ + n) & mask_;
    count_ -= n;
}

void vrk_byte_queue::append(const std::uint8_t* src, std::size_t n) {
    if (n == 0) return;
    if (count_ + n > capacity()) grow(count_ + n);
    const std::size_t tail = (head_ + count_) & mask_;
    const std::size_t first = std::min(n, capacity() - tail);
    std::memcpy(&buf_[tail], src, first);
    std::memcpy(&buf_[0], src + first, n - first);
    count_ += n;
}

void vrk_byte_queue::grow(std::size_t needed) {
    const std::size_t cap = std::bit_ceil(needed);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
    const std::size_t n = count_;
    pop_front(bigger.get(), n); // unwraps the old contents to the start
    buf_ = std::move(bigger);
    mask_ = cap - 1;
    head_ = 0;
    count_ = n;
}
