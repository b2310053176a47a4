// ferrovane-mon: the LocoNet monitor on the command line.
#include "ferrovane/version.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ferrovane::tools;

void print_help(std::ostream& out) {
    out << "Usage: ferrovane-mon COMMAND [ARGUMENTS...]\n"
           "       ferrovane-mon --help | --version\n"
           "The LocoNet bus monitor on the command line.\n\nCommands:\n";
    std::size_t width = 0;
    for (const subcommand* c : subcommands())
        width = std::max(width, c->name.size() + 1 + c->arguments.size());
    for (const subcommand* c : subcommands()) {
        const std::size_t used = c->name.size() + 1 + c->arguments.size();
        out << "  " << c->name << ' ' << c->arguments << std::string(width - used + 3, ' ')
            << c->summary << '\n';
    }
    out << "\n'ferrovane-mon COMMAND --help' shows the options of a command.\n";
}

int run(std::span<const std::string_view> args) {
    if (args.empty()) {
        print_help(std::cerr);
        return 2;
    }
    const std::string_view first = args.front();
    if (first == "--help" || first == "-h") {
        print_help(std::cout);
        return 0;
    }
    if (first == "--version") {
        std::cout << "ferrovane-mon " << ferrovane::project_version << '\n';
        return 0;
    }
    for (const subcommand* c : subcommands())
        if (c->name == first) return c->run(args.subspan(1));
    std::cerr << "ferrovane-mon: unknown command '" << first
              << "'; 'ferrovane-mon --help' lists the commands\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        const int status = run(args);
        // A subcommand that wrote everything it meant to still fails if the output was lost.
        if (!std::cout.flush() && status == 0) {
            std::cerr << "ferrovane-mon: cannot write the output\n";
            return 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::cerr << "ferrovane-mon: " << e.what() << '\n';
        return 1;
    }
}
