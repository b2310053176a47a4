// printf's meaning for the few conversions the monitor texts use, at a fraction of its cost:
// a monitor shows every message a busy bus carries, and the general formatter was most of
// the time spent on each.
//
//   %d   an integer in decimal          %X   an integer as unsigned, upper-case hexadecimal
//   %s   a string (null: "(null)")      %%   a percent sign
// each with the flags '-' (left-justify) and '0' (pad a number with zeros) and a width.
//
//   format_text(buf, ";set slot(%3d) speed(%3d)", 3, 20)   -> ";set slot(  3) speed( 20)"
//   format_text(buf, "%-6s|%02Xh", "GPON", 0x3F)           -> "GPON  |3Fh"
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ferrovane::msg {

struct text_arg {
    template <std::integral T>
    text_arg(T v) : number(static_cast<long long>(v)) {}
    text_arg(const char* v) : text(v), is_text(true) {}

    long long number = 0;
    const char* text = nullptr;
    bool is_text = false;
};

// Writes at most out.size() - 1 characters and a terminating zero, as snprintf does, taking
// the arguments in order; returns the number of characters written. A conversion without
// an argument, or of the other kind, prints as an empty one ("" or 0).
std::size_t format_text_args(std::span<char> out, const char* format,
                             std::initializer_list<text_arg> args);

template <typename... Args>
std::size_t format_text(std::span<char> out, const char* format, const Args&... args) {
    return format_text_args(out, format, {text_arg(args)...});
}

} // namespace ferrovane::msg
