// Full decoding's own pieces, shared by its family files and by nothing else: the text
// helpers and one describe function per family.
#pragma once

#include "msg/full_decode.hpp"
#include "msg/text_format.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ferrovane::msg::fd {

using u8 = std::uint8_t;
using bytes = std::span<const u8>;

// Appends the format's text (format_text's conversions: %d, %X, %s with flags and a width).
template <typename... Args>
void append(std::string& s, const char* format, const Args&... args) {
    char buf[320];
    s.append(buf, format_text(buf, format, args...));
}

// The name in 16 columns and ';': every text starts so, like format_msg's.
void begin_text(full_description& d);
// Starts a continuation line, 16 spaces in, as format_msg's multi-line texts have them.
void new_line(full_description& d);
// "B0 00 30 7F"
void append_hex(std::string& s, bytes b);
// "1010" for bits first..first+count-1 of v, lowest first, as the monitor prints f1-f4.
void append_bits(std::string& s, unsigned v, int first, int count);

// 7-bit data bytes whose eighth bits travel in a separate byte (PXCT, SVX, DHI): byte i of
// the result is data[i] with bit `i` of `high` as its bit 7.
template <std::size_t N>
std::array<u8, N> with_high_bits(bytes data, u8 high) {
    std::array<u8, N> out{};
    for (std::size_t i = 0; i < N && i < data.size(); ++i)
        out[i] = static_cast<u8>((data[i] & 0x7F) | (((high >> i) & 1) << 7));
    return out;
}

// A loco address in two 7-bit halves. A high half of 0x7D (transponding, programmer), 0 or
// 0x7F (an alias slot) marks a short address held in the low half alone.
int loco_address(u8 low, u8 high);

// The name of an IPL device type of a manufacturer ("DS74"), or nullptr for one no source
// names. Expanded status slots and ALM capability reports carry the same numbers.
const char* ipl_device(u8 manufacturer, u8 type);

// A CV task of the Intellibox's own programming (ED 1F), by the operation byte that names it
// there and in the E7 that answers it; nullptr for a byte no trace shows.
struct intellibox_task {
    u8 op;
    const char* what; // "direct mode byte read on the programming track"
    bool write, main;
};
const intellibox_task* find_intellibox_task(u8 op);

// The families. Each fills `d` (its name already set) and returns true, or returns false
// to leave the message to its name and bytes.
bool describe_peer_xfer(bytes m, full_description& d);                 // E5
bool describe_imm_packet(bytes m, full_description& d);                // ED
bool describe_multi_sense(bytes m, full_description& d);               // D0
bool describe_multi_sense_long(bytes m, full_description& d);          // E0
bool describe_lissy(bytes m, full_description& d);                     // E4
bool describe_panel_response(bytes m, full_description& d);            // D7
bool describe_panel_query(bytes m, full_description& d);               // DF
bool describe_pr_mode(bytes m, full_description& d);                   // D3
bool describe_f9f12(bytes m, full_description& d);                     // A3
bool describe_exp_req_slot(bytes m, full_description& d);              // BE
bool describe_exp_cmd(bytes m, full_description& d);                   // D4
bool describe_alm(bytes m, full_description& d);                       // E6, EE
bool describe_exp_move(bytes m, full_description& d);                  // D4 (not Intellibox)
bool describe_exp_send_func(bytes m, full_description& d);             // D5
bool describe_exp_status_slot(bytes m, int slot, full_description& d); // E6 15, slots 248-252
bool describe_loco_reset(bytes m, full_description& d);                // 8A
bool describe_lncv(bytes m, full_description& d);                      // E5 0F, ED 0F

// The 22 opcodes of the monitor text: their fields, and where the text leaves a meaning
// out (an acknowledgement's code, a special slot, a sensor's number), a line below it.
void describe_record(const vrk_loconet_msg& m, full_description& d);

} // namespace ferrovane::msg::fd
