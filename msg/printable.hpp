// Outside text made safe to quote in a message or a protocol line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::msg {

// Printable ASCII kept, every other byte and the backslash as \xHH, cut after `limit` bytes
// with "..." added.
//   printable("SEND\t83") -> "SEND\x0983"
std::string printable(std::string_view text, std::size_t limit = 40);

} // namespace ferrovane::msg
