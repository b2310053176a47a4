// The system's own text for an error code (errno), as shown to the user.
#pragma once

#include <cstdint>
#include <string>

namespace ferrovane::platform {

// strerror_r's text for `code`; for a code the system has no text for, its "Unknown error N".
std::string system_message(std::uint32_t code);

} // namespace ferrovane::platform
