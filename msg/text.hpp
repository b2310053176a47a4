// Small helpers for text from outside: arguments, settings, protocol lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::msg {

// Printable ASCII kept, every other byte and the backslash as \xHH, cut after `limit` bytes
// with "..." added.
//   printable("SEND\t83") -> "SEND\x0983"
std::string printable(std::string_view text, std::size_t limit = 40);

// Without the blanks (spaces and tabs) at either end.
//   trim(" \tCOM3 ") -> "COM3"
std::string_view trim(std::string_view text);

} // namespace ferrovane::msg
