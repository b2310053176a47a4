// Framing of the received byte stream into messages, one step at a time.
#pragma once

#include "msg/byte_queue.hpp"
#include "msg/loconet_msg.hpp"

enum class take_result {
    taken,      // a message's bytes moved from the queue into msg.raw
    discarded,  // the head byte was not an opcode, or could not head a message, and was dropped
    incomplete, // the head message has not fully arrived; nothing was removed
};

// One framing step into a cleared record; an empty queue is incomplete. Only the opcode (and for
// the variable class the count byte) decides how many bytes a message takes; a variable-length
// message with a count above 128 cannot be held, so its opcode is dropped as a stray and
// framing regains step at the count byte, which has bit 7 set.
take_result take_msg(vrk_byte_queue& queue, vrk_loconet_msg& msg);
