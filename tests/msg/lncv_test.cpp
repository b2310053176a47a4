// LNCV messages against captures of real modules and programmers (Traintastic's LNCV notes,
// a Lissy receiver's session, an IntelliBox reply), and the reply rule as a table of request,
// message and verdict.
#include "msg/lncv.hpp"
#include "msg/module_reply.hpp"
#include "tests/msg/msg_test_support.hpp"

namespace {

using namespace msgtest;
namespace lncv = ferrovane::msg::lncv;
using ferrovane::msg::module_answer;

bytes wire(const lncv::frame& f) {
    return {f.begin(), f.end()};
}

TEST(Lncv, RequestsAreBuiltAsRealProgrammersSendThem) {
    // Write LNCV 1 = 5 of article 6312; read LNCV 1313 of 6312/0; programming start of
    // 6861/1; read LNCV 1 of 6388/15.
    EXPECT_EQ(wire(lncv::write(6312, 1, 5)),
              from_hex("ED 0F 01 05 00 20 01 28 18 01 00 05 00 00 0C"));
    EXPECT_EQ(wire(lncv::read(6312, 0, 1313)),
              from_hex("ED 0F 01 05 00 21 01 28 18 21 05 00 00 00 2D"));
    EXPECT_EQ(wire(lncv::prog_on(6861, 1)),
              from_hex("ED 0F 01 05 00 21 41 4D 1A 00 00 01 00 00 2F"));
    EXPECT_EQ(wire(lncv::read(6388, 15, 1)),
              from_hex("ED 0F 01 05 00 21 01 74 18 01 00 0F 00 00 5B"));
    // A value with every eighth bit set travels in PXCT1.
    const auto w = lncv::parse(wire(lncv::write(0xFFFE, 0x8080, 0xFFFF)));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->article, 0xFFFE);
    EXPECT_EQ(w->lncv, 0x8080);
    EXPECT_EQ(w->value, 0xFFFF);
    EXPECT_EQ(lncv::kind_of(*w), lncv::kind::write);
}

TEST(Lncv, RepliesParseAndAModuleAnswersTheIntelliboxThrottle) {
    // An IntelliBox's module (article 5039) answering with its address; a Lissy's LNCV 1.
    const auto r = lncv::parse(from_hex("E5 0F 05 49 4B 1F 01 2F 13 00 00 01 00 00 31"));
    ASSERT_TRUE(r);
    EXPECT_EQ(lncv::kind_of(*r), lncv::kind::reply);
    EXPECT_EQ(r->article, 5039);
    EXPECT_EQ(r->lncv, 0);
    EXPECT_EQ(r->value, 1);
    const auto lissy = lncv::parse(from_hex("E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58"));
    ASSERT_TRUE(lissy);
    lncv::message asked;
    EXPECT_EQ(wire(lncv::reply(asked, 6861, 1, 2, 0)),
              from_hex("E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58"));
    // Not LNCV: another count, another opcode, too short.
    EXPECT_FALSE(lncv::parse(from_hex("E5 10 50 51 01 00 02 03 00 00 10 00 00 00 00 1B")));
    EXPECT_FALSE(lncv::parse(from_hex("B4 6D 7F 5B")));
    EXPECT_FALSE(lncv::parse(from_hex("ED 0F 01 05 00")));
}

struct answer_case {
    const char* what;
    bytes request;
    bytes message;
    module_answer expected;
};

TEST(Lncv, RepliesAreJudgedAgainstTheirRequest) {
    const bytes read3 = wire(lncv::read(6312, 1, 3));
    const bytes write3 = wire(lncv::write(6312, 3, 7));
    const bytes on = wire(lncv::prog_on(6312, 1));
    const bytes discover = wire(lncv::prog_on(6312, lncv::every));
    const bytes all = wire(lncv::prog_on(lncv::every, lncv::every));
    const lncv::message pc;
    const bytes value3 = wire(lncv::reply(pc, 6312, 3, 42, 0));
    const bytes address1 = wire(lncv::reply(pc, 6312, 0, 1, 0));
    const bytes address2 = wire(lncv::reply(pc, 6312, 0, 2, 0x80));
    const bytes other_article = wire(lncv::reply(pc, 5039, 3, 42, 0));
    const answer_case cases[] = {
        {"read: its value", read3, value3, module_answer::final},
        {"read: another LNCV's", read3, wire(lncv::reply(pc, 6312, 4, 42, 0)), module_answer::none},
        {"read: another article's", read3, other_article, module_answer::none},
        {"read: no such LNCV", read3, from_hex("B4 6D 01 27"), module_answer::refused},
        {"read: an ack of another opcode", read3, from_hex("B4 6F 01 25"), module_answer::none},
        {"read: its own echo", read3, read3, module_answer::none},
        {"write: done", write3, from_hex("B4 6D 7F 59"), module_answer::final},
        {"write: read-only", write3, from_hex("B4 6D 02 24"), module_answer::refused},
        {"write: out of range", write3, from_hex("B4 6D 03 25"), module_answer::refused},
        {"write: a reply is no answer", write3, value3, module_answer::none},
        {"prog on: its module", on, address1, module_answer::final},
        {"prog on: another address", on, address2, module_answer::none},
        {"prog on: a read reply", on, value3, module_answer::none},
        {"prog on: an ack", on, from_hex("B4 6D 7F 59"), module_answer::none},
        {"discover: any address", discover, address2, module_answer::final},
        {"discover: another article", discover, wire(lncv::reply(pc, 5039, 0, 1, 0)),
         module_answer::none},
        {"discover every article", all, wire(lncv::reply(pc, 5039, 0, 1, 0)), module_answer::final},
    };
    for (const answer_case& c : cases)
        EXPECT_EQ(lncv::answer(c.request, c.message), c.expected) << c.what;
}

TEST(Lncv, TheRuleClaimsRequestsOnly) {
    struct claim {
        bytes cmd;
        bool claimed, waits, acked;
    };
    const lncv::message pc;
    const claim claims[] = {
        {wire(lncv::read(6312, 1, 3)), true, true, true},
        {wire(lncv::write(6312, 3, 7)), true, true, true},
        {wire(lncv::prog_on(6312, 1)), true, true, false},
        {wire(lncv::prog_off(6312, 1)), true, false, false},
        // JMRI ends a session with a peer transfer.
        {from_hex("E5 0F 01 05 00 21 03 7F 7F 00 00 01 00 40 72"), true, false, false},
        {wire(lncv::reply(pc, 6312, 3, 42, 0)), false, false, false},
        // A DCC packet is OPC_IMM_PACKET too, and none of the rule's.
        {from_hex("ED 0B 7F 30 01 01 71 1F 00 00 38"), false, false, false},
    };
    for (const claim& c : claims) {
        const auto r = lncv::as_request(c.cmd);
        ASSERT_EQ(r.has_value(), c.claimed) << testing::PrintToString(c.cmd);
        EXPECT_EQ(ferrovane::msg::module_rule_of(c.cmd) != nullptr, c.claimed);
        if (!r) continue;
        EXPECT_EQ(r->waits, c.waits) << testing::PrintToString(c.cmd);
        EXPECT_EQ(r->acked, c.acked) << testing::PrintToString(c.cmd);
    }
}

} // namespace
