#include "tools/send_plan.hpp"

#include "drv/vrk_exception.hpp"
#include "msg/text.hpp"
#include "tools/hex_capture.hpp"
#include "tools/raw_message.hpp"

#include <algorithm>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;

// A message written as hex in `text`, as a step.
std::optional<std::string> read_message(std::string_view text, send_step& step) {
    step.what = send_step::kind::message;
    if (auto bad = read_raw_message(text, step.msg)) return "raw: " + *bad;
    step.label = hex_bytes(step.msg);
    step.tells_verdict = true;
    return std::nullopt;
}

} // namespace

bool is_hex_word(std::string_view w) {
    std::vector<std::uint8_t> bytes;
    return !read_hex_capture(w, bytes) && !bytes.empty();
}

std::optional<std::string> read_send_step(std::span<const std::string_view> words, std::size_t& i,
                                          send_step& step) {
    const std::string name(words[i++]);
    if (name == "raw") {
        std::string hex;
        while (i < words.size() && is_hex_word(words[i]))
            hex.append(hex.empty() ? "" : " ").append(words[i++]);
        if (hex.empty()) return "raw needs a message in hex (\"B0 05 30\")";
        return read_message(hex, step);
    }
    const con::command_info* info = con::find_command(name);
    if (!info) return "unknown command '" + msg::printable(name) + "'";
    step.cmd = info->id;
    if (auto error = con::parse_arguments(*info, words, i, step.values)) return error;
    if (auto bad = con::check(step.cmd, step.values, con::reach::message))
        return name + ": " + bad->message;
    step.label = name;
    return std::nullopt;
}

std::optional<std::string> read_send_line(std::string_view line, std::optional<send_step>& step) {
    step.reset();
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t begin = line.find_first_not_of(" \t\r", at);
        if (begin == std::string_view::npos) break;
        const std::size_t stop = std::min(line.find_first_of(" \t\r", begin), line.size());
        words.push_back(line.substr(begin, stop - begin));
        at = stop;
    }
    if (words.empty()) return std::nullopt;
    send_step p{};
    p.tells_verdict = true;
    if (words[0] == "wait") {
        const auto ms = words.size() == 2 ? con::parse_int(words[1]) : std::nullopt;
        if (!ms || *ms < 0 || *ms > 3'600'000) return "wait needs MS, 0..3600000";
        p.what = send_step::kind::wait;
        p.wait_ms = *ms;
    } else if (is_hex_word(words[0])) {
        if (auto bad = read_message(line, p)) return bad;
    } else {
        std::size_t i = 0;
        if (auto bad = read_send_step(words, i, p)) return bad;
        if (i < words.size())
            return "unexpected '" + msg::printable(words[i]) + "' after the command";
        if (p.what == send_step::kind::command) p.label = std::string(msg::trim(line));
    }
    step = std::move(p);
    return std::nullopt;
}

std::string_view incomplete_verdict(const vrk_exception& e) {
    return std::string_view(e.text()).find(") Fail") != std::string_view::npos ? "not confirmed"
                                                                               : "no reply";
}

} // namespace ferrovane::tools
