// Framing of the received byte stream into messages, one step at a time.
#pragma once

#include "msg/byte_queue.hpp"
#include "msg/loconet_msg.hpp"

enum class take_result {
    taken,      // a message's bytes moved from the queue into msg.raw
    discarded,  // the head byte was not an opcode and was dropped
    broken,     // a byte with bit 7 set came before the head message's end: the bytes before it
                // moved into msg.raw and are refused; that byte now heads the queue
    incomplete, // the head message has not fully arrived; nothing was removed
};

// The length a message's opcode fixes, or for the variable class its count byte; 0 for no
// opcode byte, or a variable-length message whose count byte is not there yet.
//   {B0 ...} -> 4, {E7 0E ...} -> 14, {E7} -> 0, {05} -> 0
std::size_t declared_length(std::span<const std::uint8_t> msg);

// One framing step into a cleared record; an empty queue is incomplete. Only the opcode (and for
// the variable class the count byte) decides how many bytes a message takes. Every byte with
// bit 7 set is an opcode, so one that turns up before the head message's end (as its count
// byte, too) means bytes were lost or corrupted: the partial message is refused at once, as a
// receiver on the bus drops it, and the opcode starts the next message. A count byte thus
// never exceeds 127 and every message fits in raw. The bytes a step removed are the queue's
// size before less its size after; the record does not keep them.
//   83 7C -> taken {83 7C};  7F 83 -> discarded;  A0 01 83 7C -> broken {A0 01}, 83 7C left
//   E7 0E 03 -> incomplete;  E7 90 6F -> broken {E7}, 90 6F left
take_result take_msg(vrk_byte_queue& queue, vrk_loconet_msg& msg);

// Follows a byte stream one byte at a time, as a node watching the line does: where each
// message begins and ends, without holding its bytes. Lengths follow take_msg's rules; an
// opcode byte always begins a new message, cutting off one still under way, as take_msg
// refuses it.
//   feed(0xB0) -> began, feed(0x00) -> inside, feed(0x30) -> inside, feed(0x7F) -> ended
//   feed(0x12) -> stray (no message under way)
class vrk_msg_tracker {
public:
    enum class step { stray, began, inside, ended };
    step feed(std::uint8_t b);
    // No message partly received.
    bool at_boundary() const noexcept { return left_ == 0 && !want_count_; }
    // Bytes still due of the message under way, as far as known (the count byte of a
    // variable-length message counts as one).
    std::size_t bytes_left() const noexcept { return want_count_ ? 1 : left_; }
    // Forgets a message under way (it was cut off).
    void reset() noexcept { left_ = 0, want_count_ = false; }

private:
    std::size_t left_ = 0; // bytes still due of the message under way
    bool want_count_ = false;
};
