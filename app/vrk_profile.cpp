#include "app/vrk_profile.hpp"

#include "msg/text.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ferrovane::msg::trim;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos);
    return out;
}

// One line of the file: its text without the terminator, and the terminator as found, so
// that lines we do not change are written back byte for byte.
struct line {
    std::string text;
    std::string end;
};

std::vector<line> split_lines(const std::string& content) {
    std::vector<line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t stop = nl == std::string::npos ? content.size() : nl;
        std::size_t text_end = stop;
        if (text_end > pos && content[text_end - 1] == '\r') --text_end;
        line l{content.substr(pos, text_end - pos),
               content.substr(text_end,
                              nl == std::string::npos ? stop - text_end : nl + 1 - text_end)};
        lines.push_back(std::move(l));
        pos = nl == std::string::npos ? content.size() : nl + 1;
    }
    return lines;
}

// The section name when the line is a header such as "[SETTING]".
std::optional<std::string_view> section_of(std::string_view text) {
    text = trim(text);
    if (text.size() < 2 || text.front() != '[') return std::nullopt;
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(text.substr(1, close - 1));
}

struct entry {
    std::string_view key;
    std::string_view value;
};

std::optional<entry> entry_of(std::string_view text) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(text.substr(0, eq));
    if (key.empty() || key.front() == ';') return std::nullopt;
    return entry{key, trim(text.substr(eq + 1))};
}

// Where a section and a key stand in the file; npos for what is missing. `last` is the
// section's last non-blank line, after which a new key goes.
struct location {
    std::size_t header = std::string::npos;
    std::size_t last = std::string::npos;
    std::size_t key = std::string::npos;
};

location find(const std::vector<line>& lines, std::string_view section, std::string_view key) {
    location at;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        if (auto name = section_of(text)) {
            if (inside) break; // only the first section of that name counts
            inside = same_name(*name, section);
            if (inside) at.header = at.last = i;
            continue;
        }
        if (!inside) continue;
        if (!trim(text).empty()) at.last = i;
        if (at.key == std::string::npos)
            if (auto e = entry_of(text); e && same_name(e->key, key)) at.key = i;
    }
    return at;
}

// Missing file: nullopt with exists false; unreadable file: nullopt with exists true.
std::optional<std::string> read_file(const fs::path& file, bool& exists) {
    std::error_code ec;
    exists = fs::exists(file, ec) || ec;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

bool valid_name(std::string_view name, std::string_view forbidden) {
    return !trim(name).empty() && name.find_first_of(forbidden) == std::string_view::npos;
}

} // namespace

fs::path profile_path_for(const fs::path& executable) {
    fs::path ini = executable;
    ini.replace_extension(".ini");
    return ini;
}

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("ferrovane") : exe;
}

settings_location settings_location_for(const fs::path& executable) {
    const fs::path beside = profile_path_for(executable);
    const fs::path dir = beside.parent_path().empty() ? fs::path(".") : beside.parent_path();
    // An installed program (/usr/bin, /usr/local/bin) keeps no settings there even when the
    // directory can be written, as it can by root.
    const bool installed = fs::absolute(dir).lexically_normal().string().starts_with("/usr/");
    if (!installed && ::access(dir.c_str(), W_OK) == 0) return {beside, false};
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
        config = fs::path(home ? home : "/") / ".config";
    }
    return {config / "ferrovane" / "ferrovane.ini", true};
}

vrk_profile::vrk_profile() : vrk_profile(settings_location_for(executable_path())) {}

vrk_profile::vrk_profile(fs::path file) : path_(std::move(file)) {}

vrk_profile::vrk_profile(settings_location where)
    : path_(std::move(where.file)), make_directory_(where.make_directory) {}

std::string vrk_profile::get_string(std::string_view section, std::string_view key,
                                    std::string_view def) const {
    std::string value(def);
    bool exists = false;
    if (auto content = read_file(path_, exists)) {
        std::vector<line> lines = split_lines(*content);
        location at = find(lines, section, key);
        if (at.key != std::string::npos) {
            std::string_view v = entry_of(lines[at.key].text)->value;
            // a value in a matching pair of quotes is read without them
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            value.assign(v);
        }
    }
    if (value.size() > max_value) value.resize(max_value);
    value = replace_all(std::move(value), "\\r", "\r");
    return replace_all(std::move(value), "\\n", "\n");
}

bool vrk_profile::put_string(std::string_view section, std::string_view key,
                             std::string_view value) {
    // A name that would break the line structure could never be read back.
    if (!valid_name(section, "]\r\n") || !valid_name(key, "=\r\n") || trim(key).front() == ';')
        return false;
    std::string escaped = replace_all(std::string(value), "\r", "\\r");
    escaped = replace_all(std::move(escaped), "\n", "\\n");

    bool exists = false;
    std::optional<std::string> content = read_file(path_, exists);
    if (!content && exists) return false; // never replace a file we could not read
    std::vector<line> lines = split_lines(content.value_or(std::string()));
    const std::string nl = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";

    location at = find(lines, section, key);
    if (at.key != std::string::npos) {
        line& l = lines[at.key];
        std::string_view spelled = entry_of(l.text)->key;
        l.text = std::string(spelled) + "=" + escaped;
    } else {
        if (!lines.empty() && lines.back().end.empty()) lines.back().end = nl;
        line added{std::string(key) + "=" + escaped, nl};
        if (at.header != std::string::npos) {
            if (lines[at.last].end.empty()) lines[at.last].end = nl;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at.last + 1),
                         std::move(added));
        } else {
            lines.push_back(line{"[" + std::string(section) + "]", nl});
            lines.push_back(std::move(added));
        }
    }

    std::string out;
    for (const line& l : lines)
        out += l.text + l.end;

    // Write beside the file and rename over it, so that a failed write never leaves half a
    // file; a symbolic link stays a link to the file it names.
    std::error_code ec;
    fs::path target = path_;
    if (fs::symlink_status(path_, ec).type() == fs::file_type::symlink) {
        target = fs::weakly_canonical(path_, ec);
        if (ec) return false;
    }
    if (make_directory_ && !fs::exists(target.parent_path(), ec)) {
        // The per-user directory, private as the base directory rules ask.
        if (!fs::create_directories(target.parent_path(), ec)) return false;
        fs::permissions(target.parent_path(), fs::perms::owner_all, ec);
    }
    fs::path temp = target;
    temp += ".new";
    {
        std::ofstream os(temp, std::ios::binary | std::ios::trunc);
        if (!os) return false;
        os << out;
        os.flush();
        if (!os) {
            os.close();
            fs::remove(temp, ec);
            return false;
        }
    }
    if (exists) fs::permissions(temp, fs::status(target, ec).permissions(), ec);
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}
