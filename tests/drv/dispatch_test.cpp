// Framing and dispatch of received traffic to the attached contexts.
#include "platform/tick.hpp"
#include "wire_fixture.hpp"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace drvtest;

using Dispatch = wire_test;

TEST_F(Dispatch, EveryValidMessageInArrivalOrderToEveryContextInAttachOrder) {
    connect();
    vrk_loconet_ctx twice(true);
    EXPECT_EQ(hub.attach(twice), 3);
    EXPECT_EQ(hub.attach(twice), 4);
    // Two messages in one write, then junk, a bad checksum and an opcode the decoder
    // refuses, then one more.
    bus.inject(hex("B2 05 50 18 B1 00 30 7E"));
    bus.inject(hex("05 06"));
    bus.inject(hex("B2 05 50 19"));
    bus.inject(hex("E5 10 7F 00 00 00 00 00 00 00 00 00 00 00 00 6A"));
    bus.inject(hex("83 7C"));
    ASSERT_TRUE(wait_queued(monitor, 3));
    ASSERT_TRUE(wait_queued(twice, 6));
    const std::vector<bytes> expected = {hex("B2 05 50 18"), hex("B1 00 30 7E"), hex("83 7C")};
    EXPECT_EQ(wires_of(monitor), expected);
    EXPECT_EQ(wires_of(twice), (std::vector<bytes>{expected[0], expected[0], expected[1],
                                                   expected[1], expected[2], expected[2]}));
    {
        EXPECT_TRUE(cmd.peek_all().empty()); // nothing sent: a filter ignores all
    }
    // One detach removes both entries; once it returns nothing more arrives.
    hub.detach(twice);
    bus.inject(hex("82 7D"));
    ASSERT_TRUE(wait_queued(monitor, 4));
    EXPECT_EQ(wires_of(twice).size(), 6u);
}

TEST_F(Dispatch, MessagesAreStampedAtDispatch) {
    connect();
    const std::uint32_t before = ferrovane::platform::tick_count();
    bus.inject(hex("B2 05 50 18"));
    ASSERT_TRUE(wait_queued(monitor, 1));
    EXPECT_FALSE(ferrovane::platform::tick_before(monitor.peek_all().front().stamp, before));
}

// What a feed holds, as text: "msg <opcode>/<len>" or "refused <first byte>/<len>", " own"
// for our echo.
std::vector<std::string> texts_of(const std::deque<vrk_bus_feed::entry>& entries) {
    std::vector<std::string> out;
    for (const vrk_bus_feed::entry& e : entries)
        out.push_back((e.stray ? "refused " : "msg ") + std::to_string(e.bytes[0]) + "/" +
                      std::to_string(e.len) + (e.own ? " own" : ""));
    return out;
}

// Takes what a feed gets until `enough` holds for it (generous deadline, a safety net only).
template <typename Test>
std::deque<vrk_bus_feed::entry> collect_until(vrk_bus_feed& feed, Test enough) {
    std::deque<vrk_bus_feed::entry> got;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!enough(got) && std::chrono::steady_clock::now() < give_up) {
        feed.ready().wait(100ms);
        for (auto& e : feed.take_all())
            got.push_back(e);
    }
    return got;
}

std::deque<vrk_bus_feed::entry> collect(vrk_bus_feed& feed, std::size_t n) {
    return collect_until(feed, [n](const auto& got) { return got.size() >= n; });
}

TEST_F(Dispatch, SubscribersSideBySideSeeWhatFramingTookAndDroppedInOrder) {
    vrk_bus_feed before, after;
    const vrk_subscription early = hub.driver().subscribe(before);
    connect();
    const vrk_subscription late = hub.driver().subscribe(after); // while connected
    // A good message, two strays, a bad checksum, a message the next opcode broke off, an
    // opcode the decoder refuses, a good one, then our own command's echo.
    bus.inject(
        hex("B2 05 50 18 05 06 B2 05 50 19 B4 3F E5 10 7F 00 00 00 00 00 00 00 00 00 00 00 00 6A"));
    bus.inject(hex("83 7C"));
    ASSERT_TRUE(wait_queued(monitor, 2));
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPOFF)), "ok");
    // Each message with the length framing took, before any decoding.
    const std::vector<std::string> expected = {"msg 178/4", "refused 5/1",   "refused 6/1",
                                               "msg 178/4", "refused 180/2", "msg 229/16",
                                               "msg 131/2", "msg 130/2 own"};
    EXPECT_EQ(texts_of(collect(before, expected.size())), expected);
    EXPECT_EQ(texts_of(collect(after, expected.size())), expected);
    EXPECT_EQ(before.take_lost() + after.take_lost(), 0u);
}

TEST_F(Dispatch, UnsubscribingDuringTrafficIsSafeAndEndsTheFeedAtOnce) {
    connect();
    vrk_bus_feed steady_feed;
    const vrk_subscription steady = hub.driver().subscribe(steady_feed);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        while (!done.load()) {
            bus.inject(hex("B2 05 50 18"));
            std::this_thread::sleep_for(300us); // about the bus's own pace
        }
    });
    // Feeds come and go while the parse thread fills them; once reset returns, a feed may go.
    std::size_t churned = 0;
    constexpr int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
        auto feed = std::make_unique<vrk_bus_feed>();
        vrk_subscription sub = hub.driver().subscribe(*feed);
        if (i % 2 == 0) feed->ready().wait(50ms);
        sub.reset();
        churned += feed->take_all().size();
        // Longer than the driver holds bytes back while only monitors want them.
        feed->ready().wait(15ms);
        EXPECT_TRUE(feed->take_all().empty()) << "filled after its subscription ended";
    }
    done.store(true);
    traffic.join();
    EXPECT_GT(churned, 0u) << "the churned feeds saw no traffic at all";
    // The subscriber that stayed saw every message, none lost.
    bus.inject(hex("83 7C"));
    const auto seen = collect_until(
        steady_feed, [](const auto& got) { return !got.empty() && got.back().bytes[0] == 0x83; });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().bytes[0], 0x83);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const auto& e) { return e.bytes[0] != 0xB2 && e.bytes[0] != 0x83; }),
              0);
    EXPECT_GT(seen.size(), churned / rounds);
    EXPECT_EQ(steady_feed.take_lost(), 0u);
}

TEST_F(Dispatch, ASlowSubscriberLosesAndCountsWithoutHoldingUpTheOthers) {
    vrk_bus_feed slow(3); // never read until the end
    vrk_bus_feed prompt;
    const vrk_subscription a = hub.driver().subscribe(slow);
    const vrk_subscription b = hub.driver().subscribe(prompt);
    connect();
    for (int i = 0; i < 10; ++i)
        bus.inject(hex("B2 05 50 18"));
    bus.inject(hex("83 7C"));
    // The contexts and the prompt feed get everything while the slow one stays full.
    ASSERT_TRUE(wait_queued(monitor, 11));
    EXPECT_EQ(collect(prompt, 11).size(), 11u);
    EXPECT_EQ(texts_of(slow.take_all()),
              (std::vector<std::string>{"msg 178/4", "msg 178/4", "msg 178/4"}));
    EXPECT_EQ(slow.take_lost(), 8u);
    EXPECT_EQ(slow.take_lost(), 0u); // counted since the last call
    EXPECT_EQ(prompt.take_lost(), 0u);
}

// A subscription may outlive the driver it came from.
TEST(Subscription, OutlivingItsDriverIsHarmless) {
    vrk_bus_feed feed;
    vrk_subscription sub;
    {
        vrk_loconet_drv driver;
        sub = driver.subscribe(feed);
        EXPECT_TRUE(sub.active());
    }
    sub.reset();
    EXPECT_FALSE(sub.active());
}
