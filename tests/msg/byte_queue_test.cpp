// The receive byte queue: order across the wrap, growth, and no allocation in steady state.
// This binary links the benchmarks' counting operator new.
#include "bench/alloc_count.hpp"
#include "msg/framing.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <numeric>

using msgtest::bytes;
using msgtest::from_hex;
using msgtest::to_hex;

namespace {

bytes contents(const vrk_byte_queue& q) {
    bytes out;
    for (std::size_t i = 0; i < q.size(); ++i)
        out.push_back(q.at(i));
    return out;
}

bytes run(std::uint8_t first, std::size_t n) {
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// A 16-byte queue whose head sits at position 10, so the next 6 appended bytes fill the
// storage to its end and the rest wrap to the start.
void place_head_at_10(vrk_byte_queue& q) {
    const bytes pad(10, 0xEE);
    q.append(pad.data(), pad.size());
    for (int i = 0; i < 10; ++i)
        q.pop_front();
    ASSERT_TRUE(q.empty());
    ASSERT_EQ(q.capacity(), 16u);
}

} // namespace

TEST(ByteQueue, KeepsOrderAcrossTheWrap) {
    vrk_byte_queue q(16);
    place_head_at_10(q);
    const bytes in = run(0x01, 12);
    q.append(in.data(), in.size());
    EXPECT_EQ(q.capacity(), 16u);
    EXPECT_EQ(q.size(), 12u);
    EXPECT_EQ(to_hex(contents(q)), "01 02 03 04 05 06 07 08 09 0A 0B 0C");
    EXPECT_EQ(q.front(), 0x01);

    // One run out straddling the end of the storage, then single bytes.
    bytes out(8, 0);
    q.pop_front(out.data(), out.size());
    EXPECT_EQ(to_hex(out), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(q.front(), 0x09);
    q.pop_front();
    EXPECT_EQ(to_hex(contents(q)), "0A 0B 0C");
    EXPECT_EQ(q.capacity(), 16u);
}

TEST(ByteQueue, GrowsWithoutLosingWrappedBytes) {
    vrk_byte_queue q(16);
    place_head_at_10(q);
    const bytes first = run(0x01, 12); // wrapped: 6 at the end, 6 at the start
    q.append(first.data(), first.size());
    const bytes second = run(0x0D, 10);
    q.append(second.data(), second.size());
    EXPECT_EQ(q.capacity(), 32u);
    EXPECT_EQ(to_hex(contents(q)),
              "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16");

    const bytes big = run(0x17, 200);
    q.append(big.data(), big.size());
    EXPECT_EQ(q.capacity(), 256u);
    EXPECT_EQ(q.size(), 222u);
    bytes out(222);
    q.pop_front(out.data(), out.size());
    EXPECT_EQ(out, run(0x01, 222));
    EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, FillsToCapacityBeforeGrowing) {
    vrk_byte_queue q(16);
    place_head_at_10(q);
    const bytes in = run(0x01, 16);
    q.append(in.data(), in.size());
    EXPECT_EQ(q.capacity(), 16u);
    EXPECT_EQ(contents(q), in);
    q.push_back(0x11);
    EXPECT_EQ(q.capacity(), 32u);
    EXPECT_EQ(contents(q), run(0x01, 17));
}

TEST(ByteQueue, EmptyRunsAndClear) {
    vrk_byte_queue q(16);
    q.append(nullptr, 0);
    EXPECT_TRUE(q.empty());
    const bytes in = from_hex("83 7C");
    q.append(in.data(), in.size());
    q.pop_front(nullptr, 0);
    EXPECT_EQ(q.size(), 2u);
    q.clear();
    EXPECT_TRUE(q.empty());
    q.push_back(0x85);
    EXPECT_EQ(to_hex(contents(q)), "85");
}

// Once the queue has the room it needs, the receive path (append, frame, decode, format)
// allocates nothing per message. Growth is counted too, so the counter is seen to work.
TEST(ByteQueue, SteadyStateAllocatesNothing) {
    vrk_byte_queue q(16);
    const bytes traffic = from_hex("A0 03 14 48  7F  E7 0E 03 33 02 45 25 0D 11 01 0A 12 34 75  "
                                   "B2 05 10 58  C1 01 02 03 04 3A  83 7C");
    const std::uint64_t before_growth = heap_allocations();
    q.append(traffic.data(), traffic.size());
    EXPECT_EQ(heap_allocations() - before_growth, 1u) << "growth from 16 to 32 bytes";
    ASSERT_EQ(q.capacity(), 32u);

    std::array<char, monitor_text_size> text;
    long messages = 0;
    const std::uint64_t before = heap_allocations();
    for (int round = 0; round < 1000; ++round) {
        while (!q.empty()) {
            vrk_loconet_msg m;
            if (take_msg(q, m) != take_result::taken) continue;
            if (decode_msg(m)) {
                format_msg(m, text);
                ++messages;
            }
        }
        q.append(traffic.data(), traffic.size());
    }
    EXPECT_EQ(heap_allocations() - before, 0u);
    EXPECT_EQ(q.capacity(), 32u);
    EXPECT_EQ(messages, 4000); // four of the six framed messages decode
}
