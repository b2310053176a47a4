// Framing of a received byte stream, written as scripts: bytes arrive, a step runs, and the
// step's outcome and the bytes it took are checked.
#include "msg/framing.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <string>
#include <vector>

using msgtest::bytes;
using msgtest::from_hex;
using msgtest::to_hex;

namespace {

struct step {
    std::string arrive; // bytes appended before the step
    take_result result;
    std::string taken; // the bytes a taken step stores, from raw[0] on
};

struct script {
    const char* name;
    std::vector<step> steps;
    std::string left; // what the queue holds afterwards
};

std::string filler(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += " 11";
    return s;
}

// clang-format off
const script scripts[] = {
    {"two_byte_message", {{"83 7C", take_result::taken, "83 7C"}}, ""},
    {"waits_for_the_rest",
     {{"83", take_result::incomplete, ""}, {"7C", take_result::taken, "83 7C"}},
     ""},
    {"strays_are_dropped_one_per_step",
     {{"7F 12 83 7C", take_result::discarded, ""},
      {"", take_result::discarded, ""},
      {"", take_result::taken, "83 7C"}},
     ""},
    {"count_byte_unread_until_three_bytes", {{"E7 0E", take_result::incomplete, ""}}, "E7 0E"},
    {"variable_waits_for_its_count",
     {{"E7 0E 03 33 02 45 25 0D 11 01 0A 12 34", take_result::incomplete, ""},
      {"75 83", take_result::taken, "E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75"}},
     "83"},
    {"count_two_takes_two",
     {{"E7 02 55", take_result::taken, "E7 02"}, {"", take_result::discarded, ""}},
     ""},
    {"count_zero_and_one_take_two",
     {{"E0 00 E1 01 7F", take_result::taken, "E0 00"},
      {"", take_result::taken, "E1 01"},
      {"", take_result::discarded, ""}},
     ""},
    {"six_byte_class_taken_whole",
     {{"C1 01 02 03 04", take_result::incomplete, ""},
      {"05 83", take_result::taken, "C1 01 02 03 04 05"}},
     "83"},
    {"count_127_is_the_longest",
     {{"E0 7F" + filler(124), take_result::incomplete, ""},
      {"11 83", take_result::taken, "E0 7F" + filler(125)}},
     "83"},
    // Every byte with bit 7 set is an opcode: one inside a message means bytes were lost,
    // and the partial message is refused there instead of swallowing what follows.
    {"lost_tail_breaks_off_at_the_next_opcode",
     {{"A0 01 83 7C", take_result::broken, "A0 01"}, {"", take_result::taken, "83 7C"}},
     ""},
    {"broken_off_as_soon_as_the_opcode_arrives",
     {{"B4 01 25", take_result::incomplete, ""},
      {"E7 0E 7C", take_result::broken, "B4 01 25"},
      {"", take_result::incomplete, ""}},
     "E7 0E 7C"},
    {"opcode_bytes_inside_messages_begin_new_ones",
     {{"B0 E7 0E 85 7A", take_result::broken, "B0"},
      {"", take_result::broken, "E7 0E"},
      {"", take_result::taken, "85 7A"}},
     ""},
    {"variable_message_broken_after_its_count",
     {{"E7 0E 03 33 02 B2 05 10 58", take_result::broken, "E7 0E 03 33 02"},
      {"", take_result::taken, "B2 05 10 58"}},
     ""},
    // A count byte with bit 7 set is the next opcode, seen before three bytes are in.
    {"count_byte_with_bit_7_breaks_off_the_opcode",
     {{"E7 90", take_result::broken, "E7"},
      {"6F", take_result::taken, "90 6F"},
      {"B2 05", take_result::incomplete, ""},
      {"10 58", take_result::taken, "B2 05 10 58"}},
     ""},
    {"count_81_is_the_busy_opcode",
     {{"E7 81 7E 83 7C", take_result::broken, "E7"},
      {"", take_result::taken, "81 7E"},
      {"", take_result::taken, "83 7C"}},
     ""},
    {"count_FF_breaks_off_the_opcode",
     {{"FF FF 00", take_result::broken, "FF"}, {"", take_result::incomplete, ""}},
     "FF 00"},
};
// clang-format on

// Keeps the test names readable in ctest.
void PrintTo(const script& c, std::ostream* os) {
    *os << c.name;
}

class Framing : public ::testing::TestWithParam<script> {};

// Each script runs twice: on a fresh queue and on one whose head sits just before the end
// of its storage, so that every message straddles the wrap.
void run(const script& s, std::size_t head_offset) {
    vrk_byte_queue q(16);
    const bytes pad(head_offset, 0x00);
    q.append(pad.data(), pad.size());
    for (std::size_t i = 0; i < head_offset; ++i)
        q.pop_front();

    int n = 0;
    for (const step& st : s.steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        const bytes in = from_hex(st.arrive);
        q.append(in.data(), in.size());
        const std::size_t before = q.size();
        vrk_loconet_msg m;
        const take_result r = take_msg(q, m);
        ASSERT_EQ(r, st.result);
        const bytes want = from_hex(st.taken);
        switch (r) {
        case take_result::taken:
        case take_result::broken:
            EXPECT_EQ(to_hex(m.raw, want.size()), st.taken);
            EXPECT_TRUE(msgtest::all_zero(m.raw + want.size(), msg_raw_size - want.size()));
            EXPECT_EQ(before - q.size(), want.size());
            break;
        case take_result::discarded:
            EXPECT_EQ(before - q.size(), 1u);
            break;
        case take_result::incomplete:
            EXPECT_EQ(q.size(), before);
            break;
        }
        // Framing fills raw only; decoding sets the rest.
        EXPECT_EQ(m.len, 0);
        EXPECT_EQ(m.opc, 0);
    }
    bytes rest;
    for (std::size_t i = 0; i < q.size(); ++i)
        rest.push_back(q.at(i));
    EXPECT_EQ(to_hex(rest), s.left);
}

TEST_P(Framing, Script) {
    {
        SCOPED_TRACE("fresh queue");
        run(GetParam(), 0);
    }
    {
        SCOPED_TRACE("head before the wrap");
        run(GetParam(), 15);
    }
}

TEST(FramingEmptyQueue, IsIncompleteAndStaysEmpty) {
    vrk_byte_queue q(16);
    const bytes in = from_hex("7E");
    q.append(in.data(), in.size());
    q.pop_front(); // the storage still holds 0x7E, a stray, at the head position
    vrk_loconet_msg m;
    EXPECT_EQ(take_msg(q, m), take_result::incomplete);
    EXPECT_EQ(q.size(), 0u);
    const bytes gpon = from_hex("83 7C");
    q.append(gpon.data(), gpon.size());
    EXPECT_EQ(take_msg(q, m), take_result::taken);
    EXPECT_EQ(to_hex(m.raw, 2), "83 7C");
}

INSTANTIATE_TEST_SUITE_P(Scripts, Framing, ::testing::ValuesIn(scripts), msgtest::case_name{});

} // namespace
