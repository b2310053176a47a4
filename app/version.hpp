// The console's version and product names, the one place they are kept.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::app {

// "1.0.0.1", as the build sets it.
std::string_view version();

inline constexpr std::string_view product_name = "Ferrovane ｱﾌﾟﾘｹｰｼｮﾝ";
inline constexpr std::string_view file_description = "Ferrovane MFC ｱﾌﾟﾘｹｰｼｮﾝ";
inline constexpr std::string_view internal_name = "Ferrovane";
inline constexpr std::string_view original_filename = "Ferrovane.EXE";

// What `ferrovane --version` prints: the name and version, then one line per field of the
// version record, the numbers written "1, 0, 0, 1" as that record has them.
std::string version_text();

} // namespace ferrovane::app
