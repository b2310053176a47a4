#include "msg/printable.hpp"

#include <cstdio>

namespace ferrovane::msg {

std::string printable(std::string_view text, std::size_t limit) {
    std::string s;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            s += esc;
        }
    }
    if (text.size() > limit) s += "...";
    return s;
}

} // namespace ferrovane::msg
