#include "sim/lncv_module.hpp"

#include "msg/lncv.hpp"

#include <algorithm>
#include <charconv>

namespace ferrovane::sim {

namespace lncv = ferrovane::msg::lncv;

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;

// Acknowledgement codes of a refusal.
constexpr u8 no_such_lncv = 1, read_only_lncv = 2, out_of_range = 3;

bool names(u16 asked, u16 mine) {
    return asked == lncv::every || asked == mine;
}

} // namespace

lncv_module::lncv_module(const lncv_module_spec& setup, station_io& io)
    : spec_(setup), io_(io), values_(std::max<u16>(setup.lncvs, 1), 0) {
    for (const auto& [n, v] : setup.values)
        if (n < values_.size()) values_[n] = v;
    values_[0] = setup.address;
}

bool lncv_module::read_only(u16 n) const {
    return std::find(spec_.read_only.begin(), spec_.read_only.end(), n) != spec_.read_only.end();
}

void lncv_module::put(std::vector<u8> bytes, sim_time at, u8 request) {
    io_.put(std::move(bytes), at, party::node, request);
}

void lncv_module::hear(std::span<const u8> bytes, sim_time, sim_time reply_at) {
    const auto m = lncv::parse(bytes);
    if (!m || m->dstl != lncv::dst_modules_l || m->dsth != lncv::dst_modules_h) return;
    const auto reply = [&](u16 n, u16 v) {
        const lncv::frame f = lncv::reply(*m, spec_.article, n, v, 0);
        put({f.begin(), f.end()}, reply_at, m->opc);
    };
    const auto ack = [&](u8 code) {
        put({OPC_LONG_ACK, static_cast<u8>(m->opc & 0x7F), code,
             static_cast<u8>(0xFF ^ OPC_LONG_ACK ^ (m->opc & 0x7F) ^ code)},
            reply_at, m->opc);
    };
    switch (lncv::kind_of(*m)) {
    case lncv::kind::prog_on:
        if (!names(m->article, spec_.article) || !names(m->value, address())) return;
        session_ = true;
        reply(0, address());
        return;
    case lncv::kind::prog_off:
        if (names(m->article, spec_.article) && names(m->value, address())) session_ = false;
        return;
    case lncv::kind::read:
        if (!session_ || m->article != spec_.article) return;
        if (m->lncv >= values_.size()) return ack(no_such_lncv);
        return reply(m->lncv, values_[m->lncv]);
    case lncv::kind::write:
        if (!session_ || m->article != spec_.article) return;
        if (m->lncv >= values_.size()) return ack(no_such_lncv);
        if (read_only(m->lncv)) return ack(read_only_lncv);
        // Every address but all ones, which names every module.
        if (m->lncv == 0 && m->value == lncv::every) return ack(out_of_range);
        if (std::find(spec_.unkept.begin(), spec_.unkept.end(), m->lncv) == spec_.unkept.end())
            values_[m->lncv] = m->value;
        return ack(lncv::ack_done);
    case lncv::kind::reply:
    case lncv::kind::other:
        return;
    }
}

namespace {

template <class T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

} // namespace

std::optional<lncv_module_spec> parse_lncv_module(std::string_view text, std::string& error) {
    lncv_module_spec setup;
    const auto fail = [&](std::string why) {
        error = "--lncv-module '" + std::string(text) + "': " + why;
        return std::nullopt;
    };
    const std::size_t comma = text.find(',');
    if (!number(text.substr(0, comma), setup.article) || setup.article == lncv::every)
        return fail("ARTICLE must be 0 to 65534");
    std::string_view rest =
        comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    bool own_read_only = false;
    while (!rest.empty()) {
        const std::size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return fail("'" + std::string(item) + "' is not KEY=VALUE");
        const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        u16 v = 0;
        if (!number(value, v))
            return fail("the value of '" + std::string(key) + "' must be 0 to 65535");
        u16 n = 0;
        if (key == "address") {
            if (v == lncv::every) return fail("address must be 0 to 65534");
            setup.address = v;
        } else if (key == "lncvs") {
            if (v == 0) return fail("lncvs must be 1 to 65535");
            setup.lncvs = v;
        } else if (key == "ro") {
            if (!own_read_only) setup.read_only.clear();
            own_read_only = true;
            setup.read_only.push_back(v);
        } else if (key == "unkept") {
            setup.unkept.push_back(v);
        } else if (number(key, n)) {
            setup.values.emplace_back(n, v);
        } else {
            return fail("unknown key '" + std::string(key) +
                        "' (address, lncvs, ro, unkept or an LNCV number)");
        }
    }
    return setup;
}

} // namespace ferrovane::sim
