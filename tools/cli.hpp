// Command-line options declared once, as data: each row gives an option's name, its value,
// its help and what completion offers for the value, and the function that applies it. The
// same rows parse the arguments, print --help, and (through ferrovane-cli-doc at build time)
// write the man pages' option lists and the bash completion's tables.
//
//   constexpr cli::option<live_options> live_own[] = {
//       {{"--record", "", "FILE", "also write every message to FILE", "@file"},
//        [](live_options& o, std::string_view v) { o.record = v; return cli::ok(); }},
//   };
//   const cli::table<live_options> table = cli::table<live_options>()
//       .add(view_group, &live_options::view).add({"live", live_own}).add_help();
//
// Every program takes --name VALUE and --name=VALUE alike, options before, between and after
// its operands, "--" before operands that begin with '-', bundled one-letter flags (-vv, -tx),
// and an argument that begins with "-" and a digit as an operand (a negative number).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::tools::cli {

// What an option is, apart from what it does.
struct option_doc {
    std::string_view name;  // "--record"
    std::string_view alias; // "-m", or empty
    std::string_view value; // "FILE"; empty for a flag
    // Plain text, one paragraph; "\n" starts a new one.
    std::string_view help;
    // What completion offers for the value: words separated by blanks, "@file" for a file
    // name, empty for nothing.
    std::string_view values = {};
    // What the error of a missing value says it needs: "a KIND"; the value's name otherwise.
    std::string_view needs = {};
};

// An error text, or nothing when the value was taken.
using outcome = std::optional<std::string>;
inline outcome ok() {
    return std::nullopt;
}

template <class T>
struct option {
    option_doc doc;
    // Takes the value (empty for a flag) into the settings; an error when it is bad.
    outcome (*apply)(T& into, std::string_view value);
};

// Options that go together and are documented together (the man page has a section or a
// list for each group).
template <class T>
struct group {
    std::string_view name; // "view", "link", "live"
    std::span<const option<T>> options;
};

// An option as listed in --help and the documents: its row and the group it came from.
struct listed {
    const option_doc* doc;
    std::string_view group;
};

// The options in --help's layout, each name at column 2 and its text wrapped at column 13.
std::string format_help(std::span<const listed> options);

// Appends text that starts at `column` of the current line, wrapped to --help's width with
// its further lines indented to `column`, and ends the line.
void wrap(std::string& out, std::string_view text, std::size_t column);

// What scanning the arguments ended with.
struct scan_end {
    bool help = false; // --help was met; nothing after it was looked at
    std::optional<std::string> error;
};

// The parse loop of every table: take(k, value) for the option listed[k], operand(arg) for
// each operand, in the order given; the first error ends it.
scan_end scan(std::span<const std::string_view> args, std::span<const listed> options,
              const std::function<outcome(std::size_t, std::string_view)>& take,
              const std::function<outcome(std::string_view)>& operand);

// The --help row that every table ends with.
extern const option_doc help_doc;

// A program's or subcommand's options, in the order --help lists them.
template <class Opts>
class table {
public:
    // A group whose options set a part of the settings.
    template <class T>
    table&& add(const group<T>& g, T Opts::*part) && {
        for (const option<T>& o : g.options)
            rows_.push_back({{&o.doc, g.name}, [&o, part](Opts& s, std::string_view v) {
                                 return o.apply(s.*part, v);
                             }});
        return std::move(*this);
    }
    // A group whose options set the settings themselves.
    table&& add(const group<Opts>& g) && {
        for (const option<Opts>& o : g.options)
            rows_.push_back(
                {{&o.doc, g.name}, [&o](Opts& s, std::string_view v) { return o.apply(s, v); }});
        return std::move(*this);
    }
    table&& add_help() && {
        rows_.push_back({{&help_doc, "help"}, nullptr});
        return std::move(*this);
    }

    std::vector<listed> list() const {
        std::vector<listed> out;
        for (const row& r : rows_)
            out.push_back(r.what);
        return out;
    }

    // Parses args into s, handing each operand to `operand`.
    scan_end parse(std::span<const std::string_view> args, Opts& s,
                   const std::function<outcome(std::string_view)>& operand) const {
        const std::vector<listed> l = list();
        return scan(
            args, l, [&](std::size_t k, std::string_view v) { return rows_[k].apply(s, v); },
            operand);
    }

private:
    struct row {
        listed what;
        std::function<outcome(Opts&, std::string_view)> apply;
    };
    std::vector<row> rows_;
};

// For the groups' flags: sets a bool member.
template <class T, bool T::*member, bool to = true>
outcome set_flag(T& s, std::string_view) {
    s.*member = to;
    return ok();
}

} // namespace ferrovane::tools::cli
