// The console's ten test commands as plain data and functions, shared by the dialog's
// buttons and `ferrovane-mon send`: the values each command reads, the limits of what its
// message can carry, the record it builds, and the send that takes its final reply.
//
//   power-off                      -> 82 7D
//   read-slot 3                    -> BB 03 00 47, reply E7 0E 03 ...
//   cv-read 1 (value guess 0)      -> EF 0E 7C 20 00 00 00 00 00 00 00 00 00 42
//   sw-req 1 closed on             -> B0 00 30 7F
//   speed 3 80                     -> A0 03 50 0C
#pragma once

#include "msg/loconet_msg.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class vrk_loconet_ctx;

namespace ferrovane::console {

enum class command {
    power_off,
    power_on,
    read_slot,
    cv_read,
    cv_write,
    loco_adr,
    sw_req,
    sw_ack,
    sw_state,
    speed,
};

// The values a command is built from, with the dialog's initial values.
struct values {
    int slot = 0;
    int cv = 1;
    int cv_value = 0;
    int loco_adr = 0;
    int sw_dir = 0; // 0 closed/green, 1 thrown/red
    int sw_adr = 1;
    int sw_on = 1;
    int speed = 0;
};

// The values with a range, each named as a user reads it.
enum class field { slot, cv, cv_value, loco_adr, sw_adr, speed };

struct field_info {
    field id;
    std::string_view name;
    int values::*member;
    int min, max; // what the message carries
};

struct command_info {
    command id;
    std::string_view cli_name;  // "read-slot"
    std::string_view caption;   // "READ SLOT"
    std::string_view arguments; // "SLOT", as `send` takes them
    bool reads_fields;          // the power commands read none
    std::uint8_t opc;
    std::span<const field> fields; // the ranged values it reads
};

std::span<const command_info> commands();
const command_info& info(command c);
const command_info* find_command(std::string_view cli_name);
const field_info& info(field f);

// Decimal integer with an optional sign and blanks around it, within int; nullopt otherwise.
std::optional<int> parse_int(std::string_view text);
// True for an integer that parse_int refuses only because int cannot hold it.
bool out_of_int_range(std::string_view text);

// "CV: please enter an integer between 1 and 1024." and "Slot: please enter an integer."
std::string range_message(std::string_view name, int min, int max);
std::string integer_message(std::string_view name);

struct bad_value {
    field id;
    std::string message;
};

// The first value the command reads that its message cannot carry.
std::optional<bad_value> check(command c, const values& v);

// The command's record, cleared and then filled; only what check() passed is meaningful.
vrk_loconet_msg build(command c, const values& v);

// Sends a built record through the context and returns the record that completed it: the
// final reply for a command that is answered (never an interim acknowledgement of a
// programmer task), nothing for one that completes on its echo. The reply queue is emptied
// before sending and after taking the reply, so nothing of one command is left for the
// next. Raises what send_cmd raises; a "Fail" on a port that works carries a line of advice
// on the adapter kind below its text.
std::optional<vrk_loconet_msg> send(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd);

// The final reply of a programmer task whose status says the task failed on the track (no
// decoder, no acknowledge, aborted): the data it carries is only the command's, echoed.
bool failed_on_track(const vrk_loconet_msg& reply);

} // namespace ferrovane::console
