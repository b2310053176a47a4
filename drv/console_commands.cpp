#include "drv/console_commands.hpp"

#include "drv/vrk_loconet_ctx.hpp"
#include "msg/module_reply.hpp"
#include "msg/text.hpp"

#include <algorithm>
#include <charconv>

namespace ferrovane::console {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;

constexpr field_info field_table[] = {
    {field::slot, "Slot", &values::slot, 0, 127, 127},
    {field::cv, "CV", &values::cv, 1, 1024, 1024},
    {field::cv_value, "CV value", &values::cv_value, 0, 255, 255},
    // The dialog's field takes a short address; the request's two bytes carry a long one.
    {field::loco_adr, "Loco address", &values::loco_adr, 0, 127, 9983},
    {field::sw_adr, "Switch address", &values::sw_adr, 1, 2048, 2048},
    {field::speed, "Speed", &values::speed, 0, 123, 123},
    // Operations mode: the address the station puts in the DCC packet, long or short.
    {field::ops_loco, "Loco on the main", &values::ops_loco, 1, 9983, 9983},
};

// PCMD: bit 6 write, bit 5 byte (clear: bit operations), bits 4-3 the service-track type
// (00 paged, 01 direct), bit 2 on the main, and there bit 3 the decoder's answer awaited.
constexpr prog_mode_info prog_mode_table[] = {
    {prog_mode::paged, "paged", 0x20, 0x60, false,
     "on the programming track, through the page register (as the console)"},
    {prog_mode::direct, "direct", 0x28, 0x68, false,
     "on the programming track, directly by the CV's number"},
    {prog_mode::direct_bit, "direct-bit", 0x08, 0x48, false,
     "on the programming track, directly, the station reading and writing the byte by bit "
     "operations"},
    {prog_mode::ops, "ops", 0x2C, 0x64, true,
     "on the main to the loco of --loco: writes go out blind, reads wait for a detector's "
     "report"},
    {prog_mode::ops_feedback, "ops-feedback", 0x2C, 0x6C, true,
     "on the main, writes too waiting for the decoder's answer as a detector reports it"},
};
static_assert([] {
    for (std::size_t i = 0; i < std::size(prog_mode_table); ++i)
        if (prog_mode_table[i].id != static_cast<prog_mode>(i)) return false;
    return true;
}());

constexpr field no_fields[1] = {};
constexpr field slot_only[] = {field::slot};
constexpr field cv_fields[] = {field::cv, field::cv_value};
constexpr field loco_fields[] = {field::loco_adr};
constexpr field switch_fields[] = {field::sw_adr};
constexpr field speed_fields[] = {field::slot, field::speed};

constexpr argument no_arguments[1] = {};
constexpr argument slot_argument[] = {{"SLOT", &values::slot}};
constexpr argument cv_argument[] = {{"CV", &values::cv}};
constexpr argument cv_write_arguments[] = {{"CV", &values::cv}, {"VALUE", &values::cv_value}};
constexpr argument loco_argument[] = {{"ADDRESS", &values::loco_adr}};
constexpr argument switch_argument[] = {{"SWITCH", &values::sw_adr}};
constexpr argument switch_set_arguments[] = {
    {"SWITCH", &values::sw_adr},
    {"closed|thrown", &values::sw_dir, {"closed", "thrown"}, {0, 1}},
    {"on|off", &values::sw_on, {"on", "off"}, {1, 0}},
};
constexpr argument speed_arguments[] = {{"SLOT", &values::slot}, {"SPEED", &values::speed}};

constexpr command_info command_table[] = {
    {command::power_off,
     "power-off",
     "Power Off",
     "OPC_GPOFF, completes on its echo",
     false,
     OPC_GPOFF,
     {no_fields, 0},
     {no_arguments, 0}},
    {command::power_on,
     "power-on",
     "Power On",
     "OPC_GPON, completes on its echo",
     false,
     OPC_GPON,
     {no_fields, 0},
     {no_arguments, 0}},
    {command::read_slot, "read-slot", "READ SLOT", "OPC_RQ_SL_DATA", true, OPC_RQ_SL_DATA,
     slot_only, slot_argument},
    {command::cv_read, "cv-read", "CV READ(pg)",
     "read a CV, paged on the programming track but for --mode (ops: on the main)", true,
     OPC_WR_SL_DATA, cv_fields, cv_argument},
    {command::cv_write, "cv-write", "CV WRITE(pg)", "write a CV, as cv-read reaches it", true,
     OPC_WR_SL_DATA, cv_fields, cv_write_arguments},
    {command::loco_adr, "loco-adr", "Req LocoAdr", "OPC_LOCO_ADR", true, OPC_LOCO_ADR, loco_fields,
     loco_argument},
    {command::sw_req, "sw-req", "Req SW", "OPC_SW_REQ, completes on its echo", true, OPC_SW_REQ,
     switch_fields, switch_set_arguments},
    {command::sw_ack, "sw-ack", "Req SW with ACK", "OPC_SW_ACK, answered by an acknowledgement",
     true, OPC_SW_ACK, switch_fields, switch_set_arguments},
    {command::sw_state, "sw-state", "SW State", "OPC_SW_STATE", true, OPC_SW_STATE, switch_fields,
     switch_argument},
    {command::speed, "speed", "Speed", "OPC_LOCO_SPD, completes on its echo", true, OPC_LOCO_SPD,
     speed_fields, speed_arguments},
};

constexpr u8 pcmd_write = 0x40;
// The station took the task and nothing will follow: on the main, no answer is awaited.
constexpr u8 ack_blind = 0x40;
// A detector's report of the decoder's answer on the main.
constexpr u8 pstat_transponded = 0x10;

bool is_programmer_task(const vrk_loconet_msg& cmd) {
    return cmd.opc == OPC_WR_SL_DATA && cmd.slot_kind == SLOT_PROGRAMMER;
}

// A programmer task that reads: bit 6 of its command byte clear.
bool is_programmer_read(const vrk_loconet_msg& cmd) {
    return is_programmer_task(cmd) && (cmd.u.prog.pcmd & pcmd_write) == 0;
}

bool is_blind_ack(const vrk_loconet_msg& reply) {
    return reply.opc == OPC_LONG_ACK && reply.u.long_ack.lopc == (OPC_WR_SL_DATA & 0x7F) &&
           reply.u.long_ack.ack1 == ack_blind;
}

// What a final answer means, the first row that applies.
struct reply_rule {
    verdict what;
    bool (*applies)(const vrk_loconet_msg& cmd, const vrk_loconet_msg& reply);
    std::string_view failure; // how a failing verdict is said after the command's name
    std::string_view name;    // as `send` prints it
};

constexpr reply_rule reply_table[] = {
    {verdict::refused, [](const vrk_loconet_msg&, const vrk_loconet_msg& r) { return r.failed; },
     "refused by the command station", "refused"},
    // B4 6F 40: taken, and no final reply follows; a read then has no value.
    {verdict::no_value,
     [](const vrk_loconet_msg& c, const vrk_loconet_msg& r) {
         return is_programmer_read(c) && is_blind_ack(r);
     },
     "accepted, but the command station sends no value back", "no value"},
    {verdict::accepted_blind,
     [](const vrk_loconet_msg& c, const vrk_loconet_msg& r) {
         return is_programmer_task(c) && is_blind_ack(r);
     },
     "", "accepted blind"},
    {verdict::failed_on_main,
     [](const vrk_loconet_msg& c, const vrk_loconet_msg& r) {
         return is_programmer_task(c) && (c.u.prog.pcmd & pcmd_ops) && failed_on_track(r);
     },
     "failed on the main: no answer from the decoder was detected", "failed on main"},
    {verdict::failed_on_track,
     [](const vrk_loconet_msg&, const vrk_loconet_msg& r) { return failed_on_track(r); },
     "failed on the programming track", "failed on track"},
    // The programmer's final reply carries the value read.
    {verdict::value_read,
     [](const vrk_loconet_msg& c, const vrk_loconet_msg& r) {
         return is_programmer_read(c) && r.opc == OPC_SL_RD_DATA && r.slot_kind == SLOT_PROGRAMMER;
     },
     "", "value read"},
    {verdict::answered, [](const vrk_loconet_msg&, const vrk_loconet_msg&) { return true; }, "",
     "answered"},
};

u8 low8(int v) {
    return static_cast<u8>(static_cast<unsigned>(v) & 0xFF);
}
u16 low16(int v) {
    return static_cast<u16>(static_cast<unsigned>(v) & 0xFFFF);
}

} // namespace

std::span<const prog_mode_info> prog_modes() {
    return prog_mode_table;
}

const prog_mode_info& info(prog_mode m) {
    return prog_mode_table[static_cast<std::size_t>(m)];
}

std::optional<prog_mode> find_prog_mode(std::string_view word) {
    for (const prog_mode_info& m : prog_mode_table)
        if (m.name == word) return m.id;
    return std::nullopt;
}

std::string prog_mode_names(std::string_view last_joint) {
    std::string names;
    const std::size_t n = std::size(prog_mode_table);
    for (std::size_t i = 0; i < n; ++i)
        names.append(i == 0 ? "" : i + 1 == n ? last_joint : ", ").append(prog_mode_table[i].name);
    return names;
}

std::span<const command_info> commands() {
    return command_table;
}

const command_info& info(command c) {
    return command_table[static_cast<std::size_t>(c)];
}

const command_info* find_command(std::string_view cli_name) {
    for (const auto& c : command_table)
        if (c.cli_name == cli_name) return &c;
    return nullptr;
}

const field_info& info(field f) {
    return field_table[static_cast<std::size_t>(f)];
}

using msg::printable;
using msg::trim;

std::string usage(const command_info& c) {
    std::string u;
    for (const argument& a : c.arguments)
        u.append(u.empty() ? "" : " ").append(a.name);
    return u;
}

std::optional<std::string> parse_arguments(const command_info& c,
                                           std::span<const std::string_view> words, std::size_t& i,
                                           values& v) {
    const std::string name(c.cli_name);
    for (const argument& a : c.arguments) {
        if (!a.words[0].empty()) {
            if (i >= words.size() || (words[i] != a.words[0] && words[i] != a.words[1]))
                return name + " needs " + std::string(a.words[0]) + " or " +
                       std::string(a.words[1]);
            v.*a.member = a.word_values[words[i++] == a.words[0] ? 0 : 1];
            continue;
        }
        if (i >= words.size()) return name + " needs " + std::string(a.name);
        const auto n = parse_int(words[i]);
        if (!n)
            return name + ": " + std::string(a.name) + " '" + printable(words[i]) +
                   (out_of_int_range(words[i]) ? "' is out of range" : "' is not an integer");
        v.*a.member = *n;
        ++i;
    }
    return std::nullopt;
}

bool out_of_int_range(std::string_view text) {
    text = trim(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           !parse_int(text);
}

std::optional<int> parse_int(std::string_view text) {
    text = trim(text);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string range_message(std::string_view name, int min, int max) {
    return std::string(name) + ": please enter an integer between " + std::to_string(min) +
           " and " + std::to_string(max) + ".";
}

std::string integer_message(std::string_view name) {
    return std::string(name) + ": please enter an integer.";
}

std::optional<bad_value> check(command c, const values& v, reach r) {
    for (field f : info(c).fields) {
        const field_info& fi = info(f);
        const int value = v.*fi.member;
        const int max = r == reach::message ? fi.message_max : fi.max;
        if (value < fi.min || value > max) return bad_value{f, range_message(fi.name, fi.min, max)};
    }
    if ((c == command::cv_read || c == command::cv_write) && info(v.mode).on_main) {
        const field_info& fi = info(field::ops_loco);
        if (v.ops_loco < fi.min || v.ops_loco > fi.message_max)
            return bad_value{field::ops_loco, range_message(fi.name, fi.min, fi.message_max)};
    }
    return std::nullopt;
}

vrk_loconet_msg build(command c, const values& v) {
    vrk_loconet_msg m;
    m.opc = info(c).opc;
    switch (c) {
    case command::power_off:
    case command::power_on:
        break;
    case command::read_slot:
        m.u.rq_sl_data.slot = low8(v.slot);
        break;
    case command::cv_read:
    case command::cv_write: {
        const prog_mode_info& mode = info(v.mode);
        m.slot_kind = SLOT_PROGRAMMER;
        m.u.prog.pcmd = c == command::cv_write ? mode.write_pcmd : mode.read_pcmd;
        // HOPSA/LOPSA: the loco's address on the main, 0 on the programming track.
        if (mode.on_main) m.u.prog.ops_adr = static_cast<u16>(v.ops_loco & 0x3FFF);
        m.u.prog.cv = low16(v.cv);
        m.u.prog.cv_data = low16(v.cv_value);
        break;
    }
    case command::loco_adr:
        m.u.loco_adr.adr_lo = static_cast<u8>(v.loco_adr & 0x7F);
        m.u.loco_adr.adr_hi = static_cast<u8>((v.loco_adr >> 7) & 0x7F);
        break;
    case command::sw_req:
    case command::sw_ack:
        m.u.sw_req.sw = low16(v.sw_adr);
        m.u.sw_req.sw_closed = v.sw_dir == 0 ? 1 : 0;
        m.u.sw_req.sw_on = v.sw_on != 0 ? 1 : 0;
        break;
    case command::sw_state:
        m.u.sw_state.sw = low16(v.sw_adr);
        break;
    case command::speed:
        m.u.loco_spd.slot = low8(v.slot);
        m.u.loco_spd.spd = low8(v.speed);
        break;
    }
    return m;
}

namespace {

// Sends through `send`, with advice on a "Fail" and an empty queue before and after.
template <class Send>
std::optional<vrk_loconet_msg> send_with(vrk_loconet_ctx& ctx, Send send) {
    ctx.take_all();
    try {
        send();
    } catch (vrk_exception& e) {
        // No echo on a port that works is most often the wrong adapter kind: say which kind
        // was used and which to try.
        const std::string_view text = e.text();
        if (ctx.driver != nullptr && text.ends_with(") Fail") && !ctx.driver->io_failure()) {
            const std::string hint =
                vrk_no_echo_hint(ctx.driver->link_kind(), ctx.driver->link_settings());
            if (!hint.empty()) e.add_hint(hint.c_str());
        }
        throw;
    }
    return ctx.take_reply();
}

} // namespace

std::optional<vrk_loconet_msg> send(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd) {
    return send_with(ctx, [&] { ctx.send_cmd(cmd); });
}

std::optional<vrk_loconet_msg> send_raw(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd,
                                        bool want_reply) {
    return send_with(ctx, [&] { ctx.send_raw(cmd, want_reply); });
}

bool failed_on_track(const vrk_loconet_msg& reply) {
    if (reply.opc != OPC_SL_RD_DATA || reply.slot_kind != SLOT_PROGRAMMER) return false;
    const u8 pstat = reply.u.prog.pstat;
    return pstat != 0 && !((reply.u.prog.pcmd & pcmd_ops) && pstat == pstat_transponded);
}

answer judge(command c, const std::optional<vrk_loconet_msg>& reply) {
    return judge(build(c, values{}), reply);
}

answer judge(const vrk_loconet_msg& cmd, const std::optional<vrk_loconet_msg>& reply) {
    if (!reply) return {verdict::confirmed};
    for (const reply_rule& r : reply_table) {
        if (!r.applies(cmd, *reply)) continue;
        answer a{r.what};
        if (a.what == verdict::value_read) a.value = reply->u.prog.cv_data;
        if (a.what == verdict::failed_on_track) a.pstat = reply->u.prog.pstat;
        return a;
    }
    return {verdict::answered};
}

std::string_view verdict_name(verdict v) {
    if (v == verdict::confirmed) return "confirmed"; // no reply: no row
    for (const reply_rule& r : reply_table)
        if (r.what == v) return r.name;
    return {};
}

std::string_view failure_text(verdict v) {
    for (const reply_rule& r : reply_table)
        if (r.what == v) return r.failure;
    return {};
}

std::string_view failure_text(const vrk_loconet_msg& cmd, verdict v) {
    if (v == verdict::refused && ferrovane::msg::module_rule_of(bytes_of(cmd)) != nullptr)
        return "refused by the module";
    return failure_text(v);
}

} // namespace ferrovane::console
