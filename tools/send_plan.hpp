// What `ferrovane-mon send`, its scripts and the console's send line take as one step, read
// and checked before anything is sent: a console command in send's words, a message as hex
// bytes, or a pause.
//
//   "read-slot 3"        -> command read_slot {slot 3}
//   "B0 05 30"           -> message B0 05 30 7A (the checksum appended), as "raw B0 05 30"
//   "loco-adr 9983"      -> command loco_adr {9983}: the message's range, not the dialog's
//   "wait 500"           -> a pause (script lines only)
//   "B0 05 30 4B"        -> error "raw: checksum ..."
#pragma once

#include "drv/console_commands.hpp"
#include "msg/loconet_msg.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class vrk_exception;

namespace ferrovane::tools {

struct send_step {
    enum class kind { command, message, wait } what = kind::command;
    console::command cmd{};
    console::values values;
    vrk_loconet_msg msg; // kind::message: the bytes, checksum included
    int wait_ms = 0;
    std::string label;         // as a verdict line names it
    bool tells_verdict = true; // messages and script lines print "LABEL: VERDICT"
};

// True for a word of hex bytes: what follows `raw` up to the next command.
bool is_hex_word(std::string_view w);

// Reads one command (or `raw HEX...`) from words[i...], advancing i past it; the error text
// otherwise.
std::optional<std::string> read_send_step(std::span<const std::string_view> words, std::size_t& i,
                                          send_step& step);

// One line of a script: a command, a hex message (raw optional) or `wait MS`; '#' starts a
// comment. Nothing for a blank or comment line; the error text otherwise.
std::optional<std::string> read_send_line(std::string_view line, std::optional<send_step>& step);

// How a send that did not complete is said: "not confirmed" (no echo) or "no reply".
std::string_view incomplete_verdict(const vrk_exception& e);

} // namespace ferrovane::tools
