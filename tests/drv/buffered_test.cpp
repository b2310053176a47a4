// The buffered interface kinds as bus scripts against the simulated LocoBuffer and PR3.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

using namespace drvtest;

namespace {

const bytes gpon = hex("83 7C");
const bytes mode_interface = hex("D3 10 00 00 00 3C");

sim::options interface_of(sim::adapter_kind kind) {
    sim::options o = fast();
    o.adapter = kind;
    return o;
}

sim::fault_rule on_gpon(sim::fault kind) {
    sim::fault_rule r{};
    r.kind = kind;
    r.opcode = OPC_GPON;
    return r;
}

class buffered : public wire_test {
protected:
    buffered(sim::adapter_kind sim_kind, const char* kind) : wire_test(interface_of(sim_kind)) {
        vrk_link_settings s;
        s.adapter = kind;
        s.echo_limit = 150ms; // a missing echo need not take the default 500 ms
        hub.driver().set_link_settings(s);
    }
};

class LocoBuffer : public buffered {
protected:
    LocoBuffer() : buffered(sim::adapter_kind::locobuffer, "locobuffer") {}
};

class Pr3 : public buffered {
protected:
    Pr3() : buffered(sim::adapter_kind::pr3, "pr3") {}
};

} // namespace

TEST_F(LocoBuffer, CommandsAreConfirmedByTheirWholeEchoAfterOneWrite) {
    connect();
    EXPECT_EQ(hub.driver().link_kind(), "locobuffer");
    const vrk_loconet_msg cmds[] = {command(OPC_GPON), write_slot3()};
    for (const vrk_loconet_msg& c : cmds)
        EXPECT_EQ(outcome_of(cmd, c), "ok");
    const std::vector<bytes> wrote = messages_from(bus, sim::party::client);
    ASSERT_EQ(wrote.size(), 2u);
    EXPECT_EQ(wrote[0], gpon);
    // Each echo reached the monitor once, as one message.
    ASSERT_TRUE(wait_queued(monitor, 2));
    EXPECT_EQ(count_of(wires_of(monitor), gpon), 1u);
    EXPECT_EQ(count_of(wires_of(monitor), wrote[1]), 1u);
}

TEST_F(LocoBuffer, OtherNodesMessagesAheadOfTheEchoAreShownAndNotTaken) {
    bus.add_fault(on_gpon(sim::fault::echo_after_node));
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_EQ(messages_from(bus, sim::party::client), std::vector<bytes>{gpon});
    ASSERT_TRUE(wait_queued(monitor, 2));
    const std::vector<bytes> seen = wires_of(monitor);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][0], OPC_INPUT_REP); // the node had the line first
    EXPECT_EQ(seen[1], gpon);
    EXPECT_TRUE(cmd.peek_all().empty());
}

TEST_F(LocoBuffer, CvReadThroughTheInterface) {
    bus.set_cv(8, 0x97);
    connect();
    vrk_loconet_msg rq = cv_read(8);
    ASSERT_TRUE(cmd.send_cmd(rq));
    const auto replies = cmd.peek_all();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().slot_kind, SLOT_PROGRAMMER);
    EXPECT_EQ(replies.back().u.prog.cv_data, 0x97);
    EXPECT_EQ(count_of(messages_from(bus, sim::party::client), wire_of(rq)), 1u);
}

TEST_F(LocoBuffer, NoEchoFailsAfterOneWrite) {
    bus.add_fault(on_gpon(sim::fault::no_echo));
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    EXPECT_EQ(messages_from(bus, sim::party::client), std::vector<bytes>{gpon});
    // The advice names the kind used and the one to try.
    const std::string hint = vrk_no_echo_hint("locobuffer", hub.driver().link_settings());
    EXPECT_NE(hint.find("locobuffer"), std::string::npos);
    EXPECT_NE(hint.find("150 ms"), std::string::npos);
    EXPECT_NE(hint.find("--adapter ms100"), std::string::npos);
    EXPECT_NE(vrk_no_echo_hint("ms100", {}).find("--adapter locobuffer"), std::string::npos);
}

TEST_F(LocoBuffer, TheNextCommandWaitsForTheEchoOfTheLast) {
    connect();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(outcome_of(cmd, command(i % 2 ? OPC_GPOFF : OPC_GPON)), "ok");
    for (const sim::log_entry& e : bus.log())
        EXPECT_EQ(e.note.find("one message in flight"), std::string::npos) << e.note;
}

TEST_F(Pr3, InterfaceModeAtConnectAndAgainAtClose) {
    connect();
    EXPECT_EQ(hub.driver().link_kind(), "pr3");
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    const std::size_t before_close = bus.log_end();
    hub.close();
    ASSERT_TRUE(bus.wait_message(sim::party::client, {0xD3, 0x10, 0x00}, before_close));
    EXPECT_EQ(messages_from(bus, sim::party::client),
              (std::vector<bytes>{mode_interface, gpon, mode_interface}));
    // The device took the mode message itself and answered it; the station never heard it.
    std::size_t set = 0;
    for (const sim::log_entry& e : bus.log())
        set += e.note == "interface set to interface mode";
    EXPECT_EQ(set, 2u);
    EXPECT_EQ(count_of(messages_from(bus, sim::party::station), mode_interface), 0u);
}
