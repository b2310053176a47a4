// Module replies through the driver: requests sent as they stand to a simulated LNCV module,
// whose answers (peer transfers no record decodes, and long acknowledgements) the command
// context's filter judges by the module rules.
#include "drv/console_commands.hpp"
#include "msg/lncv.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

using namespace drvtest;
namespace con = ferrovane::console;
namespace lncv = ferrovane::msg::lncv;

namespace {

vrk_loconet_msg raw_of(const bytes& wire) {
    vrk_loconet_msg m;
    std::copy(wire.begin(), wire.end(), m.raw);
    m.len = static_cast<std::int32_t>(wire.size());
    return m;
}

vrk_loconet_msg raw_of(const lncv::frame& f) {
    return raw_of(bytes(f.begin(), f.end()));
}

struct sent {
    std::string outcome; // "ok" or the error text
    std::optional<vrk_loconet_msg> reply;
    con::answer verdict{con::verdict::confirmed};
};

sent send(vrk_loconet_ctx& ctx, vrk_loconet_msg cmd) {
    sent s;
    try {
        s.reply = con::send_raw(ctx, cmd, true);
        s.outcome = "ok";
        s.verdict = con::judge(cmd, s.reply);
    } catch (const vrk_exception& e) {
        s.outcome = e.text();
    }
    return s;
}

std::optional<lncv::message> reply_fields(const sent& s) {
    if (!s.reply) return std::nullopt;
    return lncv::parse(wire_of(*s.reply));
}

class LncvModule : public wire_test {
protected:
    LncvModule()
        : wire_test([] {
              sim::options o = fast();
              sim::lncv_module_spec m;
              m.article = 6312;
              m.address = 3;
              m.values = {{2, 500}, {15, 100}};
              o.lncv_modules = {m};
              return o;
          }()) {}
};

TEST_F(LncvModule, ASessionIsJudgedByTheModulesOwnReplies) {
    connect();
    ASSERT_TRUE(vrk_loconet_ctx::expects_reply(raw_of(lncv::read(6312, 3, 2))));
    EXPECT_FALSE(vrk_loconet_ctx::expects_reply(raw_of(lncv::prog_off(6312, 3))));

    sent on = send(cmd, raw_of(lncv::prog_on(6312, 3)));
    ASSERT_EQ(on.outcome, "ok");
    ASSERT_TRUE(reply_fields(on));
    EXPECT_EQ(reply_fields(on)->value, 3) << "the module names its address";
    EXPECT_EQ(on.verdict.what, con::verdict::answered);

    sent value = send(cmd, raw_of(lncv::read(6312, 3, 2)));
    ASSERT_EQ(value.outcome, "ok");
    ASSERT_TRUE(reply_fields(value));
    EXPECT_EQ(reply_fields(value)->lncv, 2);
    EXPECT_EQ(reply_fields(value)->value, 500);

    // At once after a read answered by the module's own message: the write's acknowledgement
    // is its own, not taken for the read's.
    sent written = send(cmd, raw_of(lncv::write(6312, 2, 77)));
    ASSERT_EQ(written.outcome, "ok");
    ASSERT_TRUE(written.reply);
    EXPECT_EQ(wire_of(*written.reply), with_checksum("B4 6D 7F"));
    EXPECT_EQ(written.verdict.what, con::verdict::answered);
    EXPECT_EQ(reply_fields(send(cmd, raw_of(lncv::read(6312, 3, 2))))->value, 77);

    sent read_only = send(cmd, raw_of(lncv::write(6312, 15, 1)));
    ASSERT_EQ(read_only.outcome, "ok");
    ASSERT_TRUE(read_only.reply);
    EXPECT_EQ(wire_of(*read_only.reply), with_checksum("B4 6D 02"));
    EXPECT_EQ(read_only.verdict.what, con::verdict::refused);

    sent beyond = send(cmd, raw_of(lncv::read(6312, 3, 99)));
    ASSERT_EQ(beyond.outcome, "ok");
    EXPECT_EQ(beyond.verdict.what, con::verdict::refused);

    sent off = send(cmd, raw_of(lncv::prog_off(6312, 3)));
    ASSERT_EQ(off.outcome, "ok");
    EXPECT_FALSE(off.reply) << "the end of a session completes on its echo";
    EXPECT_EQ(off.verdict.what, con::verdict::confirmed);

    // The dialog's monitor keeps to the messages it decodes: no peer transfer, no request.
    for (const bytes& m : wires_of(monitor))
        EXPECT_TRUE(m[0] != OPC_PEER_XFER && m[0] != OPC_IMM_PACKET) << testing::PrintToString(m);
}

TEST_F(LncvModule, AModuleOutOfSessionOrAbsentLeavesTheRequestUnanswered) {
    connect();
    // Without a session the module keeps quiet; an article nobody has, likewise.
    EXPECT_EQ(send(cmd, raw_of(lncv::read(6312, 3, 2))).outcome,
              "vrk_loconet_ctx::send_cmdSend(OPC_IMM_PACKET) Timeout Error");
    EXPECT_EQ(send(cmd, raw_of(lncv::prog_on(5039, lncv::every))).outcome,
              "vrk_loconet_ctx::send_cmdSend(OPC_IMM_PACKET) Timeout Error");
}

// The filter alone: the DCC-packet rows of OPC_IMM_PACKET and the module rule each keep to
// their own requests.
TEST(ModuleRule, DccPacketRowsNeverJudgeAnLncvRequest) {
    struct offered {
        const char* what;
        bytes cmd, reply;
        bool queued, failed;
    };
    const bytes dcc = with_checksum("ED 0B 7F 30 01 01 71 1F 00 00");
    const bytes write = [] {
        const lncv::frame f = lncv::write(6312, 2, 77);
        return bytes(f.begin(), f.end());
    }();
    const offered cases[] = {
        {"DCC packet taken", dcc, with_checksum("B4 6D 7F"), true, false},
        {"DCC packet, no room", dcc, with_checksum("B4 6D 00"), true, true},
        {"DCC packet, any other code", dcc, with_checksum("B4 6D 01"), true, false},
        {"LNCV write done", write, with_checksum("B4 6D 7F"), true, false},
        {"LNCV write refused, no such LNCV", write, with_checksum("B4 6D 01"), true, true},
        {"LNCV write refused, generic", write, with_checksum("B4 6D 00"), true, true},
        {"LNCV write: another opcode's ack", write, with_checksum("B4 6F 7F"), false, false},
    };
    for (const offered& c : cases) {
        vrk_loconet_ctx ctx;
        ctx.last_cmd = raw_of(c.cmd);
        ctx.last_cmd.opc = c.cmd[0];
        vrk_loconet_msg m = decoded(c.reply);
        ctx.on_receive(m);
        ASSERT_EQ(ctx.reply_queue.size(), c.queued ? 1u : 0u) << c.what;
        if (c.queued) {
            EXPECT_EQ(ctx.reply_queue.front().failed, c.failed) << c.what;
            EXPECT_TRUE(ctx.send_event.is_set()) << c.what;
        }
    }
}

} // namespace
