#include "app/version.hpp"

#include "ferrovane/version.hpp"

namespace ferrovane::app {

std::string_view version() {
    return project_version;
}

std::string version_text() {
    std::string commas;
    for (char c : version()) {
        if (c == '.')
            commas += ", ";
        else
            commas += c;
    }
    std::string out;
    out.append("ferrovane ").append(version()).append("\n");
    out.append("ProductName: ").append(product_name).append("\n");
    out.append("ProductVersion: ").append(commas).append("\n");
    out.append("FileDescription: ").append(file_description).append("\n");
    out.append("FileVersion: ").append(commas).append("\n");
    out.append("InternalName: ").append(internal_name).append("\n");
    out.append("OriginalFilename: ").append(original_filename).append("\n");
    return out;
}

} // namespace ferrovane::app
