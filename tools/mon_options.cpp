#include "tools/mon_options.hpp"

namespace ferrovane::tools {
namespace {

using cli::ok;
using cli::outcome;

template <bool view_options::*flag>
outcome set(view_settings& s, std::string_view) {
    s.view.*flag = true;
    return ok();
}

template <bool only>
outcome filter(view_settings& s, std::string_view terms) {
    std::string error;
    if (!s.filter.add(terms, only, error)) return error;
    return ok();
}

constexpr cli::option<view_settings> view_options_list[] = {
    {{"-t", "", "", "begin each message with the local time it arrived (HH:MM:SS.mmm)"},
     set<&view_options::time>},
    {{"-x", "", "", "begin each message with its bytes in hex"}, set<&view_options::hex>},
    {{"--full", "", "",
      "decode every message of the published opcode list and its common extensions "
      "(immediate DCC packets, SV and LNCV programming, transponding, extended functions, "
      "...); a valid message no decoder reads shows its name or hex and its bytes. Without "
      "--full the texts are the console's, for its 22 opcodes."},
     set<&view_options::full>},
    {{"--dropped", "", "",
      "also report, with their bytes, on lines that begin with '#': each stray byte, each "
      "message the next opcode broke off before its end (bytes were lost), each refused "
      "message (bad checksum, unknown opcode) and a message cut off by the end of the input."},
     set<&view_options::dropped>},
    {{"--json", "", "",
      "print JSON Lines instead: one object per line, for jq and scripts. A message is "
      "{\"kind\":\"message\", \"time\" (UTC, \"2024-05-01T12:02:07.315Z\", when known), "
      "\"hex\", \"opcode\" (its name), \"text\" (the monitor text, lines joined by \\n), "
      "\"decoded\" (true when a decoder described it), then the fields decoded: \"slot\", "
      "\"address\" (a loco), \"switch\", \"sensor\", \"cv\", \"value\", \"speed\", "
      "\"direction\", ... as the message has them; \"own\": true for this program's own "
      "commands}. What was refused (with --dropped) is {\"kind\":\"refused\", \"time\", "
      "\"hex\", \"reason\"}; messages dropped because the output was too slow are "
      "{\"kind\":\"not_shown\",\"count\":N}."},
     set<&view_options::json>},
    {{"--only", "", "TERMS",
      "show only the messages that match one of TERMS, a comma-separated list of opcode "
      "names (OPC_SW_REQ, 0xD0) and of loco=N, switch=N, sensor=N, slot=N with the numbers "
      "the texts show (loco=N also follows the slot a slot read showed loco N in). May be "
      "repeated; with a filter, nothing refused is shown.",
      "", "a list of terms"},
     filter<true>},
    {{"--not", "", "TERMS",
      "hide the messages that match one of TERMS, which are as for --only. May be repeated.", "",
      "a list of terms"},
     filter<false>},
};

} // namespace

const cli::group<view_settings> view_group{"view", view_options_list};

} // namespace ferrovane::tools
