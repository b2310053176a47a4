// One request to a programmable module (LNCV, SV) and every answer it drew. Modules that
// share an address all answer, one after another, and the reply filter takes the first: a
// short watch after it shows whether another module said something else.
//
//   read SV 5 of device 1, two devices at 1   -> E5 .. SV 5 = 11, E5 .. SV 5 = 12
//   the same, one device                      -> E5 .. SV 5 = 11
#pragma once

#include "drv/vrk_loconet_ctx.hpp"

#include <chrono>
#include <vector>

namespace ferrovane::tools {

// How long after the first answer another is looked for: a second module's answer follows the
// first as soon as the line is free (after a collision, a back-off of a few bit times), and a
// module's answer takes about 10 ms on the wire; the rest is room for one message in between.
constexpr std::chrono::milliseconds another_answer{30};

// Sends cmd (a module request, its bytes in raw) through ctx, which must be in filter mode,
// and, when want_reply and the request has an answer, waits for it as send_raw does; then
// watches `settle` longer. Returns every answer its protocol's rule takes (replies and
// refusals), each distinct set of bytes once, in the order they came; nothing when it
// completed on its echo. `heard`, if given, counts every answer, those alike included.
// Raises what send_raw raises.
std::vector<vrk_loconet_msg> ask_module(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd, bool want_reply,
                                        std::chrono::milliseconds settle = another_answer,
                                        std::size_t* heard = nullptr);

} // namespace ferrovane::tools
