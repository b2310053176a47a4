// The settings file, in the initialisation-file layout: sections in brackets and key=value
// lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The running program's file, or "ferrovane" when the system will not say.
std::filesystem::path executable_path();

// The executable's directory and file name with its extension replaced by ".ini"
// (appended when the name has none): /opt/ferrovane/bin/ferrovane -> .../ferrovane.ini.
std::filesystem::path profile_path_for(const std::filesystem::path& executable);

// Where the console keeps its settings: beside the executable when that directory can be
// written (as portable copies expect), else ferrovane.ini in $XDG_CONFIG_HOME/ferrovane
// ($HOME/.config when that is unset or not absolute), a directory made on the first write.
struct settings_location {
    std::filesystem::path file;
    bool make_directory = false; // the file's directory is created when missing
};
settings_location settings_location_for(const std::filesystem::path& executable);

class vrk_profile {
public:
    // The running executable's settings (settings_location_for); computes the path and
    // touches nothing.
    vrk_profile();
    explicit vrk_profile(std::filesystem::path file);
    explicit vrk_profile(settings_location where);
    vrk_profile(const vrk_profile&) = delete;
    vrk_profile& operator=(const vrk_profile&) = delete;
    virtual ~vrk_profile() = default;

    // A read value (or the default when the file, the section or the key is missing) is cut
    // to this many characters before its escapes are undone.
    static constexpr std::size_t max_value = 2047;

    // The stored value with "\r" and "\n" turned back into line breaks; reading creates
    // nothing. Section and key are matched without regard to ASCII case.
    std::string get_string(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // Stores the value on one line, line breaks escaped, creating the file, the section and
    // the key as needed and keeping every other line as it was. False when it cannot be
    // written.
    bool put_string(std::string_view section, std::string_view key, std::string_view value);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool make_directory_ = false;
};
