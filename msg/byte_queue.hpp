// The receive byte queue: a growable ring buffer of bytes. Framing reads its head and
// removes bytes from the front; the reader of the port appends runs at the back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class vrk_byte_queue {
public:
    explicit vrk_byte_queue(std::size_t initial_capacity = 4096);
    vrk_byte_queue(const vrk_byte_queue&) = delete;
    vrk_byte_queue& operator=(const vrk_byte_queue&) = delete;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t capacity() const { return mask_ + 1; }

    // Byte at position i from the head; i < size().
    std::uint8_t at(std::size_t i) const { return buf_[(head_ + i) & mask_]; }
    std::uint8_t front() const { return at(0); }

    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --count_;
    }
    // Removes the first n bytes (n <= size()) into dst, in order.
    void pop_front(std::uint8_t* dst, std::size_t n);

    // Appends a run of bytes; grows (doubling) only when the run does not fit.
    void append(const std::uint8_t* src, std::size_t n);
    void push_back(std::uint8_t b) { append(&b, 1); }

    void clear() { head_ = count_ = 0; }

private:
    void grow(std::size_t needed);

    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t mask_; // capacity - 1; capacity is a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};
