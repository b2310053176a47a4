#include "drv/console_commands.hpp"

#include "drv/vrk_loconet_ctx.hpp"
#include "msg/text.hpp"

#include <algorithm>
#include <charconv>

namespace ferrovane::console {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;

constexpr field_info field_table[] = {
    {field::slot, "Slot", &values::slot, 0, 127},
    {field::cv, "CV", &values::cv, 1, 1024},
    {field::cv_value, "CV value", &values::cv_value, 0, 255},
    {field::loco_adr, "Loco address", &values::loco_adr, 0, 127},
    {field::sw_adr, "Switch address", &values::sw_adr, 1, 2048},
    {field::speed, "Speed", &values::speed, 0, 123},
};

constexpr field no_fields[1] = {};
constexpr field slot_only[] = {field::slot};
constexpr field cv_fields[] = {field::cv, field::cv_value};
constexpr field loco_fields[] = {field::loco_adr};
constexpr field switch_fields[] = {field::sw_adr};
constexpr field speed_fields[] = {field::slot, field::speed};

constexpr command_info command_table[] = {
    {command::power_off, "power-off", "Power Off", "", false, OPC_GPOFF, {no_fields, 0}},
    {command::power_on, "power-on", "Power On", "", false, OPC_GPON, {no_fields, 0}},
    {command::read_slot, "read-slot", "READ SLOT", "SLOT", true, OPC_RQ_SL_DATA, slot_only},
    {command::cv_read, "cv-read", "CV READ(pg)", "CV", true, OPC_WR_SL_DATA, cv_fields},
    {command::cv_write, "cv-write", "CV WRITE(pg)", "CV VALUE", true, OPC_WR_SL_DATA, cv_fields},
    {command::loco_adr, "loco-adr", "Req LocoAdr", "ADDRESS", true, OPC_LOCO_ADR, loco_fields},
    {command::sw_req, "sw-req", "Req SW", "SWITCH closed|thrown on|off", true, OPC_SW_REQ,
     switch_fields},
    {command::sw_ack, "sw-ack", "Req SW with ACK", "SWITCH closed|thrown on|off", true, OPC_SW_ACK,
     switch_fields},
    {command::sw_state, "sw-state", "SW State", "SWITCH", true, OPC_SW_STATE, switch_fields},
    {command::speed, "speed", "Speed", "SLOT SPEED", true, OPC_LOCO_SPD, speed_fields},
};

// Paged mode, byte, on the programming track; bit 6 makes it a write.
constexpr u8 pcmd_paged_read = 0x20;
constexpr u8 pcmd_paged_write = 0x60;

u8 low8(int v) {
    return static_cast<u8>(static_cast<unsigned>(v) & 0xFF);
}
u16 low16(int v) {
    return static_cast<u16>(static_cast<unsigned>(v) & 0xFFFF);
}

} // namespace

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

using msg::trim;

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

std::optional<bad_value> check(command c, const values& v) {
    for (field f : info(c).fields) {
        const field_info& fi = info(f);
        const int value = v.*fi.member;
        if (value < fi.min || value > fi.max)
            return bad_value{f, range_message(fi.name, fi.min, fi.max)};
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
    case command::cv_write:
        m.slot_kind = SLOT_PROGRAMMER;
        m.u.prog.pcmd = c == command::cv_read ? pcmd_paged_read : pcmd_paged_write;
        m.u.prog.cv = low16(v.cv);
        m.u.prog.cv_data = low16(v.cv_value);
        break;
    case command::loco_adr:
        m.u.loco_adr.adr_lo = low8(v.loco_adr);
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

std::optional<vrk_loconet_msg> send(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd) {
    ctx.take_all();
    try {
        ctx.send_cmd(cmd);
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

bool failed_on_track(const vrk_loconet_msg& reply) {
    return reply.opc == OPC_SL_RD_DATA && reply.slot_kind == SLOT_PROGRAMMER &&
           reply.u.prog.pstat != 0;
}

} // namespace ferrovane::console
