// Whose request an acknowledgement answers, as scripts of requests and answers on the bus
// with their dispatch stamps (ms). Serial 7 is our command; 0 another node's request.
#include "drv/answer_ledger.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using verdict = vrk_answer_ledger::verdict;

struct step {
    char what; // 'q': a request crossed the bus; 'a': an acknowledgement came; 's': a slot answer
    std::uint8_t opc;
    std::uint32_t at;
    std::uint64_t serial;             // q: whose; a: our command's
    verdict expected = verdict::ours; // a
    bool final = true;                // a
    std::uint16_t adr = 0;
};

struct script {
    const char* name;
    std::vector<step> steps;
};

constexpr std::uint8_t sw_state = 0xBC, prog = 0xEF, loco = 0xBF;

const script scripts[] = {
    {"both answered, in turn",
     {{'q', sw_state, 0, 0},
      {'q', sw_state, 3, 7},
      {'a', 0x3C, 8, 7, verdict::theirs},
      {'a', 0x3C, 12, 7, verdict::ours}}},
    {"ours first, then theirs",
     {{'q', sw_state, 0, 7},
      {'q', sw_state, 2, 0},
      {'a', 0x3C, 6, 7, verdict::ours},
      {'a', 0x3C, 9, 7, verdict::theirs}}},
    {"theirs unanswered, a third query's answer is not taken for ours",
     {{'q', sw_state, 0, 0},
      {'q', sw_state, 3, 7},
      {'a', 0x3C, 8, 7, verdict::theirs},
      {'q', sw_state, 20, 0},
      {'a', 0x3C, 25, 7, verdict::ambiguous}}},
    {"theirs unanswered and aged out by the learned answer time",
     {{'q', sw_state, 0, 5},
      {'a', 0x3C, 10, 5, verdict::ours}, // learned: 10 ms
      {'q', sw_state, 200, 0},
      {'q', sw_state, 400, 7},
      {'a', 0x3C, 405, 7, verdict::ours}}},
    {"theirs unanswered but not yet aged out before any answer was learned",
     {{'q', sw_state, 0, 0}, {'q', sw_state, 400, 7}, {'a', 0x3C, 405, 7, verdict::theirs}}},
    {"an answer whose request was never seen is ours", {{'a', 0x3C, 5, 7, verdict::ours}}},
    {"an earlier command's request is not ours",
     {{'q', sw_state, 0, 6},
      {'q', sw_state, 4, 7},
      {'a', 0x3C, 8, 7, verdict::theirs},
      {'a', 0x3C, 11, 7, verdict::ours}}},
    {"an interim programmer acknowledgement contests nothing",
     {{'q', prog, 0, 0},
      {'q', prog, 2, 7},
      {'a', 0x6F, 5, 7, verdict::theirs, false},
      {'q', prog, 20, 0},
      {'a', 0x6F, 25, 7, verdict::ours, false}}},
    {"a loco-address request answered with its slot is struck off",
     {{'q', loco, 0, 0, verdict::ours, true, 3},
      {'q', loco, 1, 7, verdict::ours, true, 5},
      {'s', 0, 4, 0, verdict::ours, true, 3},
      {'a', 0x3F, 6, 7, verdict::ours}}},
    {"other kinds stand apart",
     {{'q', 0xBD, 0, 0}, {'q', sw_state, 1, 7}, {'a', 0x3C, 5, 7, verdict::ours}}},
};

const char* name_of(verdict v) {
    switch (v) {
    case verdict::ours:
        return "ours";
    case verdict::theirs:
        return "theirs";
    case verdict::ambiguous:
        return "ambiguous";
    }
    return "?";
}

TEST(AnswerLedger, CreditsEachAcknowledgementAsTheBusOrderAndTheStationsTimeAllow) {
    for (const script& sc : scripts) {
        vrk_answer_ledger ledger;
        int n = 0;
        for (const step& s : sc.steps) {
            ++n;
            if (s.what == 'q') ledger.asked(s.opc, s.at, s.serial, s.adr);
            if (s.what == 's') ledger.slot_answered(s.adr);
            if (s.what == 'a') {
                EXPECT_STREQ(name_of(ledger.credit(s.opc, s.at, s.serial, s.final)),
                             name_of(s.expected))
                    << sc.name << ", step " << n;
            }
        }
    }
}

TEST(AnswerLedger, AContestedCommandKnowsUntilWhenTheStationWouldHaveAnsweredIt) {
    vrk_answer_ledger ledger;
    EXPECT_EQ(ledger.answer_time(), vrk_answer_ledger::answer_limit_ms);
    ledger.asked(sw_state, 0, 5);
    ASSERT_EQ(ledger.credit(0x3C, 40, 5, true), verdict::ours);
    EXPECT_EQ(ledger.answer_time(), 120u); // three times the slowest answer seen
    ledger.asked(sw_state, 1000, 0);
    ledger.asked(sw_state, 1003, 7);
    EXPECT_FALSE(ledger.contested_until(7));
    ASSERT_EQ(ledger.credit(0x3C, 1008, 7, true), verdict::theirs);
    EXPECT_EQ(ledger.contested_until(7), 1003u + 120u);
    EXPECT_FALSE(ledger.contested_until(8)); // the next command starts uncontested
    // Past the window, ours is given up: a late answer goes to nobody's request.
    ledger.asked(sw_state, 1200, 0);
    EXPECT_EQ(ledger.credit(0x3C, 1204, 7, true), verdict::theirs);
}

TEST(AnswerLedger, StampsAcrossTheTickWrapAgeAsAnyOthers) {
    vrk_answer_ledger ledger;
    const std::uint32_t t = 0xFFFFFFF0u;
    ledger.asked(sw_state, t, 5);
    ASSERT_EQ(ledger.credit(0x3C, t + 10, 5, true), verdict::ours);
    ledger.asked(sw_state, t + 20, 0); // unanswered
    ledger.asked(sw_state, t + 300, 7);
    EXPECT_EQ(ledger.credit(0x3C, t + 304, 7, true), verdict::ours);
}

} // namespace
