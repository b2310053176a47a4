#include "tools/link_options.hpp"

#include <charconv>

namespace ferrovane::tools {

const std::string_view link_options_help =
    R"(  --adapter KIND
             the interface on PORT: auto (the default: a known USB interface by its
             identity, otherwise ms100), ms100 (plain level adapter, byte echo, 16457
             baud), locobuffer (LocoBuffer, LocoBuffer-USB/NG and interfaces that echo
             whole messages) or pr3 (PR3/PR4: locobuffer, in interface mode)
  --baud N   the host rate of a buffered interface: 19200, 57600 (the default) or 115200
  --no-flow-control
             send without RTS/CTS, for ports that hold CTS low
)";

namespace {

constexpr std::uint32_t max_baud = 4'000'000;

} // namespace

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
    std::string_view a = args[i];
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    if (const auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
        name = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
    }
    if (name == "--no-flow-control" && !inline_value) {
        s.flow_control = false;
        return true;
    }
    if (name != "--adapter" && name != "--baud") return false;
    std::string_view value;
    if (inline_value) {
        value = *inline_value;
    } else if (i + 1 < args.size()) {
        value = args[++i];
    } else {
        error = std::string(name) + (name == "--adapter" ? " needs a KIND" : " needs a rate N");
        return false;
    }
    return name == "--adapter" ? parse_adapter_kind(value, s.adapter, error)
                               : parse_baud(value, s.baud, error);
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
