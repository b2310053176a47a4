// The list of ferrovane-mon's subcommands and what they share.
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"

#include <iostream>

namespace ferrovane::tools {

std::span<const subcommand* const> subcommands() {
    static constexpr const subcommand* list[] = {
        &decode_command,  &send_command,   &live_command,   &serve_command,
        &state_command,   &ports_command,  &bridge_command, &cv_dump_command,
        &cv_load_command, &cv_bit_command, &sv_command,     &lncv_command,
    };
    return list;
}

int usage_error(std::string_view subcommand, std::string_view what) {
    std::cerr << "ferrovane-mon " << subcommand << ": " << what << "; 'ferrovane-mon " << subcommand
              << " --help' shows the usage\n";
    return 2;
}

cli::outcome take_port(std::string_view arg, std::optional<std::string>& port) {
    if (arg.size() > 1 && arg[0] == '-') return "unknown option '" + printable(arg) + "'";
    if (port) return std::string("more than one PORT given");
    port = std::string(arg);
    return cli::ok();
}

std::optional<int> parse_end(std::string_view subcommand, const cli::scan_end& end,
                             std::span<const cli::listed> options, help_text help) {
    if (end.help) {
        std::cout << help.head << cli::format_help(options) << help.tail;
        return 0;
    }
    if (end.error) return usage_error(subcommand, *end.error);
    return std::nullopt;
}

} // namespace ferrovane::tools
