// ferrovane-mon bridge run as a user runs it, on the simulated bus, against Debian's mosquitto
// broker on loopback: what a subscriber sees, what requests do, what never reaches the bus.
#include "tests/tools/mqtt_broker.hpp"
#include "tests/tools/program_runner.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ferrovane::test::mqtt_broker;
using ferrovane::test::mqtt_message;
using ferrovane::test::mqtt_subscriber;
using ferrovane::test::running_program;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

running_program bridge(const mqtt_broker& b, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"bridge", "SIM",
                                  "mqtt://127.0.0.1:" + std::to_string(b.port()) + "/lay"};
    args.insert(args.end(), extra.begin(), extra.end());
    return running_program(mon, args);
}

// The result of one request, sent once the bridge is online.
std::optional<mqtt_message> ask(mqtt_subscriber& s, const std::string& payload) {
    const std::size_t from = s.count();
    s.publish("lay/send", payload);
    return s.wait_topic("lay/result", 10s, from);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(MonBridge, PublishesMessagesStateAndAnswersRequests) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port(), "lay/#");
    running_program b = bridge(broker);
    ASSERT_TRUE(sub.wait(
        [](const mqtt_message& m) { return m.topic == "lay/status" && m.payload == "online"; }));

    // A sensor report on the bus: its message, then its retained state, numbered from 1.
    auto r = ask(sub, "B2 20 51 3C");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, R"({"request":"B2 20 51 3C","ok":true,"verdict":"confirmed"})");
    const auto m = sub.wait([](const mqtt_message& x) {
        return x.topic == "lay/message" && has(x.payload, R"("hex":"B2 20 51 3C")");
    });
    ASSERT_TRUE(m);
    EXPECT_TRUE(has(m->payload, R"("opcode":"OPC_INPUT_REP")")) << m->payload;
    EXPECT_TRUE(has(m->payload, R"("own":true)")) << m->payload;
    const auto sensor = sub.wait_topic("lay/sensor/321");
    ASSERT_TRUE(sensor);
    EXPECT_EQ(sensor->payload, "1");

    // The console's commands in send's words, answered with their verdicts.
    r = ask(sub, "power-on");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, R"({"request":"power-on","ok":true,"verdict":"confirmed"})");
    EXPECT_TRUE(sub.wait(
        [](const mqtt_message& x) { return x.topic == "lay/power" && x.payload == "on"; }));
    r = ask(sub, "read-slot 3");
    ASSERT_TRUE(r);
    EXPECT_TRUE(has(r->payload, R"("ok":true,"verdict":"answered","reply":"E7 0E 03 )"))
        << r->payload;
    EXPECT_TRUE(sub.wait([](const mqtt_message& x) {
        return x.topic == "lay/slot/3" && has(x.payload, R"({"slot":3,"status":"free")");
    })) << "slot 3's state";
    r = ask(sub, "sw-req 5 thrown on");
    ASSERT_TRUE(r);
    EXPECT_TRUE(has(r->payload, R"("ok":true,"verdict":"confirmed")")) << r->payload;
    const auto sw = sub.wait_topic("lay/switch/5");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->payload, "thrown");

    // A subscriber that comes later finds the state retained (and no message).
    mqtt_subscriber late(broker.port(), "lay/#");
    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {"lay/sensor/321", "1"}, {"lay/power", "on"}, {"lay/switch/5", "thrown"}}) {
        const auto kept = late.wait_topic(topic);
        ASSERT_TRUE(kept) << topic;
        EXPECT_EQ(kept->payload, payload);
        EXPECT_TRUE(kept->retain);
    }
    EXPECT_FALSE(late.wait_topic("lay/message", 200ms));

    EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
    EXPECT_TRUE(sub.wait([](const mqtt_message& x) {
        return x.topic == "lay/status" && x.payload == "offline";
    })) << "a clean stop says offline";
}

TEST(MonBridge, InvalidRequestsAreAnsweredAndNeverReachTheBus) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port(), "lay/#");
    running_program b = bridge(broker);
    ASSERT_TRUE(sub.wait(
        [](const mqtt_message& m) { return m.topic == "lay/status" && m.payload == "online"; }));
    const std::size_t before = sub.count();
    const struct {
        std::string payload, error;
    } cases[] = {
        {"B2 20 51 00", "wrong checksum"},
        {"B2 20 51", "wrong length"},
        {"32 20 51 3C", "opcode byte missing"},
        {"B2 A0 51 3C", "has bit 7 set"},
        {"zz", "is not a hex byte"},
        {"", "empty"},
        {"read-slot", "read-slot needs SLOT"},
        {"read-slot 999", "read-slot: "},
        {"power-on now", "unexpected 'now'"},
        {"sw-req 5 sideways on", "sw-req needs closed or thrown"},
        {std::string(2000, 'A'), "longer than 1024 bytes"},
        {std::string("B2\0 20", 6), "is not a hex byte"},
    };
    for (const auto& c : cases) {
        const auto r = ask(sub, c.payload);
        ASSERT_TRUE(r) << c.payload;
        EXPECT_TRUE(has(r->payload, R"("ok":false,"verdict":"invalid","error":)")) << r->payload;
        EXPECT_TRUE(has(r->payload, c.error)) << r->payload;
    }
    // None of them went on the bus: the next message there is the valid request's echo.
    ASSERT_TRUE(ask(sub, "83 7C"));
    const auto first = sub.wait_topic("lay/message", 5s, before);
    ASSERT_TRUE(first);
    EXPECT_TRUE(has(first->payload, R"("hex":"83 7C")")) << first->payload;
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
}

} // namespace
