#include "tools/bridge_request.hpp"

#include "drv/lbserver_protocol.hpp"
#include "msg/text.hpp"

#include <array>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i]))
            ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bridge_request refused(std::string why) {
    bridge_request r;
    r.error = std::move(why);
    return r;
}

} // namespace

bridge_request parse_bridge_request(std::string_view payload) {
    if (payload.size() > max_request)
        return refused("longer than " + std::to_string(max_request) + " bytes");
    const std::vector<std::string_view> words = words_of(payload);
    if (words.empty()) return refused("empty");
    // No command's name reads as a hex byte, so the two forms never meet.
    if (const con::command_info* info = con::find_command(words[0])) {
        bridge_request r;
        r.what = bridge_request::kind::command;
        r.cmd = info->id;
        std::size_t i = 1;
        if (auto error = con::parse_arguments(*info, words, i, r.values)) return refused(*error);
        if (i != words.size())
            return refused(std::string(info->cli_name) + ": unexpected '" +
                           msg::printable(words[i]) + "'");
        if (auto bad = con::check(r.cmd, r.values))
            return refused(std::string(info->cli_name) + ": " + bad->message);
        return r;
    }
    std::array<std::uint8_t, 128> bytes{};
    std::string why;
    const auto n = lbserver::parse_hex(payload, bytes, why);
    if (!n) return refused("'" + msg::printable(words[0]) + "' is no command and " + why);
    const std::span<const std::uint8_t> wire(bytes.data(), *n);
    if (auto bad = lbserver::check_message(wire)) return refused(*bad);
    bridge_request r;
    r.what = bridge_request::kind::message;
    r.wire.assign(wire.begin(), wire.end());
    return r;
}

} // namespace ferrovane::tools
