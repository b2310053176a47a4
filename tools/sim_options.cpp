#include "tools/sim_options.hpp"

#include "sim/lncv_module.hpp"
#include "tools/link_options.hpp"

#include <charconv>
#include <limits>

namespace ferrovane::tools {
namespace {

using cli::ok;
using cli::outcome;

template <typename T>
bool parse_number(std::string_view s, T& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// A number within [lo, hi] (which also keeps out NaN); out is left alone otherwise.
template <typename T>
bool parse_within(std::string_view s, T lo, T hi, T& out) {
    T v{};
    if (!parse_number(s, v) || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// The number options' bounds, said whenever a value is refused. The station's delay stays
// far below what a duration can hold; no bus carries more than a few hundred messages a
// second, saturated being its own word.
constexpr long max_delay_ms = 60'000;
constexpr double max_background_rate = 10'000;

std::string bad(std::string_view option, std::string_view value, std::string_view range = {}) {
    std::string text = "bad " + std::string(option) + " '" + std::string(value) + "'";
    if (!range.empty()) text.append(" ").append(range);
    return text;
}

// A flag that sets one of the bus's options.
template <bool sim::options::*member, bool to>
outcome bus_flag(sim_settings& s, std::string_view) {
    s.bus.*member = to;
    return ok();
}

outcome adapter(sim_settings& s, std::string_view v) {
    std::string kind;
    std::string error;
    if (!parse_adapter_kind(v, kind, error)) return error;
    s.bus.adapter = sim_adapter_of(kind);
    return ok();
}

outcome delay(sim_settings& s, std::string_view v) {
    long ms = 0;
    if (!parse_within(v, 0L, max_delay_ms, ms))
        return bad("--delay", v, "(0 to " + std::to_string(max_delay_ms) + " ms)");
    s.bus.processing_delay = std::chrono::milliseconds{ms};
    return ok();
}

outcome programmer(sim_settings& s, std::string_view v) {
    if (v == "fast")
        s.bus.programmer = sim::prog_timing::fast();
    else if (v == "realistic")
        s.bus.programmer = sim::prog_timing::realistic();
    else if (v == "slow")
        s.bus.programmer = sim::prog_timing::slow();
    else
        return bad("--programmer", v);
    return ok();
}

outcome prog_track(sim_settings& s, std::string_view v) {
    if (v == "decoder")
        s.track = sim::prog_track::decoder;
    else if (v == "empty")
        s.track = sim::prog_track::empty;
    else if (v == "deaf")
        s.track = sim::prog_track::deaf;
    else
        return bad("--prog-track", v);
    return ok();
}

outcome seed(sim_settings& s, std::string_view v) {
    if (!parse_number(v, s.bus.seed))
        return bad("--seed", v,
                   "(0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")");
    return ok();
}

outcome background(sim_settings& s, std::string_view v) {
    if (v == "saturated")
        s.bus.background_rate = sim::saturated;
    else if (!parse_within(v, 0.0, max_background_rate, s.bus.background_rate))
        return bad("--background", v, "(0 to 10000 messages a second, or saturated)");
    return ok();
}

outcome loco_slots(sim_settings& s, std::string_view v) {
    if (!parse_within(v, 1, 119, s.bus.loco_slots)) return bad("--loco-slots", v, "(1 to 119)");
    return ok();
}

// ADDRESS[,CV=VALUE]...: a loco's decoder on the main, with the CVs that differ from the
// factory values.
outcome main_decoder(sim_settings& s, std::string_view v) {
    const auto refused = [&] {
        return bad("--main-decoder", v,
                   "(ADDRESS 1 to 9983, then ,CV=VALUE with CV 1 to 1024 "
                   "and VALUE 0 to 255)");
    };
    sim::main_decoder d;
    const std::size_t comma = std::min(v.find(','), v.size());
    if (!parse_within(v.substr(0, comma), 1, 9983, d.address)) return refused();
    for (std::size_t at = comma; at < v.size();) {
        const std::size_t next = std::min(v.find(',', at + 1), v.size());
        const std::string_view pair = v.substr(at + 1, next - at - 1);
        const std::size_t eq = pair.find('=');
        int cv = 0, value = 0;
        if (eq == std::string_view::npos || !parse_within(pair.substr(0, eq), 1, 1024, cv) ||
            !parse_within(pair.substr(eq + 1), 0, 255, value))
            return refused();
        d.cvs.emplace_back(cv, static_cast<std::uint8_t>(value));
        at = next;
    }
    for (const sim::main_decoder& placed : s.bus.main_decoders)
        if (placed.address == d.address)
            return bad("--main-decoder", v, "(a decoder of that address is already placed)");
    s.bus.main_decoders.push_back(std::move(d));
    return ok();
}

outcome fault(sim_settings& s, std::string_view v) {
    std::string error;
    auto rule = sim::parse_fault(v, error);
    if (!rule) return error;
    s.faults.push_back(*rule);
    return ok();
}

outcome lncv_module(sim_settings& s, std::string_view v) {
    std::string error;
    auto setup = sim::parse_lncv_module(v, error);
    if (!setup) return error;
    s.bus.lncv_modules.push_back(std::move(*setup));
    return ok();
}

outcome speed(sim_settings& s, std::string_view v) {
    if (!parse_within(v, s.replay.min_speed, s.replay.max_speed, s.replay.speed))
        return bad("--speed", v, "(0.01 to 1000)");
    s.replay_tuned = true;
    return ok();
}

// ADDRESS[,manufacturer=N][,developer=N][,product=N][,serial=N][,svs=N]; the serial number
// is the address unless given, so that devices added without one still tell apart.
outcome sv2_device(sim_settings& s, std::string_view v) {
    const auto comma = v.find(',');
    sim::sv2_device_spec d;
    if (!parse_within<std::uint16_t>(v.substr(0, comma), 0, 0xFFFF, d.address))
        return bad("--sv2-device", v, "(an address from 0 to 65535 first)");
    d.serial = d.address;
    std::string_view rest = comma == std::string_view::npos ? "" : v.substr(comma + 1);
    while (!rest.empty()) {
        const auto end = rest.find(',');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
        const auto eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
        bool good = false;
        if (key == "manufacturer")
            good = parse_within<std::uint8_t>(value, 0, 255, d.manufacturer);
        else if (key == "developer")
            good = parse_within<std::uint8_t>(value, 0, 255, d.developer);
        else if (key == "product")
            good = parse_within<std::uint16_t>(value, 0, 0xFFFF, d.product);
        else if (key == "serial")
            good = parse_within<std::uint16_t>(value, 0, 0xFFFF, d.serial);
        else if (key == "svs")
            good = parse_within(value, 6, 0xFFFF, d.svs);
        else if (key == "four")
            good = (value == "0" || value == "1") && ((d.four = value == "1"), true);
        else
            return bad("--sv2-device", v,
                       "(manufacturer=, developer=, product=, serial=, svs= or four= after the "
                       "address)");
        if (!good)
            return bad("--sv2-device", v,
                       "(manufacturer and developer 0 to 255, product and serial 0 to 65535, "
                       "svs 6 to 65535, four 0 or 1)");
    }
    s.bus.sv2_devices.push_back(d);
    return ok();
}

constexpr cli::option<sim_settings> sim_options_list[] = {
    {{"--link", "-l", "PATH",
      "keep a symbolic link PATH to the port while running, pointed at each new port and "
      "removed at the end, so that a client can be given a fixed name",
      "@file", "a PATH"},
     [](sim_settings& s, std::string_view v) -> outcome {
         s.link_path = v;
         return ok();
     }},
    {{"--adapter", "", "KIND",
      "the client's interface: ms100 (the default: every byte echoed as it crosses the bus), "
      "locobuffer or pr3 (the whole message echoed once it has crossed; pr3 also takes the "
      "mode message D3 10 mm)",
      "ms100 locobuffer pr3", "a KIND"},
     adapter},
    {{"--unpaced", "", "", "bytes and line gaps take no time (default: wire time at 16457 baud)"},
     bus_flag<&sim::options::paced, false>},
    {{"--delay", "", "MS", "the command station's processing delay in milliseconds (default 2)", "",
      "MS"},
     delay},
    {{"--programmer", "", "PRESET",
      "how long programming tasks take: fast, realistic or slow (default fast)",
      "fast realistic slow"},
     programmer},
    {{"--prog-track", "", "WHAT",
      "what is on the programming track: decoder (answers reads and writes), empty (no "
      "decoder) or deaf (a decoder that never acknowledges); default decoder",
      "decoder empty deaf"},
     prog_track},
    {{"--main-decoder", "", "ADDRESS[,CV=VALUE]...",
      "place a loco's decoder on the main (address 1 to 9983; its CVs the factory values but "
      "for those given) and a detector that reports the answers of decoders there, so that "
      "operations-mode reads and writes with feedback are answered; may be given more than "
      "once. Without one, the station takes writes on the main blind and cannot read there",
      "", "a DECODER"},
     main_decoder},
    {{"--seed", "", "N",
      "seed of the faults' and the background traffic's random choices (default 1): the same "
      "seed gives the same run"},
     seed},
    {{"--background", "", "RATE",
      "other nodes' messages per second, or 'saturated' for a bus that is never idle", "saturated"},
     background},
    {{"--no-station", "", "", "no command station: the adapter only echoes"},
     bus_flag<&sim::options::station, false>},
    {{"--loco-slots", "", "N", "loco slots 1 to N, N from 1 to 119 (default 119)"}, loco_slots},
    {{"--switch-reports", "", "", "turnout decoders report each move with OPC_SW_REP"},
     bus_flag<&sim::options::switch_reports, true>},
    {{"--switch-when-off", "", "", "accept OPC_SW_REQ while track power is off"},
     bus_flag<&sim::options::switch_refused_when_off, false>},
    {{"--sv2-device", "", "DEVICE",
      "an SV programming format 2 device on the bus; may be given more than once. DEVICE is "
      "ADDRESS[,manufacturer=N][,developer=N][,product=N][,serial=N][,svs=N][,four=0] (defaults "
      "13, 1, 1, the address, 64): SVs 1 to svs, of which 1, 2, 5 and 6 are read-only and 3-4 "
      "hold the address; four=0 makes it one that does not answer the four-SV reads and "
      "writes; it answers a discover after a few milliseconds of its own",
      "", "a DEVICE"},
     sv2_device},
    {{"--fault", "", "RULE", "inject a fault; may be given more than once; see --list-faults", "",
      "a RULE"},
     fault},
    {{"--lncv-module", "", "MODULE",
      "add an LNCV module; may be given more than once. MODULE is ARTICLE[,address=N][,lncvs=N]"
      "[,ro=N]...[,unkept=N]...[,N=VALUE]...: its article number, its module address (LNCV 0, "
      "default 1), how many LNCVs it has (default 16; it refuses those beyond), the read-only "
      "ones (default 15, holding 100), those whose writes it acknowledges but does not keep, "
      "and starting values",
      "", "a MODULE"},
     lncv_module},
    {{"--list-faults", "", "", "list the faults and how to select them, and exit"},
     cli::set_flag<sim_settings, &sim_settings::list_faults>},
    {{"--replay", "", "FILE",
      "play a recording (ferrovane-mon live --record) onto the bus as other nodes' traffic, "
      "each message with its recorded gap to the one before, from when a client first opens "
      "the port: its own-marked commands too, and refused input as the bytes it was",
      "@file", "a FILE"},
     [](sim_settings& s, std::string_view v) -> outcome {
         s.replay.path = v;
         return ok();
     }},
    {{"--speed", "", "X", "play the recording X times as fast (0.01 to 1000, default 1)"}, speed},
    {{"--loop", "", "", "start the recording again once it has played"},
     [](sim_settings& s, std::string_view) -> outcome {
         s.replay.loop = true;
         s.replay_tuned = true;
         return ok();
     }},
    {{"--verbose", "-v", "", "print every message; twice: every byte as well"},
     [](sim_settings& s, std::string_view) -> outcome {
         ++s.verbose;
         return ok();
     }},
    {{"--version", "-V", "", "show the version and exit"},
     cli::set_flag<sim_settings, &sim_settings::version>},
};

} // namespace

const cli::table<sim_settings>& sim_table() {
    static const auto t = cli::table<sim_settings>().add({"sim", sim_options_list}).add_help();
    return t;
}

} // namespace ferrovane::tools
