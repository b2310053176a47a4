#include "platform/system_error.hpp"

#include <cstring>

namespace ferrovane::platform {

namespace {

// strerror_r comes in two shapes, depending on the C library's feature macros.
[[maybe_unused]] const char* pick(int result, const char* buf) {
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* pick(const char* result, const char*) {
    return result;
}

} // namespace

std::string system_message(std::uint32_t code) {
    char buf[512] = {};
    // Codes above INT_MAX have no text; the conversion keeps them unknown to strerror_r.
    return pick(::strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
}

} // namespace ferrovane::platform
