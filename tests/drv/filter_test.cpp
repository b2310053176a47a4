// The reply filter, driven directly: a command as last_cmd, a dispatched message offered.
#include "drv/vrk_loconet_ctx.hpp"
#include "drv_test_support.hpp"

#include <cstring>
#include <gtest/gtest.h>

using drvtest::decoded;
using drvtest::with_checksum;
using namespace std::chrono_literals;

namespace {

enum class verdict { ignored, queued, interim, refused };

const char* name_of(verdict v) {
    switch (v) {
    case verdict::ignored:
        return "ignored";
    case verdict::queued:
        return "queued";
    case verdict::interim:
        return "interim";
    case verdict::refused:
        return "refused";
    }
    return "?";
}

// What the context did with one offered message: queue size, failed flag, signal.
verdict offer(vrk_loconet_ctx& ctx, vrk_loconet_msg msg) {
    const std::size_t before = ctx.reply_queue.size();
    ctx.send_event.reset();
    ctx.on_receive(msg);
    const bool signalled = ctx.send_event.is_set();
    if (ctx.reply_queue.size() == before) {
        EXPECT_FALSE(signalled) << "signalled without queueing";
        return verdict::ignored;
    }
    EXPECT_EQ(ctx.reply_queue.size(), before + 1);
    const vrk_loconet_msg& kept = ctx.reply_queue.back();
    EXPECT_EQ(kept.failed, msg.failed) << "the offered record itself carries the mark";
    EXPECT_EQ(std::memcmp(kept.raw, msg.raw, msg_raw_size), 0);
    if (kept.failed) {
        EXPECT_TRUE(signalled);
        return verdict::refused;
    }
    return signalled ? verdict::queued : verdict::interim;
}

struct filter_case {
    const char* what;
    const char* command; // without checksum; "" for nothing sent yet
    const char* reply;   // without checksum
    verdict expected;
};

// Slot data layouts, 13 bytes before the checksum:
//   E7 0E <slot> <stat1> <adr> <spd> <dirf> <trk> <ss2> <adr2> <snd> <id1> <id2>
//   E7 0E 7B <rate> <frac lo> <frac hi> <mins> <trk> <hours> <days> <cntrl> <id1> <id2>
//   E7 0E 7C <pcmd> <pstat> <hopsa> <lopsa> <trk> <cvh> <cvl> <data> <id1> <id2>
// clang-format off
const filter_case cases[] = {
    {"unlink: slot data of any slot", "B8 03 05", "E7 0E 09 33 03 00 00 07 00 00 00 00 00", verdict::queued},
    {"unlink: refused", "B8 03 05", "B4 38 00", verdict::refused},
    {"unlink: other ack1", "B8 03 05", "B4 38 01", verdict::ignored},
    {"unlink: ack for link", "B8 03 05", "B4 39 00", verdict::ignored},
    {"link: slot data", "B9 03 05", "E7 0E 05 33 03 00 00 07 00 00 00 00 00", verdict::queued},
    {"link: refused", "B9 03 05", "B4 39 00", verdict::refused},
    {"link: other ack1", "B9 03 05", "B4 39 7F", verdict::ignored},
    {"move: slot data", "BA 03 00", "E7 0E 03 33 03 00 00 07 00 00 00 00 00", verdict::queued},
    {"move: refused", "BA 03 00", "B4 3A 00", verdict::refused},
    {"move: accepted", "BA 03 00", "B4 3A 7F", verdict::queued},
    {"move: ack for rq_sl_data", "BA 03 00", "B4 3B 00", verdict::ignored},
    {"read slot 3: slot 3", "BB 03 00", "E7 0E 03 03 03 00 00 07 00 00 00 00 00", verdict::queued},
    {"read slot 3: slot 4", "BB 03 00", "E7 0E 04 03 03 00 00 07 00 00 00 00 00", verdict::ignored},
    {"read slot 3: an ack", "BB 03 00", "B4 3B 00", verdict::ignored},
    {"read slot 3: its own echo", "BB 03 00", "BB 03 00", verdict::ignored},
    {"read slot 3: clock reply with rate 3", "BB 03 00", "E7 0E 7B 03 00 03 00 07 00 00 40 00 00", verdict::ignored},
    {"read slot 3: programmer reply with pcmd 3", "BB 03 00", "E7 0E 7C 03 00 00 03 07 00 00 00 00 00", verdict::ignored},
    {"read clock slot: clock reply", "BB 7B 00", "E7 0E 7B 03 00 03 00 07 00 00 40 00 00", verdict::queued},
    {"read clock slot: programmer reply", "BB 7B 00", "E7 0E 7C 03 00 00 03 07 00 00 00 00 00", verdict::ignored},
    {"read programmer slot: programmer reply", "BB 7C 00", "E7 0E 7C 00 00 00 00 07 00 00 00 00 00", verdict::queued},
    {"read programmer slot: clock reply", "BB 7C 00", "E7 0E 7B 03 00 03 00 07 00 00 40 00 00", verdict::ignored},
    {"switch state: closed", "BC 00 00", "B4 3C 30", verdict::queued},
    {"switch state: refused", "BC 00 00", "B4 3C 00", verdict::refused},
    {"switch state: ack for sw_ack", "BC 00 00", "B4 3D 7F", verdict::ignored},
    {"switch ack: accepted", "BD 00 10", "B4 3D 7F", verdict::queued},
    {"switch ack: refused", "BD 00 10", "B4 3D 00", verdict::refused},
    {"switch ack: other ack1", "BD 00 10", "B4 3D 10", verdict::ignored},
    {"switch ack: ack for sw_state", "BD 00 10", "B4 3C 7F", verdict::ignored},
    {"loco 3: slot holding loco 3", "BF 00 03", "E7 0E 07 03 03 00 00 07 00 00 00 00 00", verdict::queued},
    {"loco 3: slot holding loco 4", "BF 00 03", "E7 0E 07 03 04 00 00 07 00 00 00 00 00", verdict::ignored},
    {"loco 3: slot holding loco 131", "BF 00 03", "E7 0E 07 03 03 00 00 07 00 01 00 00 00", verdict::ignored},
    {"loco 3: no free slot", "BF 00 03", "B4 3F 00", verdict::refused},
    {"loco 3: any ack1 means no slot", "BF 00 03", "B4 3F 7F", verdict::refused},
    {"loco 3: ack for a slot write", "BF 00 03", "B4 6F 00", verdict::ignored},
    {"loco 3: clock reply whose minutes read 3", "BF 00 03", "E7 0E 7B 00 00 03 00 07 00 00 40 00 00", verdict::ignored},
    {"loco 3: programmer reply for ops address 3", "BF 00 03", "E7 0E 7C 00 00 00 03 07 00 00 00 00 00", verdict::ignored},
    {"programmer task: accepted", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 6F 01", verdict::interim},
    {"programmer task: accepted blind", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 6F 40", verdict::interim},
    {"programmer task: busy", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 6F 00", verdict::refused},
    {"programmer task: not implemented", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 6F 7F", verdict::refused},
    {"programmer task: other ack1", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 6F 10", verdict::ignored},
    {"programmer task: ack with lopc 7F", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "B4 7F 01", verdict::ignored},
    {"programmer task: final reply", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "E7 0E 7C 23 00 00 00 07 00 00 05 7F 7F", verdict::queued},
    // Stations put other bytes in HOPSA/LOPSA of their replies on the programming track (a
    // DCS240 02 or 03): the address counts on the main only.
    {"programmer task: reply with other address bytes", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "E7 0E 7C 23 00 00 03 07 00 00 05 7F 7F", verdict::queued},
    // On the main, loco 1234 (HOPSA 09, LOPSA 52), CV3.
    {"ops write blind: accepted blind ends it", "EF 0E 7C 64 00 09 52 00 00 02 05 00 00", "B4 6F 40", verdict::queued},
    {"ops write with feedback: accepted blind ends it", "EF 0E 7C 6C 00 09 52 00 00 02 05 00 00", "B4 6F 40", verdict::queued},
    {"ops read: accepted blind ends it", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "B4 6F 40", verdict::queued},
    {"ops read: accepted, the answer to come", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "B4 6F 01", verdict::interim},
    {"ops read: not implemented", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "B4 6F 7F", verdict::refused},
    {"ops read: busy", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "B4 6F 00", verdict::refused},
    {"ops read: the loco's answer", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "E7 0E 7C 2C 00 09 52 07 00 02 07 00 00", verdict::queued},
    {"ops read: another loco's answer", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "E7 0E 7C 2C 00 00 03 07 00 02 07 00 00", verdict::ignored},
    {"ops read: a programming track reply", "EF 0E 7C 2C 00 09 52 00 00 02 00 00 00", "E7 0E 7C 28 00 09 52 07 00 02 07 00 00", verdict::ignored},
    {"paged read: an ops reply for the CV", "EF 0E 7C 20 00 00 00 00 00 02 00 00 00", "E7 0E 7C 2C 00 00 00 07 00 02 07 00 00", verdict::ignored},
    {"programmer task: final reply for another CV", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "E7 0E 7C 23 00 00 00 07 00 07 0D 7F 7F", verdict::ignored},
    {"programmer read: the final reply of a write", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "E7 0E 7C 63 00 00 00 07 00 00 05 7F 7F", verdict::ignored},
    {"programmer task: ordinary slot data", "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", "E7 0E 00 03 00 00 00 07 00 00 00 00 00", verdict::ignored},
    {"clock write: clock reply", "EF 0E 7B 03 00 00 00 07 00 00 40 00 00", "E7 0E 7B 03 00 03 00 07 00 00 40 00 00", verdict::queued},
    {"clock write: slot data", "EF 0E 7B 03 00 00 00 07 00 00 40 00 00", "E7 0E 03 03 03 00 00 07 00 00 00 00 00", verdict::ignored},
    {"clock write: an ack", "EF 0E 7B 03 00 00 00 07 00 00 40 00 00", "B4 6F 7F", verdict::ignored},
    {"slot write: accepted", "EF 0E 03 03 03 00 00 07 00 00 00 00 00", "B4 6F 7F", verdict::queued},
    {"slot write: refused", "EF 0E 03 03 03 00 00 07 00 00 00 00 00", "B4 6F 00", verdict::refused},
    {"slot write: ack for another opcode", "EF 0E 03 03 03 00 00 07 00 00 00 00 00", "B4 3F 7F", verdict::ignored},
    {"slot write: slot data", "EF 0E 03 03 03 00 00 07 00 00 00 00 00", "E7 0E 03 03 03 00 00 07 00 00 00 00 00", verdict::ignored},
    {"power on: an ack", "83", "B4 03 7F", verdict::ignored},
    {"power on: slot data", "83", "E7 0E 03 03 03 00 00 07 00 00 00 00 00", verdict::ignored},
    {"switch request: refused switch ack", "B0 00 30", "B4 30 00", verdict::ignored},
    {"nothing sent: slot data", "", "E7 0E 03 03 03 00 00 07 00 00 00 00 00", verdict::ignored},
    {"nothing sent: an ack", "", "B4 3F 00", verdict::ignored},
};
// clang-format on

} // namespace

TEST(ReplyFilter, EveryRow) {
    for (const filter_case& c : cases) {
        vrk_loconet_ctx ctx(false);
        if (*c.command != '\0') ctx.last_cmd = decoded(with_checksum(c.command));
        ctx.last_cmd.stamp = 1000;
        vrk_loconet_msg msg = decoded(with_checksum(c.reply));
        msg.stamp = 1000;
        EXPECT_STREQ(name_of(offer(ctx, msg)), name_of(c.expected)) << c.what;
    }
}

TEST(ReplyFilter, AProgrammerTaskQueuesItsAcknowledgementThenEndsOnTheFinalReply) {
    vrk_loconet_ctx ctx(false);
    ctx.last_cmd = decoded(with_checksum("EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F"));
    ctx.last_cmd.stamp = 5;
    vrk_loconet_msg ack = decoded(with_checksum("B4 6F 01"));
    vrk_loconet_msg reply = decoded(with_checksum("E7 0E 7C 23 00 00 00 07 00 00 05 7F 7F"));
    ack.stamp = reply.stamp = 6;
    ctx.on_receive(ack);
    EXPECT_FALSE(ctx.send_event.is_set());
    ctx.on_receive(reply);
    EXPECT_TRUE(ctx.send_event.is_set());
    ASSERT_EQ(ctx.reply_queue.size(), 2u);
    EXPECT_EQ(ctx.reply_queue[0].opc, OPC_LONG_ACK);
    EXPECT_EQ(ctx.reply_queue[1].opc, OPC_SL_RD_DATA);
    EXPECT_EQ(ctx.reply_queue[1].u.prog.cv_data, 5);
}

// An acknowledgement names only the request's opcode: it answers the oldest request of its
// kind that crossed the bus, ours (its echo) or another node's.
TEST(ReplyFilter, AnAcknowledgementAnswersTheOldestRequestOfItsKind) {
    struct step {
        const char* wire; // without checksum
        std::uint32_t stamp;
    };
    struct script {
        const char* what;
        const char* command;
        std::vector<step> before; // offered before the last message
        const char* last;
        verdict expected;
    };
    const script scripts[] = {
        {"switch state: another node's query first",
         "BC 00 00",
         {{"BC 06 00", 1001}, {"BC 00 00", 1002}, {"B4 3C 50", 1003}},
         "B4 3C 30",
         verdict::queued},
        {"switch state: the other node's answer",
         "BC 00 00",
         {{"BC 06 00", 1001}, {"BC 00 00", 1002}},
         "B4 3C 50",
         verdict::ignored},
        {"switch state: asked before our command was stamped",
         "BC 00 00",
         {{"BC 06 00", 990}, {"BC 00 00", 1001}},
         "B4 3C 50",
         verdict::ignored},
        {"switch state: a query long unanswered is not waited for",
         "BC 00 00",
         {{"BC 06 00", 1}, {"BC 00 00", 1500}},
         "B4 3C 30",
         verdict::queued},
        {"switch ack: another node's request refused first",
         "BD 00 30",
         {{"BD 06 30", 1001}, {"BD 00 30", 1002}, {"B4 3D 00", 1003}},
         "B4 3D 7F",
         verdict::queued},
        {"loco address: another's no-free-slot answer",
         "BF 00 03",
         {{"BF 00 05", 1001}, {"BF 00 03", 1002}},
         "B4 3F 00",
         verdict::ignored},
        {"loco address: another's request answered with its slot",
         "BF 00 03",
         {{"BF 00 05", 1001}, {"BF 00 03", 1002}, {"E7 0E 08 03 05 00 00 07 00 00 00 00 00", 1003}},
         "B4 3F 00",
         verdict::refused},
        {"programmer: another throttle's slot write acknowledged first",
         "EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F",
         {{"EF 0E 05 03 05 00 00 07 00 00 00 00 00", 1001},
          {"EF 0E 7C 23 00 00 00 07 00 00 00 7F 7F", 1002},
          {"B4 6F 7F", 1003}},
         "B4 6F 01",
         verdict::interim},
    };
    for (const script& sc : scripts) {
        vrk_loconet_ctx ctx(false);
        ctx.last_cmd = decoded(with_checksum(sc.command));
        ctx.last_cmd.stamp = 1000;
        for (const step& st : sc.before) {
            vrk_loconet_msg m = decoded(with_checksum(st.wire));
            m.stamp = st.stamp;
            ctx.on_receive(m);
        }
        ctx.reply_queue.clear();
        vrk_loconet_msg msg = decoded(with_checksum(sc.last));
        msg.stamp = 1600;
        EXPECT_STREQ(name_of(offer(ctx, msg)), name_of(sc.expected)) << sc.what;
    }
}

TEST(ReplyFilter, TimeTestIsWrapAware) {
    struct row {
        std::uint32_t command, message;
        bool judged;
    };
    const row rows[] = {
        {1000, 999, false},
        {1000, 1000, true},
        {1000, 1001, true},
        {0xFFFF'FFFEu, 0xFFFF'FFFDu, false},
        {0xFFFF'FFFEu, 0xFFFF'FFFFu, true},
        {0xFFFF'FFFEu, 0x0000'0003u, true},  // dispatched just after the wrap
        {0x0000'0003u, 0xFFFF'FFFEu, false}, // stamped before the command, across the wrap
    };
    for (const row& r : rows) {
        vrk_loconet_ctx ctx(false);
        ctx.last_cmd = decoded(with_checksum("BB 03 00"));
        ctx.last_cmd.stamp = r.command;
        vrk_loconet_msg msg = decoded(with_checksum("E7 0E 03 03 03 00 00 07 00 00 00 00 00"));
        msg.stamp = r.message;
        ctx.on_receive(msg);
        EXPECT_EQ(ctx.reply_queue.size(), r.judged ? 1u : 0u)
            << std::hex << "command " << r.command << " message " << r.message;
    }
}

TEST(ReplyFilter, AcceptAllKeepsEveryMessageInOrderAndSignalsEachTime) {
    vrk_loconet_ctx ctx(true);
    ctx.last_cmd = decoded(with_checksum("BB 03 00"));
    ctx.last_cmd.stamp = 1000;
    const char* offered[] = {"BB 03 00", "B4 3F 00", "E7 0E 04 03 03 00 00 07 00 00 00 00 00",
                             "83"};
    for (const char* text : offered) {
        vrk_loconet_msg msg = decoded(with_checksum(text));
        msg.stamp = 1; // long before the command: accept-all applies no time test
        ctx.send_event.reset();
        ctx.on_receive(msg);
        EXPECT_TRUE(ctx.send_event.is_set()) << text;
    }
    ASSERT_EQ(ctx.reply_queue.size(), 4u);
    EXPECT_EQ(ctx.reply_queue[0].opc, OPC_RQ_SL_DATA);
    EXPECT_EQ(ctx.reply_queue[1].opc, OPC_LONG_ACK);
    EXPECT_FALSE(ctx.reply_queue[1].failed);
    EXPECT_EQ(ctx.reply_queue[2].opc, OPC_SL_RD_DATA);
    EXPECT_EQ(ctx.reply_queue[3].opc, OPC_GPON);
}
