#include "tools/mon_options.hpp"

#include <cstdio>

namespace ferrovane::tools {

const std::string_view view_options_help =
    R"(  -t         begin each message with the local time it arrived (HH:MM:SS.mmm)
  -x         begin each message with its bytes in hex
  --full     decode every message of the published opcode list and its common extensions
             (immediate DCC packets, SV and LNCV programming, transponding, extended
             functions, ...); a valid message no decoder reads shows its name or hex and
             its bytes. Without --full the texts are the console's, for its 22 opcodes.
  --dropped  also report, with their bytes, on lines that begin with '#': each stray
             byte, the opcode of a message too long to hold (count byte above 128),
             each refused message (bad checksum, unknown opcode) and a message cut
             off by the end of the input.
  --json     print JSON Lines instead: one object per line, for jq and scripts. A message
             is {"kind":"message", "time" (UTC, "2024-05-01T12:02:07.315Z", when known),
             "hex", "opcode" (its name), "text" (the monitor text, lines joined by \n),
             "decoded" (true when a decoder described it), then the fields decoded:
             "slot", "address" (a loco), "switch", "sensor", "cv", "value", "speed",
             "direction", ... as the message has them; "own": true for this program's
             own commands}. What was refused (with --dropped) is {"kind":"refused",
             "time", "hex", "reason"}; messages dropped because the output was too slow
             are {"kind":"not_shown","count":N}.
  --only TERMS, --not TERMS
             show only the messages that match one of TERMS, or hide those that match;
             TERMS is a comma-separated list of opcode names (OPC_SW_REQ, 0xD0) and of
             loco=N, switch=N, sensor=N, slot=N with the numbers the texts show (loco=N
             also follows the slot a slot read showed loco N in). Both may be repeated;
             with a filter, nothing refused is shown.
)";

bool parse_view_option(std::span<const std::string_view> args, std::size_t& i, view_settings& s,
                       std::string& error) {
    const std::string_view arg = args[i];
    auto& v = s.view;
    if (arg == "-t") return v.time = true;
    if (arg == "-x") return v.hex = true;
    if (arg == "--full") return v.full = true;
    if (arg == "--json") return v.json = true;
    if (arg == "--dropped") return v.dropped = true;
    for (const bool only : {true, false}) {
        const std::string_view name = only ? "--only" : "--not";
        if (arg.substr(0, name.size()) != name) continue;
        std::string_view value;
        if (arg.size() == name.size()) {
            if (i + 1 >= args.size()) {
                error = std::string(name) + " needs a list of terms";
                return false;
            }
            value = args[++i];
        } else if (arg[name.size()] == '=') {
            value = arg.substr(name.size() + 1);
        } else {
            continue;
        }
        return s.filter.add(value, only, error);
    }
    return false;
}

} // namespace ferrovane::tools
