#include "tools/version.hpp"

namespace ferrovane::tools {

std::string_view version() {
    return FERROVANE_VERSION;
}

} // namespace ferrovane::tools
