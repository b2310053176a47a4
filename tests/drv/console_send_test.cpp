// Taking a command's reply off the command context, on the simulated bus.
#include "drv/console_commands.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "platform/tick.hpp"
#include "sim/bus.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace {

using namespace ferrovane;

// A late E7 for slot 3 meant for the previous command (speed 99) reaches the queue after
// send emptied it but before send_cmd recorded this command, stamped in the same millisecond
// as it; PC sends BB 03 00 47 and the station answers E7 0E 03 ... with speed 0. The reply
// taken is the station's.
class late_reply_ctx : public vrk_loconet_ctx {
public:
    late_reply_ctx() : vrk_loconet_ctx(false) {}
    bool send_cmd(vrk_loconet_msg& cmd) override {
        vrk_loconet_msg stale;
        stale.opc = OPC_SL_RD_DATA;
        stale.u.sl_data.slot = 3;
        stale.u.sl_data.spd = 99;
        EXPECT_TRUE(encode_msg(stale));
        stale.stamp = ferrovane::platform::tick_count();
        {
            std::lock_guard hold(queue_lock);
            reply_queue.push_back(stale);
        }
        return vrk_loconet_ctx::send_cmd(cmd);
    }
};

TEST(ConsoleSend, ALateReplyToThePreviousCommandIsNotTakenForThisOne) {
    sim::options o;
    o.paced = false;
    sim::bus bus(o);
    late_reply_ctx ctx;
    vrk_loconet_hub hub;
    hub.connect(bus.slave_path());
    hub.attach(ctx);

    console::values v;
    v.slot = 3;
    vrk_loconet_msg cmd = console::build(console::command::read_slot, v);
    const auto reply = console::send(ctx, cmd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opc, OPC_SL_RD_DATA);
    EXPECT_EQ(reply->u.sl_data.slot, 3);
    EXPECT_EQ(reply->u.sl_data.spd, 0);
    hub.detach(ctx);
}

} // namespace
