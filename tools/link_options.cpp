#include "tools/link_options.hpp"

#include <algorithm>
#include <charconv>

namespace ferrovane::tools {
namespace {

constexpr std::uint32_t max_baud = 4'000'000;

cli::outcome adapter(vrk_link_settings& s, std::string_view v) {
    std::string error;
    if (!parse_adapter_kind(v, s.adapter, error)) return error;
    return cli::ok();
}

cli::outcome baud(vrk_link_settings& s, std::string_view v) {
    std::string error;
    if (!parse_baud(v, s.baud, error)) return error;
    return cli::ok();
}

cli::outcome no_flow_control(vrk_link_settings& s, std::string_view) {
    s.flow_control = false;
    return cli::ok();
}

cli::outcome no_reconnect(vrk_link_settings& s, std::string_view) {
    s.reconnect = false;
    return cli::ok();
}

constexpr cli::option<vrk_link_settings> link_options_list[] = {
    {{"--adapter", "", "KIND",
      "the interface on PORT: auto (the default: a known USB interface by its identity, "
      "otherwise ms100), ms100 (plain level adapter, byte echo, 16457 baud), locobuffer "
      "(LocoBuffer, LocoBuffer-USB/NG and interfaces that echo whole messages) or pr3 "
      "(PR3/PR4: locobuffer, in interface mode)",
      "auto ms100 locobuffer pr3", "a KIND"},
     adapter},
    {{"--baud", "", "N",
      "the host rate of a buffered interface: 19200, 57600 (the default) or 115200",
      "19200 57600 115200", "a rate N"},
     baud},
    {{"--no-flow-control", "", "", "send without RTS/CTS, for ports that hold CTS low"},
     no_flow_control},
    {{"--no-reconnect", "", "",
      "on lbserver://, end when the connection drops instead of connecting again (after "
      "0.5 s, then twice as long after each failed try, at most 10 s; a line on standard "
      "error says when it drops and when it is back)"},
     no_reconnect},
};

} // namespace

const cli::group<vrk_link_settings> link_group{"link", link_options_list};

bool parse_adapter_kind(std::string_view text, std::string& kind, std::string& error) {
    if (!vrk_adapter_kind_known(text)) {
        error = "unknown adapter kind '" + std::string(text.substr(0, 40)) +
                "' (auto, ms100, locobuffer or pr3)";
        return false;
    }
    kind = std::string(text);
    return true;
}

bool parse_baud(std::string_view text, std::uint32_t& baud, std::string& error) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < 300 || v > max_baud) {
        error = "--baud '" + std::string(text.substr(0, 40)) + "' is not a rate (300.." +
                std::to_string(max_baud) + ")";
        return false;
    }
    baud = v;
    return true;
}

bool parse_link_option(std::span<const std::string_view> args, std::size_t& i, vrk_link_settings& s,
                       std::string& error) {
    error.clear();
    const std::string_view a = args[i];
    const std::string_view name = a.substr(0, a.starts_with("--") ? a.find('=') : a.npos);
    const auto* o = std::find_if(std::begin(link_options_list), std::end(link_options_list),
                                 [&](const auto& r) { return r.doc.name == name; });
    if (o == std::end(link_options_list)) return false;
    // The option, and the value after it when it takes one that is not after '='.
    const std::size_t n = !o->doc.value.empty() && name.size() == a.size() ? 2 : 1;
    const auto mine = args.subspan(i, std::min(n, args.size() - i));
    const cli::listed row{&o->doc, link_group.name};
    const auto end = cli::scan(
        mine, {&row, 1}, [&](std::size_t, std::string_view v) { return o->apply(s, v); },
        [](std::string_view) { return cli::ok(); });
    if (end.error) {
        error = *end.error;
        return false;
    }
    i += mine.size() - 1;
    return true;
}

sim::adapter_kind sim_adapter_of(std::string_view kind) {
    if (kind == "locobuffer") return sim::adapter_kind::locobuffer;
    if (kind == "pr3") return sim::adapter_kind::pr3;
    return sim::adapter_kind::plain;
}

void apply_link_settings(const vrk_link_settings& s, sim::options& o) {
    o.adapter = sim_adapter_of(s.adapter);
    if (s.baud != 0) o.host_baud = s.baud;
}

} // namespace ferrovane::tools
