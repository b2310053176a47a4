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

// How a programming task reaches the CV. On the programming track: through the page
// register (the dialog's), or directly by its number, a byte at a time or by bit operations
// (the station still reads and writes the whole byte). On the main (operations mode), by the
// loco's address: a write goes out blind (ops) or waits for the decoder's answer as a
// transponding or RailCom detector reports it (ops-feedback); a read always waits for one.
enum class prog_mode { paged, direct, direct_bit, ops, ops_feedback };

//   paged        read 20, write 60      direct       read 28, write 68
//   direct-bit   read 08, write 48      ops          read 2C, write 64
//   ops-feedback read 2C, write 6C
struct prog_mode_info {
    prog_mode id;
    std::string_view name; // as --mode takes it: "direct-bit"
    std::uint8_t read_pcmd, write_pcmd;
    bool on_main; // an operations-mode task: needs values::ops_loco
    std::string_view summary;
};

std::span<const prog_mode_info> prog_modes();
const prog_mode_info& info(prog_mode m);
// "paged", "direct", ...; nullopt for another word.
std::optional<prog_mode> find_prog_mode(std::string_view word);
// The modes' names as a list reads them: "paged, direct, direct-bit, ops or ops-feedback".
std::string prog_mode_names(std::string_view last_joint = " or ");

// The PCMD bit that puts a programmer task on the main.
constexpr std::uint8_t pcmd_ops = 0x04;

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
    prog_mode mode = prog_mode::paged; // how cv-read and cv-write reach the CV
    int ops_loco = 0;                  // the loco on the main, for a mode on_main
};

// The values with a range, each named as a user reads it.
enum class field { slot, cv, cv_value, loco_adr, sw_adr, speed, ops_loco };

struct field_info {
    field id;
    std::string_view name;
    int values::*member;
    int min, max;    // what the dialog's field takes
    int message_max; // what the message carries, for the command line
};

// Whose limits check() applies: the dialog's fields', or all the message can carry.
enum class reach { dialog, message };

// One argument of a command as `send` and scripts take it: a number, or one of two words.
struct argument {
    std::string_view name; // "SLOT", or "closed|thrown" for a choice of words
    int values::*member;
    std::string_view words[2] = {}; // "closed", "thrown"; empty for a number
    int word_values[2] = {};        // what each word sets
};

struct command_info {
    command id;
    std::string_view cli_name; // "read-slot"
    std::string_view caption;  // "READ SLOT"
    std::string_view summary;  // "OPC_RQ_SL_DATA", as `send --help` lists it
    bool reads_fields;         // the power commands read none
    std::uint8_t opc;
    std::span<const field> fields;       // the ranged values it reads
    std::span<const argument> arguments; // as `send` takes them, in order
};

std::span<const command_info> commands();
const command_info& info(command c);
const command_info* find_command(std::string_view cli_name);
const field_info& info(field f);

// The arguments as a usage line shows them: "SWITCH closed|thrown on|off".
std::string usage(const command_info& c);

// Reads the command's arguments from words[i...], advancing i past them; the error text
// otherwise, naming the command: "read-slot needs SLOT", "read-slot: SLOT 'x' is not an
// integer", "sw-req needs closed or thrown". Ranges are check()'s.
std::optional<std::string> parse_arguments(const command_info& c,
                                           std::span<const std::string_view> words, std::size_t& i,
                                           values& v);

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

// The first value the command reads that is out of the range `r` sets; for cv-read and
// cv-write in a mode on the main, the loco address too.
std::optional<bad_value> check(command c, const values& v, reach r = reach::dialog);

// The command's record, cleared and then filled; only what check() passed is meaningful.
vrk_loconet_msg build(command c, const values& v);

// Sends a built record through the context and returns the record that completed it: the
// final reply for a command that is answered (never an interim acknowledgement of a
// programmer task), nothing for one that completes on its echo. The reply queue is emptied
// before sending and after taking the reply, so nothing of one command is left for the
// next. Raises what send_cmd raises; a "Fail" on a port that works carries a line of advice
// on the adapter kind below its text.
std::optional<vrk_loconet_msg> send(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd);
// send() for a message whose bytes are already in raw and len (vrk_loconet_ctx::send_raw):
// it waits for the reply the context's filter knows for such a request, when want_reply.
std::optional<vrk_loconet_msg> send_raw(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd,
                                        bool want_reply);

// The final reply of a programmer task whose status says the task failed on the track (no
// decoder, no acknowledge, aborted): the data it carries is only the command's, echoed.
bool failed_on_track(const vrk_loconet_msg& reply);

// What a command's final answer (send()'s result) means, in the one table the console, `send`
// and other callers read it from.
enum class verdict {
    confirmed,       // no reply: it completes on its echo
    refused,         // the station refused it (an acknowledgement with a refusal code)
    failed_on_track, // a programmer task that failed on the track; reply's pstat says why
    value_read,      // a read that returned a value (cv-read): the reply's cv_data
    answered,        // any other reply: the reply itself is the answer
    accepted_blind,  // a programmer write the station took without any answer to follow
    no_value,        // a programmer read the station took, saying no value will follow
    failed_on_main,  // an operations-mode task whose answer reports no decoder response
};

struct answer {
    verdict what;
    int value = 0;          // value_read: the value read
    std::uint8_t pstat = 0; // failed_on_track: the programmer's status
    // False for the verdicts that end a run of commands.
    bool ok() const {
        return what != verdict::refused && what != verdict::failed_on_track &&
               what != verdict::no_value && what != verdict::failed_on_main;
    }
};

//   judge(read_slot, E7 0E 03 ...)   -> answered
//   judge(cv_read, E7 0E 7C 00 00 .. pstat 0, data 3) -> value_read, value 3
//   judge(cv_write, E7 0E 7C .. pstat 1) -> failed_on_track, pstat 1
//   judge(sw_ack, B4 3D 00 (failed))  -> refused
//   judge(ops cv-write, B4 6F 40)       -> accepted_blind
//   judge(ops cv-read, B4 6F 7F)        -> refused
answer judge(command c, const std::optional<vrk_loconet_msg>& reply);
// The same for any request record (a message sent as it stands included): a programmer
// task that reads gives value_read.
answer judge(const vrk_loconet_msg& cmd, const std::optional<vrk_loconet_msg>& reply);

// The verdict as `send` prints it: "confirmed", "refused", "failed on track", "value read",
// "answered", "accepted blind", "no value", "failed on main".
std::string_view verdict_name(verdict v);

// How a verdict that fails is said after the command's name: "refused by the command
// station", "failed on the programming track"; empty for the others.
std::string_view failure_text(verdict v);
// The same for the request cmd: a module's request (LNCV, SV) is "refused by the module".
std::string_view failure_text(const vrk_loconet_msg& cmd, verdict v);

} // namespace ferrovane::console
