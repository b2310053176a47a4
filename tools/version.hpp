#pragma once

#include <string_view>

namespace ferrovane::tools {

// The project's version as the build set it, such as "1.0.0.1".
std::string_view version();

} // namespace ferrovane::tools
