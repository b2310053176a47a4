// ferrovane-mon bridge run as a user runs it, on the simulated bus, against Debian's mosquitto
// broker on loopback: what a subscriber sees, what requests do, what never reaches the bus.
#include "msg/message_json.hpp"
#include "tests/tools/mqtt_broker.hpp"
#include "tests/tools/program_runner.hpp"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

    // A slot only driven, never read: what its message said, and null for what none did.
    const std::size_t before = sub.count();
    r = ask(sub, "A0 05 10 4A");
    ASSERT_TRUE(r);
    EXPECT_TRUE(has(r->payload, R"("ok":true)")) << r->payload;
    const auto driven = sub.wait_topic("lay/slot/5", 10s, before);
    ASSERT_TRUE(driven);
    EXPECT_EQ(driven->payload, R"({"slot":5,"status":"in_use","address":null,"speed":16,)"
                               R"("steps":null,"direction":null,"functions":0})");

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

namespace {

// ferrovane-sim with other nodes' traffic, so that the bus talks while the broker is away.
struct busy_bus {
    busy_bus()
        : sim(FERROVANE_BINARY_DIR "/bin/ferrovane-sim",
              std::vector<std::string>{"--unpaced", "--background", "200"}) {
        EXPECT_TRUE(sim.wait_lines(1));
        port = sim.lines().at(0);
    }
    ~busy_bus() { sim.stop(SIGTERM); }
    running_program sim;
    std::string port;
};

running_program bridge_on(const std::string& port, std::uint16_t broker,
                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"bridge", port,
                                  "mqtt://127.0.0.1:" + std::to_string(broker) + "/lay"};
    args.insert(args.end(), extra.begin(), extra.end());
    return running_program(mon, args);
}

bool online(mqtt_subscriber& s, std::size_t from = 0) {
    return s
        .wait(
            [](const mqtt_message& m) { return m.topic == "lay/status" && m.payload == "online"; },
            10s, from)
        .has_value();
}

// "time":"2026-12-25T10:40:00.123Z" of a message's JSON.
std::string time_of(const std::string& json) {
    const std::string key = R"("time":")";
    const auto at = json.find(key);
    return at == std::string::npos ? "" : json.substr(at + key.size(), 24);
}

std::string utc_now() {
    std::string out;
    ferrovane::msg::append_utc_stamp(out, std::chrono::system_clock::now());
    return out;
}

} // namespace

TEST(MonBridge, ReconnectsToABrokerThatCameBackWithWhatItHeldMeanwhile) {
    busy_bus bus;
    auto broker = std::make_unique<mqtt_broker>();
    const std::uint16_t port = broker->port();
    std::optional<mqtt_subscriber> sub;
    sub.emplace(port, "lay/#");
    running_program b = bridge_on(bus.port, port);
    ASSERT_TRUE(online(*sub));
    ASSERT_TRUE(sub->wait_topic("lay/message"));

    sub.reset();
    broker.reset(); // the broker goes away while the bus talks on
    const std::string gone = utc_now();
    std::this_thread::sleep_for(700ms);
    broker = std::make_unique<mqtt_broker>("allow_anonymous true\n", port);
    const std::string back = utc_now();
    sub.emplace(port, "lay/#");
    ASSERT_TRUE(online(*sub)) << "connected again";
    // The first messages it sees are those the bus carried while the broker was away.
    const auto first = sub->wait_topic("lay/message");
    ASSERT_TRUE(first);
    const std::string t = time_of(first->payload);
    EXPECT_LT(t, back) << first->payload;
    EXPECT_GE(t, gone.substr(0, 19)) << first->payload;

    EXPECT_EQ(b.stop(SIGTERM), 0);
    const std::string& err = b.err();
    const std::string lost = "connection to broker 127.0.0.1:" + std::to_string(port) + " lost: ";
    const auto at = err.find(lost);
    ASSERT_NE(at, std::string::npos) << err;
    // The library's reason reads as part of our sentence: "lost: the connection was lost;".
    const std::string why = err.substr(at + lost.size(), err.find('\n', at) - at - lost.size());
    EXPECT_TRUE(why.ends_with("; connecting again")) << why;
    EXPECT_FALSE(has(why, ".;")) << why;
    EXPECT_FALSE(why.empty() || std::isupper(static_cast<unsigned char>(why[0]))) << why;
    EXPECT_TRUE(has(err, "connected again to broker 127.0.0.1:" + std::to_string(port))) << err;
    EXPECT_FALSE(has(err, "dropped")) << err;
}

TEST(MonBridge, ABrokerAwayTooLongCostsTheOldestPublicationsCounted) {
    busy_bus bus;
    auto broker = std::make_unique<mqtt_broker>();
    const std::uint16_t port = broker->port();
    running_program b = bridge_on(bus.port, port, {"--hold", "5"});
    {
        mqtt_subscriber sub(port, "lay/#");
        ASSERT_TRUE(online(sub));
    }
    broker.reset();
    std::this_thread::sleep_for(500ms); // about 100 messages: far more than 5
    EXPECT_EQ(b.stop(SIGTERM), 0);
    const std::string& err = b.err();
    const auto at = err.find(" publications dropped while the broker was away");
    ASSERT_NE(at, std::string::npos) << err;
    const auto start = err.rfind(": ", at) + 2;
    EXPECT_GT(std::stoul(err.substr(start, at - start)), 20u) << err;
}

TEST(MonBridge, LogsInWithCredentialsFromAFileOrTheEnvironment) {
    ferrovane::test::scratch_dir dir;
    const auto passwords = dir.path() / "passwd";
    ASSERT_EQ(ferrovane::test::run_program("/usr/bin/mosquitto_passwd",
                                           {"-b", "-c", passwords.string(), "driver", "s3cret"})
                  .status,
              0);
    mqtt_broker broker("allow_anonymous false\npassword_file " + passwords.string() + "\n");
    const std::pair<std::string, std::string> login{"driver", "s3cret"};
    {
        mqtt_subscriber sub(broker.port(), "lay/#", login);
        running_program b =
            bridge(broker, {"--credentials", dir.write("login", "driver\ns3cret\n").string()});
        EXPECT_TRUE(online(sub)) << "from the file";
        EXPECT_EQ(b.stop(SIGTERM), 0);
    }
    {
        mqtt_subscriber sub(broker.port(), "lay/#", login);
        ::setenv("FERROVANE_MQTT_USER", "driver", 1);
        ::setenv("FERROVANE_MQTT_PASSWORD", "s3cret", 1);
        running_program b = bridge(broker);
        ::unsetenv("FERROVANE_MQTT_USER");
        ::unsetenv("FERROVANE_MQTT_PASSWORD");
        EXPECT_TRUE(online(sub)) << "from the environment";
        EXPECT_EQ(b.stop(SIGTERM), 0);
    }
    {
        running_program b =
            bridge(broker, {"--credentials", dir.write("wrong", "driver\nguess\n").string()});
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(b.stop(SIGTERM), 0);
        EXPECT_TRUE(has(b.err(), "refused the connection: ")) << b.err();
    }
    // A missing file is told before anything starts.
    running_program b = bridge(broker, {"--credentials", (dir.path() / "none").string()});
    EXPECT_EQ(b.wait(), 1);
    EXPECT_TRUE(has(b.err(), "cannot read a user name from ")) << b.err();
}

TEST(MonBridge, SpeaksTheIottConventionBesideItsOwn) {
    mqtt_broker broker;
    mqtt_subscriber sub(broker.port(), "#");
    running_program b = bridge(broker, {"--iott", "--client-id", "ferrovane-test"});
    ASSERT_TRUE(online(sub));

    // A node's message goes on the bus and is confirmed on the echo topic, not broadcast again.
    std::size_t from = sub.count();
    sub.publish("lnIn", R"({"From":"stick1","ReqID":7,"Data":[131,124]})");
    const auto echo = sub.wait_topic("lnEcho", 10s, from);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, R"({"From":"ferrovane-test","ReqID":7,"Valid":1,"Data":[131,124]})");
    EXPECT_TRUE(sub.wait([](const mqtt_message& m) {
        return m.topic == "lay/message" && has(m.payload, R"("hex":"83 7C")");
    })) << "on the bus";

    // Every other message on the bus is broadcast, from this node.
    ASSERT_TRUE(ask(sub, "B2 20 51 3C"));
    const auto bc = sub.wait(
        [](const mqtt_message& m) { return m.topic == "lnIn" && has(m.payload, "ferrovane-test"); },
        10s, from);
    ASSERT_TRUE(bc);
    EXPECT_EQ(bc->payload, R"({"From":"ferrovane-test","Valid":1,"Data":[178,32,81,60]})");

    // What is not one valid message never reaches the bus.
    from = sub.count();
    for (const char* bad :
         {R"({"From":"stick1","Data":[131,0]})", R"({"From":"stick1"})", R"({"Data":[131,124]})",
          "83 7C", R"({"From":"stick1","Data":[131,-1]})"})
        sub.publish("lnIn", bad);
    ASSERT_TRUE(ask(sub, "82 7D"));
    const auto next = sub.wait_topic("lay/message", 5s, from);
    ASSERT_TRUE(next);
    EXPECT_TRUE(has(next->payload, R"("hex":"82 7D")")) << next->payload;
    EXPECT_FALSE(sub.wait_topic("lnEcho", 200ms, from));
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
}

TEST(MonBridge, SpeaksTlsToABrokerWhoseCertificateItChecks) {
    ferrovane::test::scratch_dir dir;
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    const auto openssl = [](std::vector<std::string> args) {
        return ferrovane::test::run_program("/usr/bin/openssl", args).status;
    };
    for (const char* ca : {"ca", "other"})
        ASSERT_EQ(
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at(ca) + ".key",
                     "-out", at(ca) + ".pem", "-days", "2", "-subj", std::string("/CN=") + ca}),
            0);
    ASSERT_EQ(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("server.key"), "-out",
                       at("server.csr"), "-subj", "/CN=127.0.0.1"}),
              0);
    dir.write("ext", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
                       at("ca.key"), "-CAcreateserial", "-out", at("server.pem"), "-days", "2",
                       "-extfile", at("ext")}),
              0);
    // The plain listener for the subscriber, the TLS one for the bridge.
    const std::uint16_t tls_port = ferrovane::test::free_loopback_port();
    mqtt_broker broker("allow_anonymous true\nlistener " + std::to_string(tls_port) +
                       " 127.0.0.1\ncafile " + at("ca.pem") + "\ncertfile " + at("server.pem") +
                       "\nkeyfile " + at("server.key") + "\n");
    mqtt_subscriber sub(broker.port(), "lay/#");
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port) + "/lay";
    {
        running_program b(mon, {"bridge", "SIM", url, "--ca-file", at("ca.pem")});
        ASSERT_TRUE(online(sub)) << "over TLS";
        ASSERT_TRUE(ask(sub, "83 7C"));
        EXPECT_TRUE(sub.wait([](const mqtt_message& m) {
            return m.topic == "lay/message" && has(m.payload, R"("hex":"83 7C")");
        }));
        EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
    }
    // A broker whose certificate another authority signed is not trusted.
    const std::size_t from = sub.count();
    running_program b(mon, {"bridge", "SIM", url, "--ca-file", at("other.pem")});
    EXPECT_FALSE(sub.wait(
        [](const mqtt_message& m) { return m.topic == "lay/status" && m.payload == "online"; },
        1500ms, from));
    EXPECT_EQ(b.stop(SIGTERM), 0);
    EXPECT_TRUE(has(b.err(), "cannot connect to broker 127.0.0.1:" + std::to_string(tls_port)))
        << b.err();
    EXPECT_FALSE(has(b.err(), "connected to broker")) << b.err();
}

namespace {

TEST(MonBridge, AClientIdentifierMqttCannotCarryIsABadArgument) {
    // MQTT carries the identifier as UTF-8 text without control characters; anything else
    // is the user's mistake, told as such before any port or broker is touched.
    const struct {
        const char* name;
        std::string id;
    } cases[] = {
        {"empty", ""},
        {"not_utf8", "ab\xff"
                     "cd"},
        {"cut_utf8", "Gleis-\xc3"},
        {"control", "a\tb"},
        {"too_long", std::string(185, 'x')},
    };
    for (const auto& c : cases) {
        const auto r = ferrovane::test::run_program(
            mon, {"bridge", "SIM", "mqtt://127.0.0.1:1/lay", "--client-id", c.id});
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_TRUE(has(r.err, "--client-id must be")) << c.name << ": " << r.err;
    }
}

} // namespace
