#include "tools/cli.hpp"

#include "msg/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace ferrovane::tools::cli {

const option_doc help_doc{"--help", "-h", "", "show this text"};

namespace {

constexpr std::size_t text_column = 13;
constexpr std::size_t line_width = 90;

} // namespace

// Fills lines up to line_width from `column` on; a line never starts with a word that begins
// with '-', so that only the options themselves begin a line with one.
void wrap(std::string& out, std::string_view text, std::size_t column) {
    const std::string indent(column, ' ');
    for (bool first = true; first || !text.empty(); first = false) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view paragraph = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::vector<std::string_view> words;
        while (!paragraph.empty()) {
            const std::size_t start = paragraph.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            paragraph.remove_prefix(start);
            const std::size_t stop = std::min(paragraph.find(' '), paragraph.size());
            words.push_back(paragraph.substr(0, stop));
            paragraph.remove_prefix(stop);
        }
        if (!first) out += indent;
        std::vector<std::string_view> line;
        std::size_t used = column;
        auto flush = [&] {
            for (std::size_t k = 0; k < line.size(); ++k)
                out.append(k == 0 ? "" : " ").append(line[k]);
            out += '\n';
            line.clear();
            used = column;
        };
        for (const std::string_view w : words) {
            if (!line.empty() && used + 1 + w.size() > line_width) {
                std::optional<std::string_view> carried;
                if (w.starts_with('-') && line.size() > 1) {
                    carried = line.back();
                    line.pop_back();
                }
                flush();
                out += indent;
                if (carried) {
                    line.push_back(*carried);
                    used += carried->size();
                }
            }
            used += (line.empty() ? 0 : 1) + w.size();
            line.push_back(w);
        }
        flush();
    }
}

namespace {

std::string label(const option_doc& d) {
    std::string l;
    if (!d.alias.empty()) l.append(d.alias).append(", ");
    l.append(d.name);
    if (!d.value.empty()) l.append(" ").append(d.value);
    return l;
}

bool is_option(std::string_view arg) {
    // "-" alone names standard input; "-5" is a number.
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

} // namespace

std::string format_help(std::span<const listed> options) {
    std::string out;
    for (const listed& o : options) {
        const std::string l = label(*o.doc);
        out += "  " + l;
        if (l.size() + 2 < text_column - 1)
            out.append(text_column - 2 - l.size(), ' ');
        else
            out += '\n' + std::string(text_column, ' ');
        wrap(out, o.doc->help, text_column);
    }
    return out;
}

namespace {

// One pass over the arguments against one table.
class scanner {
public:
    scanner(std::span<const std::string_view> args, std::span<const listed> options,
            const std::function<outcome(std::size_t, std::string_view)>& take)
        : args_(args), options_(options), take_(take) {}

    // The option at args[i] (and its value, advancing i past it).
    scan_end option_at(std::size_t& i) const {
        const std::string_view arg = args_[i];
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        const auto k = find(name);
        if (!k) return bundle(arg);
        const option_doc& d = *options_[*k].doc;
        if (&d == &help_doc) return {true, std::nullopt};
        std::string_view value;
        if (d.value.empty()) {
            if (inline_value) return {false, "'" + std::string(d.name) + "' takes no value"};
        } else if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args_.size()) {
            value = args_[++i];
        } else {
            return {false, std::string(d.name) + " needs " +
                               std::string(d.needs.empty() ? d.value : d.needs)};
        }
        return {false, take_(*k, value)};
    }

private:
    std::optional<std::size_t> find(std::string_view name) const {
        for (std::size_t k = 0; k < options_.size(); ++k)
            if (options_[k].doc->name == name || options_[k].doc->alias == name) return k;
        return std::nullopt;
    }

    // Bundled one-letter flags (-vv, -tx), or else an unknown option.
    scan_end bundle(std::string_view arg) const {
        const scan_end unknown{false, "unknown option '" + msg::printable(arg) + "'"};
        if (arg.starts_with("--") || arg.size() < 3) return unknown;
        std::vector<std::size_t> flags;
        for (const char c : arg.substr(1)) {
            const auto f = find(std::string{'-', c});
            if (!f || !options_[*f].doc->value.empty() || options_[*f].doc == &help_doc)
                return unknown;
            flags.push_back(*f);
        }
        for (const std::size_t f : flags)
            if (auto error = take_(f, {})) return {false, std::move(error)};
        return {};
    }

    std::span<const std::string_view> args_;
    std::span<const listed> options_;
    const std::function<outcome(std::size_t, std::string_view)>& take_;
};

} // namespace

scan_end scan(std::span<const std::string_view> args, std::span<const listed> options,
              const std::function<outcome(std::size_t, std::string_view)>& take,
              const std::function<outcome(std::string_view)>& operand) {
    const scanner options_of(args, options, take);
    bool operands_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (operands_only || !is_option(args[i])) {
            if (auto error = operand(args[i])) return {false, std::move(error)};
        } else if (args[i] == "--") {
            operands_only = true;
        } else if (scan_end end = options_of.option_at(i); end.help || end.error) {
            return end;
        }
    }
    return {};
}

} // namespace ferrovane::tools::cli
