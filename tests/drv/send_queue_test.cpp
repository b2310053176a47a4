// The confirmed send queue on a driver connected to the simulated bus: senders take turns,
// each answer comes after its message's echo, a failure says why, and a forgotten sender's
// messages never reach the bus.
#include "drv/send_queue.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "sim/bus.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <vector>

namespace {

namespace sim = ferrovane::sim;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

const bytes gpon{0x83, 0x7C}, gpoff{0x82, 0x7D}, idle{0x85, 0x7A};

struct SendQueue : ::testing::Test {
    void SetUp() override { hub.connect(bus.slave_path()); }
    void TearDown() override { hub.close(); }

    // Runs the owner's loop until n answers came or the limit: "tag ok" / "tag why", with the
    // bus messages seen in between as "bus XX XX".
    std::vector<std::string> run(vrk_send_queue& q, std::size_t n) {
        std::vector<std::string> log;
        std::vector<vrk_send_answer> answers;
        std::size_t got = 0;
        const auto deadline = steady::now() + 5s;
        while (got < n && steady::now() < deadline) {
            pollfd fds[] = {{q.fd(), POLLIN, 0}, {feed.ready().fd(), POLLIN, 0}};
            ::poll(fds, 2, 20);
            for (const vrk_bus_feed::entry& e : feed.take_all()) {
                if (e.stray) continue;
                q.saw(e.wire(), e.own);
                log.push_back("bus " + sim::to_hex(e.wire()));
            }
            answers.clear();
            q.step(steady::now(), answers);
            for (const vrk_send_answer& a : answers) {
                log.push_back(std::to_string(a.tag) + (a.ok ? " ok" : " " + a.reason));
                ++got;
            }
        }
        return log;
    }

    sim::bus bus{[] {
        sim::options o;
        o.paced = false;
        o.station = false;
        return o;
    }()};
    vrk_loconet_hub hub;
    vrk_bus_feed feed;
    vrk_subscription subscribed = hub.driver().subscribe(feed, vrk_delivery::prompt);
};

TEST_F(SendQueue, SendersTakeTurnsAndEachAnswerFollowsItsEcho) {
    vrk_send_queue q(hub.driver());
    q.push(1, gpon);
    q.push(1, gpoff);
    q.push(1, idle);
    q.push(2, gpoff);
    EXPECT_EQ(q.pending(1), 3u);
    // 2's message goes second, not fourth.
    EXPECT_EQ(run(q, 4), (std::vector<std::string>{"bus 83 7C", "1 ok", "bus 82 7D", "2 ok",
                                                   "bus 82 7D", "1 ok", "bus 85 7A", "1 ok"}));
    EXPECT_TRUE(q.idle());
    EXPECT_EQ(q.sent(), 4u);
}

TEST_F(SendQueue, AForgottenSenderIsNeitherSentNorAnswered) {
    vrk_send_queue q(hub.driver());
    q.push(1, gpon);
    q.push(3, gpoff);
    q.push(3, gpoff);
    q.forget(3);
    EXPECT_EQ(q.pending(3), 0u);
    EXPECT_EQ(run(q, 1), (std::vector<std::string>{"bus 83 7C", "1 ok"}));
    EXPECT_EQ(run(q, 1), std::vector<std::string>{}); // nothing else went on the bus
    EXPECT_TRUE(q.idle());
}

TEST_F(SendQueue, AMessageTheBusNeverEchoesFailsWithTheReason) {
    sim::fault_rule rule;
    rule.kind = sim::fault::no_echo;
    bus.add_fault(rule);
    vrk_send_queue q(hub.driver());
    q.push(7, gpon);
    EXPECT_EQ(run(q, 1), (std::vector<std::string>{"7 not confirmed by the bus (no echo)"}));
}

} // namespace
