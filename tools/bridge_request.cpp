#include "tools/bridge_request.hpp"

#include "drv/lbserver_protocol.hpp"
#include "msg/text.hpp"

#include <array>
#include <nlohmann/json.hpp>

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

std::optional<iott_message> parse_iott_message(std::string_view payload) {
    if (payload.size() > max_request) return std::nullopt;
    const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto from = doc.find("From");
    const auto data = doc.find("Data");
    if (from == doc.end() || !from->is_string() || data == doc.end() || !data->is_array() ||
        data->size() < 2 || data->size() > 128)
        return std::nullopt;
    iott_message m;
    m.from = from->get<std::string>();
    for (const nlohmann::json& b : *data) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 0xFF) return std::nullopt;
        m.wire.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    if (lbserver::check_message(m.wire)) return std::nullopt;
    if (const auto id = doc.find("ReqID"); id != doc.end() && id->is_number_integer())
        m.req_id = id->get<std::int64_t>();
    return m;
}

std::string iott_json(std::string_view from, std::span<const std::uint8_t> wire,
                      std::optional<std::int64_t> req_id) {
    // The node's name is UTF-8 text of the user's choosing, not a bus text: escaped as JSON so
    // that our own broadcasts read back as ours.
    std::string out =
        "{\"From\":" + nlohmann::json(std::string(from))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (req_id) out += ",\"ReqID\":" + std::to_string(*req_id);
    out += ",\"Valid\":1,\"Data\":[";
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(wire[i]);
    }
    return out + "]}";
}

} // namespace ferrovane::tools
