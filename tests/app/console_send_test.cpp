// Taking a command's reply off the command context, on the simulated bus.
#include "drv/console_commands.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/simulator.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace {

using namespace ferrovane;

// PC sends BB 03 00 47; a late E7 for slot 3 meant for the previous command (speed 99)
// reaches the queue after it was emptied but before this command was recorded; the station
// then answers E7 0E 03 ... with speed 0. The reply taken is the station's.
TEST(ConsoleSend, ALateReplyToThePreviousCommandIsNotTakenForThisOne) {
    sim::options o;
    o.paced = false;
    sim::bus bus(o);
    vrk_loconet_ctx ctx(false);
    vrk_loconet_hub hub;
    hub.connect(bus.slave_path());
    hub.attach(ctx);

    bool injected = false;
    hub.driver().set_echo_hook([&] {
        std::lock_guard hold(ctx.queue_lock);
        if (injected) return;
        injected = true;
        vrk_loconet_msg stale;
        stale.opc = OPC_SL_RD_DATA;
        stale.u.sl_data.slot = 3;
        stale.u.sl_data.spd = 99;
        ASSERT_TRUE(encode_msg(stale));
        stale.stamp = ctx.last_cmd.stamp - 1;
        ctx.reply_queue.push_front(stale);
    });

    console::values v;
    v.slot = 3;
    vrk_loconet_msg cmd = console::build(console::command::read_slot, v);
    const auto reply = console::send(ctx, cmd);
    ASSERT_TRUE(injected);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opc, OPC_SL_RD_DATA);
    EXPECT_EQ(reply->u.sl_data.slot, 3);
    EXPECT_EQ(reply->u.sl_data.spd, 0);
    hub.detach(ctx);
}

} // namespace
