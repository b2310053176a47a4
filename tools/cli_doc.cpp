// ferrovane-cli-doc: writes what the option tables say into the documents at build time, so
// that the man pages and the bash completion list the options the programs take.
//
//   ferrovane-cli-doc man IN.scd OUT.scd
//       each line "@options GROUP@" (after any tabs) becomes the scdoc list of that group's
//       options, indented as the line is
//   ferrovane-cli-doc completion IN.bash OUT.bash
//       the line "@tables@" becomes the tables the completion functions read
#include "drv/console_commands.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/sim_options.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ferrovane::tools;

std::vector<cli::listed> all_options() {
    std::vector<cli::listed> all;
    for (const subcommand* c : subcommands())
        for (const cli::listed& l : c->options())
            all.push_back(l);
    for (const cli::listed& l : sim_table().list())
        all.push_back(l);
    return all;
}

// Text that scdoc shows as written.
std::string scdoc_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '*' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A help text as a man page's sentence: a capital first and a full stop last.
std::string sentence(std::string_view help) {
    std::string s(help);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    if (!s.empty() && s.back() != '.') s += '.';
    return s;
}

std::string man_options(std::string_view group, const std::string& indent) {
    std::string out;
    bool first = true;
    for (const cli::listed& l : all_options()) {
        if (l.group != group) continue;
        // A group shared by several commands is listed once.
        if (out.find("*" + scdoc_text(l.doc->name) + "*") != std::string::npos) continue;
        if (!first) out += '\n';
        first = false;
        out += indent;
        if (!l.doc->alias.empty()) out += "*" + scdoc_text(l.doc->alias) + "*, ";
        out += "*" + scdoc_text(l.doc->name) + "*";
        if (!l.doc->value.empty()) out += " _" + scdoc_text(l.doc->value) + "_";
        out += '\n';
        std::string_view help = l.doc->help;
        for (bool first_paragraph = true; !help.empty(); first_paragraph = false) {
            const std::size_t end = std::min(help.find('\n'), help.size());
            if (!first_paragraph) out += '\n';
            out += indent + '\t' + scdoc_text(sentence(help.substr(0, end))) + '\n';
            help.remove_prefix(std::min(end + 1, help.size()));
        }
    }
    if (out.empty()) throw std::runtime_error("no option group '" + std::string(group) + "'");
    return out;
}

std::string quoted_words(std::string_view words) {
    return "\"" + std::string(words) + "\"";
}

void spec_table(std::ostream& out) {
    out << "# _ferrovane_mon_spec COMMAND sets `options` (what it takes), `valued` (those that\n"
           "# take a value, each between blanks) and `operand` (port, file, commands or none).\n"
           "_ferrovane_mon_spec() {\n    case $1 in\n";
    for (const subcommand* c : subcommands()) {
        std::string options;
        std::string valued = " ";
        for (const cli::listed& l : c->options()) {
            for (const std::string_view n : {l.doc->name, l.doc->alias}) {
                if (n.empty()) continue;
                options += (options.empty() ? "" : " ") + std::string(n);
                if (!l.doc->value.empty()) valued += std::string(n) + " ";
            }
        }
        static constexpr const char* operand_words[] = {"none", "port", "file", "commands"};
        out << "    " << c->name << ") options=" << quoted_words(options)
            << " valued=" << quoted_words(valued)
            << " operand=" << operand_words[static_cast<int>(c->takes)] << " ;;\n";
    }
    out << "    *) return 1 ;;\n    esac\n}\n\n";
}

void values_table(std::ostream& out) {
    out << "# _ferrovane_mon_values COMMAND OPTION sets `values` to what completes the option's\n"
           "# value: words, or @file for a file name; fails for an option that takes none.\n"
           "_ferrovane_mon_values() {\n    case \"$1 $2\" in\n";
    for (const subcommand* c : subcommands()) {
        for (const cli::listed& l : c->options()) {
            if (l.doc->value.empty()) continue;
            out << "    \"" << c->name << ' ' << l.doc->name << "\"";
            if (!l.doc->alias.empty()) out << " | \"" << c->name << ' ' << l.doc->alias << "\"";
            out << ") values=" << quoted_words(l.doc->values) << " ;;\n";
        }
    }
    out << "    *) return 1 ;;\n    esac\n}\n\n";
}

void send_table(std::ostream& out) {
    namespace con = ferrovane::console;
    out << "# send's commands, and _ferrovane_mon_send_args COMMAND setting `args` to its\n"
           "# arguments: a name in capitals for a number, a|b for a choice of words.\n";
    out << "_ferrovane_mon_send_commands=\"";
    for (const con::command_info& c : con::commands())
        out << (&c == &con::commands().front() ? "" : " ") << c.cli_name;
    out << " raw\"\n_ferrovane_mon_send_args() {\n    case $1 in\n";
    for (const con::command_info& c : con::commands())
        out << "    " << c.cli_name << ") args=" << quoted_words(con::usage(c)) << " ;;\n";
    out << "    raw) args=\"HEX\" ;;\n";
    out << "    *) args=\"\" ;;\n    esac\n}\n";
}

std::string completion_tables() {
    std::ostringstream out;
    out << "# Written by ferrovane-cli-doc from the option tables.\n";
    out << "_ferrovane_mon_commands=\"";
    for (const subcommand* c : subcommands())
        out << (c == subcommands().front() ? "" : " ") << c->name;
    out << "\"\n\n";
    spec_table(out);
    values_table(out);
    send_table(out);
    return out.str();
}

int fill(const char* in_path, const char* out_path, bool man) {
    std::ifstream in(in_path);
    if (!in) {
        std::cerr << "ferrovane-cli-doc: cannot read " << in_path << '\n';
        return 1;
    }
    std::string text;
    for (std::string line; std::getline(in, line);) {
        const std::size_t tabs = line.find_first_not_of('\t');
        const std::string_view rest =
            tabs == std::string::npos ? std::string_view{} : std::string_view(line).substr(tabs);
        if (man && rest.starts_with("@options ") && rest.ends_with("@")) {
            text += man_options(rest.substr(9, rest.size() - 10), line.substr(0, tabs));
        } else if (!man && line == "@tables@") {
            text += completion_tables();
        } else {
            text += line + '\n';
        }
    }
    std::ofstream out(out_path);
    if (!(out << text) || !out.flush()) {
        std::cerr << "ferrovane-cli-doc: cannot write " << out_path << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view what = argc == 4 ? argv[1] : "";
    if (what != "man" && what != "completion") {
        std::cerr << "usage: ferrovane-cli-doc man|completion IN OUT\n";
        return 2;
    }
    try {
        return fill(argv[2], argv[3], what == "man");
    } catch (const std::exception& e) {
        std::cerr << "ferrovane-cli-doc: " << argv[2] << ": " << e.what() << '\n';
        return 1;
    }
}
