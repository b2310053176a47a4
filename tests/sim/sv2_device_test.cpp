// The simulated SV format 2 device through the pty, as bus scripts: reads and writes, its
// read-only SVs, the end of its table, discovery of two devices and a change of address.
#include "msg/sv2.hpp"
#include "pty_client.hpp"

#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

namespace sv2 = msg::sv2;

std::string wire(const sv2::message& m) {
    const auto b = sv2::encode(m);
    return to_hex(std::span<const std::uint8_t>(b));
}

sv2::message reply(sv2::message m, std::array<std::uint8_t, 4> data) {
    m.cmd |= sv2::reply_bit;
    m.data = data;
    return m;
}

sv2::message identity_reply(sv2::message m, std::uint16_t from, const sv2::identity& id) {
    m.cmd |= sv2::reply_bit;
    m.dst = from;
    m.set_who(id);
    return m;
}

options with_devices(std::initializer_list<sv2_device_spec> devices) {
    options o = unpaced();
    o.sv2_devices = devices;
    return o;
}

constexpr const char* no_such_sv = "B4 65 2A 04";

TEST(sv2_device, reads_and_writes_its_svs_and_refuses_what_it_lacks) {
    bus b(with_devices({{.address = 17, .svs = 64}}));
    pty_client c(b.slave_path());
    const auto write9 = sv2::write_one(17, 9, 200);
    const auto masked9 = sv2::write_masked(17, 9, 0x05, 0x0F);
    const auto write_version = sv2::write_one(17, 2, 9);
    const auto write_address = sv2::write_one(17, 3, 99);
    run_script(c,
               {
                   {wire(sv2::read_one(17, 9)), wire(reply(sv2::read_one(17, 9), {}))},
                   // 200 needs its eighth bit in SVX2; the reply shows what is stored.
                   {wire(write9), wire(reply(write9, {200, 0, 0, 0}))},
                   {wire(masked9), wire(reply(masked9, {0xC5, 0, 0, 0}))},
                   // Its address (SV 3-4) and serial number (SV 5-6, here 1).
                   {wire(sv2::read_four(17, 3)), wire(reply(sv2::read_four(17, 3), {17, 0, 1, 0}))},
                   // The software version is read-only: the reply says it is still 1.
                   {wire(write_version), wire(reply(write_version, {1, 0, 0, 0}))},
                   // SV 64 is the last; SV 0 and four from 62 reach beyond the table.
                   {wire(sv2::read_one(17, 64)), wire(reply(sv2::read_one(17, 64), {}))},
                   {wire(sv2::read_one(17, 65)), no_such_sv},
                   {wire(sv2::read_one(17, 0)), no_such_sv},
                   {wire(sv2::read_four(17, 62)), no_such_sv},
                   // Another device's request goes unanswered: the next echo follows.
                   {wire(sv2::read_one(18, 9)), ""},
                   // SV 3 holds the address: the device answers at 99 from now on.
                   {wire(write_address), wire(reply(write_address, {99, 0, 0, 0}))},
                   {wire(sv2::read_one(17, 9)), ""},
                   {wire(sv2::read_one(99, 9)), wire(reply(sv2::read_one(99, 9), {0xC5}))},
               });
}

TEST(sv2_device, every_device_answers_a_discover_each_after_a_delay_of_its_own) {
    const sv2::identity first{13, 1, 7, 1001}, second{13, 1, 7, 1002};
    options o = with_devices({{.address = 5, .product = 7, .serial = 1001},
                              {.address = 6, .product = 7, .serial = 1002}});
    o.station = false; // modules answer without a command station
    bus b(o);
    pty_client c(b.slave_path());
    const auto find = sv2::discover();
    c.write(wire(find));
    const std::string echo = wire(find);
    const std::string got = text(c.read(3 * sv2::message_length));
    ASSERT_EQ(got.size(), 3 * 48 - 1) << got;
    EXPECT_EQ(got.substr(0, echo.size()), echo);
    // Both replies, in an order the seed decides, the first not at once.
    const std::string a = wire(identity_reply(find, 5, first));
    const std::string bb = wire(identity_reply(find, 6, second));
    const std::string replies = got.substr(echo.size() + 1);
    EXPECT_TRUE(replies == a + " " + bb || replies == bb + " " + a) << replies;
    const auto r1 = b.wait_message(party::node, {0xE5, 0x10});
    ASSERT_TRUE(r1);
    const auto r2 = b.wait_message(party::node, {0xE5, 0x10}, r1->seq + 1);
    ASSERT_TRUE(r2);
    const auto sent = b.wait_message(party::adapter, {0xE5, 0x10});
    ASSERT_TRUE(sent);
    EXPECT_GE(r1->at - sent->at, std::chrono::milliseconds{3});
}

TEST(sv2_device, takes_a_new_address_only_for_its_own_identity) {
    const sv2::identity id{13, 1, 300, 1234};
    bus b(with_devices({{.address = 40, .product = 300, .serial = 1234}}));
    pty_client c(b.slave_path());
    const sv2::identity stranger{13, 1, 300, 1235};
    const auto move = sv2::change_address(id, 41);
    run_script(c,
               {
                   {wire(sv2::identify(40)), wire(identity_reply(sv2::identify(40), 40, id))},
                   {wire(sv2::change_address(stranger, 41)), ""},
                   {wire(move), wire(reply(move, move.data))},
                   {wire(sv2::identify(40)), ""},
                   {wire(sv2::identify(41)), wire(identity_reply(sv2::identify(41), 41, id))},
                   {wire(sv2::reconfigure(41)), wire(identity_reply(sv2::reconfigure(41), 41, id))},
               });
}

} // namespace
} // namespace ferrovane::sim::test
