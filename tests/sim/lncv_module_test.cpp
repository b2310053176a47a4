// The simulated LNCV module through the pty, as bus scripts: silent out of a session, a session
// for its own article and address only, and --lncv-module's specs.
#include "msg/lncv.hpp"
#include "pty_client.hpp"
#include "sim/lncv_module.hpp"

#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

namespace lncv = msg::lncv;

std::string wire(const lncv::frame& f) {
    return to_hex(std::span<const std::uint8_t>(f));
}

std::string value(std::uint16_t n, std::uint16_t v) {
    return wire(lncv::reply(lncv::message{}, 6312, n, v, 0));
}

TEST(lncv_module, answers_only_within_a_session_for_itself) {
    lncv_module_spec setup;
    setup.address = 3;
    setup.values = {{2, 500}};
    options o = unpaced();
    o.lncv_modules = {setup};
    o.station = false; // a module needs no command station
    bus b(o);
    pty_client c(b.slave_path());
    run_script(c, {
                      // No session yet: silence, the next request's echo follows at once.
                      {wire(lncv::read(6312, 3, 2)), ""},
                      // Another address, another article: still none.
                      {wire(lncv::prog_on(6312, 4)), ""},
                      {wire(lncv::prog_on(5039, 3)), ""},
                      {wire(lncv::prog_on(6312, 3)), value(0, 3)},
                      {wire(lncv::read(6312, 3, 2)), value(2, 500)},
                      // Another article's end leaves the session open.
                      {wire(lncv::prog_off(5039, lncv::every)), ""},
                      {wire(lncv::write(6312, 2, 0x8081)), "B4 6D 7F 59"},
                      {wire(lncv::read(6312, 3, 2)), value(2, 0x8081)},
                      {wire(lncv::prog_off(6312, 3)), ""},
                      {wire(lncv::write(6312, 2, 1)), ""},
                      {wire(lncv::read(6312, 3, 2)), ""},
                      {"83 7C", ""},
                  });
}

TEST(lncv_module, specs_are_read_whole_or_refused) {
    std::string error;
    const auto setup = parse_lncv_module("6312,address=3,lncvs=32,ro=20,ro=21,20=7", error);
    ASSERT_TRUE(setup) << error;
    EXPECT_EQ(setup->article, 6312);
    EXPECT_EQ(setup->address, 3);
    EXPECT_EQ(setup->lncvs, 32);
    EXPECT_EQ(setup->read_only, (std::vector<std::uint16_t>{20, 21})) << "ro= replaces the default";
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"", "ARTICLE must be 0 to 65534"},
        {"65535", "ARTICLE must be 0 to 65534"},
        {"6312,address=65535", "address must be 0 to 65534"},
        {"6312,lncvs=0", "lncvs must be 1 to 65535"},
        {"6312,address", "'address' is not KEY=VALUE"},
        {"6312,2=x", "the value of '2' must be 0 to 65535"},
        {"6312,colour=1", "unknown key 'colour' (address, lncvs, ro, unkept or an LNCV number)"},
    };
    for (const auto& c : bad) {
        error.clear();
        EXPECT_FALSE(parse_lncv_module(c.text, error)) << c.text;
        EXPECT_EQ(error, "--lncv-module '" + std::string(c.text) + "': " + c.error);
    }
}

} // namespace
} // namespace ferrovane::sim::test
