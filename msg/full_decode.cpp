// Full decoding: the extension table of the opcodes beyond the 22, the text helpers, and the
// way in. Each family of formats lives in a file of its own (full_decode_*.cpp); the facts
// behind each layout are cited there.
#include "msg/full_decode.hpp"

#include "msg/framing.hpp"
#include "msg/full_decode_detail.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ferrovane::msg {
namespace fd {

void begin_text(full_description& d) {
    d.text.clear();
    d.text.append(d.name);
    if (d.name.size() < 16) d.text.append(16 - d.name.size(), ' ');
    d.text += ';';
}

void new_line(full_description& d) {
    if (!d.text.ends_with("\r\n")) d.text += "\r\n";
    d.text.append(16, ' ');
}

void append_hex(std::string& s, bytes b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 0x0F];
    }
}

void append_bits(std::string& s, unsigned v, int first, int count) {
    for (int i = 0; i < count; ++i)
        s += ((v >> (first + i)) & 1) ? '1' : '0';
}

int loco_address(u8 low, u8 high) {
    if (high == 0x7D || high == 0x00 || high == 0x7F) return low & 0x7F;
    return ((high & 0x7F) << 7) | (low & 0x7F);
}

bool describe_loco_reset(bytes, full_description& d) {
    begin_text(d);
    d.text += "loco reset: the command station's loco reset was triggered";
    return true;
}

} // namespace fd

namespace {

using fd::bytes;
using fd::u8;

struct extension_row {
    u8 opc;
    // nullptr for the opcodes the monitor's table names: their name stays the table's.
    const char* name;
    // Describes the message in d (name set), or returns false to leave it to its bytes.
    bool (*describe)(bytes, full_description&);
};

// The opcodes beyond the 22 of the monitor text, in opcode order. E5 and ED are the table's
// own opcodes, which the console frames but does not decode.
constexpr extension_row extensions[] = {
    {0x8A, "OPC_RE_LOCO_RESET", fd::describe_loco_reset},
    {0xA3, "OPC_LOCO_F9F12", fd::describe_f9f12},
    {0xBE, "OPC_EXP_REQ_SLOT", fd::describe_exp_req_slot},
    {0xD0, "OPC_MULTI_SENSE", fd::describe_multi_sense},
    {0xD3, "OPC_PR_MODE", fd::describe_pr_mode},
    {0xD4, "OPC_EXP_CMD", fd::describe_exp_cmd},
    {0xD5, "OPC_EXP_SEND_FUNC", fd::describe_exp_send_func},
    {0xD7, "OPC_PANEL_RESPONSE", fd::describe_panel_response},
    {0xDF, "OPC_PANEL_QUERY", fd::describe_panel_query},
    {0xE0, "OPC_MULTI_SENSE_LONG", fd::describe_multi_sense_long},
    {0xE4, "OPC_LISSY_UPDATE", fd::describe_lissy},
    {OPC_PEER_XFER, nullptr, fd::describe_peer_xfer},
    {0xE6, "OPC_EXP_RD_SL_DATA", fd::describe_alm},
    {OPC_IMM_PACKET, nullptr, fd::describe_imm_packet},
    {0xEE, "OPC_EXP_WR_SL_DATA", fd::describe_alm},
};

// The opcodes the monitor's table names (loconet_msg.hpp's vocabulary).
constexpr bool table_names(u8 opc) {
    switch (opc) {
    case OPC_BUSY:
    case OPC_GPOFF:
    case OPC_GPON:
    case OPC_IDLE:
    case OPC_LOCO_SPD:
    case OPC_LOCO_DIRF:
    case OPC_LOCO_SND:
    case OPC_SW_REQ:
    case OPC_SW_REP:
    case OPC_INPUT_REP:
    case OPC_LONG_ACK:
    case OPC_SLOT_STAT1:
    case OPC_CONSIST_FUNC:
    case OPC_UNLINK_SLOTS:
    case OPC_LINK_SLOTS:
    case OPC_MOVE_SLOTS:
    case OPC_RQ_SL_DATA:
    case OPC_SW_STATE:
    case OPC_SW_ACK:
    case OPC_LOCO_ADR:
    case OPC_PEER_XFER:
    case OPC_SL_RD_DATA:
    case OPC_IMM_PACKET:
    case OPC_WR_SL_DATA:
        return true;
    default:
        return false;
    }
}

// An extension names exactly the opcodes the table does not, each once, in order; and it
// never takes over one of the 22 that decode_msg decodes.
consteval bool extensions_agree_with_the_table() {
    for (std::size_t i = 0; i < std::size(extensions); ++i) {
        const auto& row = extensions[i];
        if ((row.name == nullptr) != table_names(row.opc)) return false;
        if (row.name == nullptr && row.opc != OPC_PEER_XFER && row.opc != OPC_IMM_PACKET)
            return false;
        if (i > 0 && extensions[i - 1].opc >= row.opc) return false;
    }
    return true;
}
static_assert(extensions_agree_with_the_table(),
              "the extension table must name only opcodes the monitor table does not");

const extension_row* find_extension(u8 opc) {
    for (const auto& row : extensions)
        if (row.opc == opc) return &row;
    return nullptr;
}

// "0x80".."0xFF", for opcodes no table names.
std::string_view hex_name(u8 opc) {
    static constexpr auto names = [] {
        std::array<std::array<char, 4>, 128> n{};
        constexpr char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < n.size(); ++i)
            n[i] = {'0', 'x', digits[(0x80 + i) >> 4], digits[i & 0x0F]};
        return n;
    }();
    return {names[opc & 0x7F].data(), 4};
}

} // namespace

void full_description::reset() {
    name = {};
    text.clear();
    decoded = false;
    fields.clear();
}

void full_description::add(fkey key, std::int64_t value) {
    for (auto& f : fields)
        if (f.key == key) {
            f = {key, value, nullptr};
            return;
        }
    fields.push_back({key, value, nullptr});
}

void full_description::add(fkey key, const char* word) {
    for (auto& f : fields)
        if (f.key == key) {
            f = {key, 0, word};
            return;
        }
    fields.push_back({key, 0, word});
}

std::optional<std::int64_t> full_description::number(fkey key) const {
    for (const auto& f : fields)
        if (f.key == key && f.word == nullptr) return f.number;
    return std::nullopt;
}

std::optional<std::int64_t> full_description::number(std::string_view key) const {
    const field_spec* f = find_field(key);
    return f ? number(f->key) : std::nullopt;
}

const char* full_description::word(fkey key) const {
    for (const auto& f : fields)
        if (f.key == key) return f.word;
    return nullptr;
}

const char* full_opcode_name(std::uint8_t opcode) {
    if (const auto* row = find_extension(opcode); row != nullptr && row->name != nullptr)
        return row->name;
    const char* name = opc_name(opcode);
    return std::strcmp(name, "?") == 0 ? nullptr : name;
}

bool is_valid_message(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || (b[0] & 0x80) == 0 || b.size() != declared_length(b)) return false;
    for (std::size_t i = 1; i < b.size(); ++i)
        if (b[i] & 0x80) return false;
    return check_chksum(b.data(), static_cast<int>(b.size()));
}

bool full_decode(std::span<const std::uint8_t> b, full_description& d) {
    d.reset();
    if (b.size() < 2 || b.size() > msg_raw_size) return false;
    // What decode_msg accepts keeps its monitor text, whatever the stricter test below says,
    // so that the full view never shows less than the plain one.
    vrk_loconet_msg m;
    std::copy(b.begin(), b.end(), m.raw);
    const bool table = decode_msg(m);
    if (!table && !is_valid_message(b)) return false;
    const char* name = full_opcode_name(b[0]);
    d.name = name != nullptr ? std::string_view(name) : hex_name(b[0]);

    if (table) {
        // Formatted in place: a description reused for a stream allocates nothing here.
        d.text.resize(monitor_text_size);
        format_msg(m, std::span<char, monitor_text_size>(d.text.data(), monitor_text_size));
        d.text.resize(std::strlen(d.text.data()));
        d.decoded = true;
        fd::describe_record(m, d);
        return true;
    }
    if (const auto* row = find_extension(b[0]); row != nullptr && row->describe != nullptr) {
        if (row->describe(b, d)) {
            d.decoded = true;
            return true;
        }
        d.fields.clear();
    }
    // Valid, but nothing here reads it: its name (or hex) and its bytes.
    fd::begin_text(d);
    fd::append_hex(d.text, b);
    return true;
}

std::string full_monitor_text(const vrk_loconet_msg& msg) {
    const std::size_t n = msg.len > 0 ? static_cast<std::size_t>(msg.len) : 0;
    return full_monitor_text(std::span<const std::uint8_t>(msg.raw, std::min(n, msg_raw_size)));
}

std::string full_monitor_text(std::span<const std::uint8_t> bytes) {
    full_description d;
    return full_decode(bytes, d) ? d.text : std::string();
}

} // namespace ferrovane::msg
