// The driver on lbserver://HOST:PORT against a server scripted here on a real TCP socket:
// what its RECEIVE lines deliver, how a command is confirmed or failed by SENT lines (or by
// its echo from a server that sends none), one SEND at a time, and the server going away.
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "drv_test_support.hpp"
#include "platform/socket.hpp"
#include "tests/platform/line_peer.hpp"

#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;
using namespace drvtest;
using steady = std::chrono::steady_clock;

namespace {

// One client's server, driven line by line by the test.
class script_server {
public:
    std::string url() const { return "lbserver://127.0.0.1:" + std::to_string(port_); }

    void accept() {
        ASSERT_TRUE(listener_) << "not listening";
        const auto deadline = steady::now() + 5s;
        while (!conn_ && steady::now() < deadline) {
            pollfd p{listener_->fd(), POLLIN, 0};
            ::poll(&p, 1, 50);
            if (auto s = listener_->accept()) conn_.emplace(std::move(*s));
        }
        ASSERT_TRUE(conn_) << "the driver never connected";
    }

    void send(std::string_view text) { ASSERT_TRUE(conn_->send(text)); }
    std::string line(std::chrono::milliseconds limit = 5s) { return conn_->line(limit); }
    void close() { conn_.reset(); }
    // The server program ends (connections refused) and is started again on its port.
    void stop() {
        conn_.reset();
        listener_.reset();
    }
    void restart() { listener_.emplace("127.0.0.1", port_); }

private:
    std::optional<pf::tcp_listener> listener_{std::in_place, "127.0.0.1", std::uint16_t{0}};
    std::uint16_t port_ = listener_->port();
    std::optional<ferrovane::test::line_peer> conn_;
};

vrk_loconet_msg gpon() {
    vrk_loconet_msg m;
    m.opc = OPC_GPON;
    return m;
}

// send_cmd on its own thread: "ok", or the text it raised.
std::future<std::string> send_async(vrk_loconet_ctx& ctx, vrk_loconet_msg cmd = gpon()) {
    return std::async(std::launch::async, [&ctx, cmd]() mutable -> std::string {
        try {
            ctx.send_cmd(cmd);
            return "ok";
        } catch (const vrk_exception& e) {
            return e.text();
        }
    });
}

// What the link told, in order, as "kind: text [bytes] value".
class event_log {
public:
    vrk_link_listener listener() {
        return [this](const vrk_link_event& e) {
            static constexpr const char* names[] = {"lost",  "back",      "refused", "checksum",
                                                    "break", "timestamp", "error"};
            std::string s = names[static_cast<int>(e.what)] + std::string(": ") + e.text;
            if (!e.bytes.empty()) s += " [" + hex_text(e.bytes) + "]";
            if (e.value != 0) s += " " + std::to_string(e.value);
            std::lock_guard hold(lock_);
            events_.push_back(s);
        };
    }
    // Waits until there are n.
    std::vector<std::string> wait(std::size_t n, std::chrono::milliseconds limit = 5s) {
        const auto deadline = steady::now() + limit;
        for (;;) {
            {
                std::lock_guard hold(lock_);
                if (events_.size() >= n || steady::now() >= deadline) return events_;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    static std::string hex_text(const std::vector<std::uint8_t>& b) {
        std::string s;
        for (const std::uint8_t x : b) {
            char t[4];
            std::snprintf(t, sizeof t, "%s%02X", s.empty() ? "" : " ", unsigned{x});
            s += t;
        }
        return s;
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

struct LbServerLink : ::testing::Test {
    virtual bool reconnect() const { return true; }
    void SetUp() override {
        vrk_link_settings settings;
        settings.reconnect = reconnect();
        settings.on_event = events.listener();
        hub.driver().set_link_settings(settings);
        hub.connect(server.url());
        server.accept();
        hub.attach(monitor);
        hub.attach(command);
    }
    void TearDown() override {
        hub.detach(monitor);
        hub.detach(command);
        hub.close();
    }

    // The wire bytes of the messages the monitor got, waiting until there are n.
    std::vector<bytes> seen(std::size_t n) {
        monitor.wait_until([n](const auto& q) { return q.size() >= n; }, steady::now() + 5s);
        std::vector<bytes> out;
        for (const vrk_loconet_msg& m : monitor.peek_all())
            out.push_back(wire_of(m));
        return out;
    }

    recording_presenter boxes;
    event_log events;
    script_server server;
    vrk_loconet_ctx monitor{true};
    vrk_loconet_ctx command{false};
    vrk_loconet_hub hub;
};

TEST_F(LbServerLink, ReceiveLinesAreTheBusWhateverTheirLineEnds) {
    EXPECT_EQ(hub.driver().link_kind(), "lbserver");
    // A version line without its end, as one small server sends it, then every ending,
    // empty and unknown lines, bytes in lower case, a line split across writes.
    server.send("VERSION tiny server 1.0");
    server.send("RECEIVE 83 7C\r");
    server.send("RECEIVE B2 05 50 18\n");
    server.send("\r\n\r\n\n");
    server.send("TIMESTAMP 1234\r\nHELLO THERE\r\nBREAK 15\nERROR CHECKSUM 83 00\r\n");
    server.send("receive bb 03 00 47\r\nRECEIVE zz\r\nRECEIVE B0 00 ");
    std::this_thread::sleep_for(20ms);
    server.send("30 7F\r\n");
    EXPECT_EQ(seen(4), (std::vector<bytes>{hex("83 7C"), hex("B2 05 50 18"), hex("BB 03 00 47"),
                                           hex("B0 00 30 7F")}));
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LbServerLink, ACommandIsOneSendConfirmedBySentOkInEitherOrder) {
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(done.get(), "ok");
    // SENT OK before the echo, with a comment, as some servers answer.
    done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("SENT OK 83 7C\r\nRECEIVE 83 7C\r\n");
    EXPECT_EQ(done.get(), "ok");
    EXPECT_EQ(seen(2), (std::vector<bytes>{hex("83 7C"), hex("83 7C")}));
}

TEST_F(LbServerLink, SentErrorFailsTheCommandAtOnce) {
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    const auto t0 = steady::now();
    server.send("SENT ERROR LN_RETRY_ERROR\r\n");
    EXPECT_EQ(done.get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    EXPECT_LT(steady::now() - t0, 1s);
}

TEST_F(LbServerLink, OneSendOutstandingUntilItsAnswer) {
    vrk_loconet_ctx other(false);
    hub.attach(other);
    auto first = send_async(command);
    auto second = send_async(other);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    EXPECT_EQ(server.line(300ms), ""); // the second waits for the first's answer
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(first.get(), "ok");
    EXPECT_EQ(second.get(), "ok");
    hub.detach(other);
}

TEST_F(LbServerLink, AServerWithoutSentLinesConfirmsByTheEcho) {
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\n");
    EXPECT_EQ(done.get(), "ok");
    // Learnt: from now on the echo alone confirms, without the wait for a SENT line.
    done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    const auto t0 = steady::now();
    server.send("RECEIVE 83 7C\r\n");
    EXPECT_EQ(done.get(), "ok");
    EXPECT_LT(steady::now() - t0, 150ms);
    // Neither an answer nor an echo: failed once the confirmation limit has passed.
    done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    EXPECT_EQ(done.get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
}

TEST_F(LbServerLink, ALateSentLineIsNeverTakenForTheNextCommand) {
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\n");
    EXPECT_EQ(done.get(), "ok"); // confirmed by the echo: no SENT line came with it
    server.send("SENT OK\r\n");  // ... until now: the first command's
    std::this_thread::sleep_for(50ms);
    done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("SENT ERROR busy\r\n");
    EXPECT_EQ(done.get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
}

TEST_F(LbServerLink, EachReceiveLineIsOneWholeMessageOrRefused) {
    // Each line alone, as the bytes of the one message it must carry; nothing joins lines.
    server.send("RECEIVE A0 2F 00\r\nRECEIVE 83 7C\r\n"
                "RECEIVE 83\r\nRECEIVE 7C\r\n"
                "RECEIVE 83 7D\r\nRECEIVE 83 7C 83 7C\r\nRECEIVE\r\nRECEIVE 8G\r\n"
                "RECEIVE 82 7D\r\n");
    EXPECT_EQ(seen(2), (std::vector<bytes>{hex("83 7C"), hex("82 7D")}));
    EXPECT_EQ(events.wait(7),
              (std::vector<std::string>{
                  "refused: RECEIVE A0 2F 00: wrong length: opcode A0 takes 4 bytes, got 3 "
                  "[A0 2F 00]",
                  "refused: RECEIVE 83: wrong length: opcode 83 takes 2 bytes, got 1 [83]",
                  "refused: RECEIVE 7C: opcode byte missing: 7C has bit 7 clear [7C]",
                  "refused: RECEIVE 83 7D: wrong checksum [83 7D]",
                  "refused: RECEIVE 83 7C 83 7C: byte 3 (83) has bit 7 set [83 7C 83 7C]",
                  "refused: RECEIVE: no bytes",
                  "refused: RECEIVE 8G: '8G' is not a hex byte",
              }));
}

TEST_F(LbServerLink, WhatVersionTwoCarriesBesidesMessagesIsTold) {
    server.send("ERROR CHECKSUM 83 00\r\nBREAK 15\r\nTIMESTAMP 123456\r\nRECEIVE 83 7C\r\n"
                "BREAK soon\r\nERROR LINE SEND 83\r\nERROR MESSAGE too long\r\n");
    EXPECT_EQ(events.wait(6), (std::vector<std::string>{
                                  "checksum: checksum error on the bus [83 00]",
                                  "break: break on the bus 15",
                                  "timestamp: server time 123456",
                                  "refused: BREAK soon: not a number after BREAK",
                                  "error: ERROR LINE SEND 83",
                                  "error: ERROR MESSAGE too long",
                              }));
    EXPECT_EQ(seen(1), (std::vector<bytes>{hex("83 7C")}));
}

TEST_F(LbServerLink, ADroppedConnectionIsMadeAgainAndNothingIsSentTwice) {
    const std::string where = server.url().substr(std::string("lbserver://").size());
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.close(); // a clean close, with the command unanswered
    EXPECT_EQ(done.get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    server.accept(); // within the first backoff
    EXPECT_EQ(events.wait(2), (std::vector<std::string>{
                                  "lost: connection to " + where +
                                      " lost: the server closed the connection; connecting again",
                                  "back: connected again to " + where,
                              }));
    // The failed command is not written again; the next one is.
    done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(done.get(), "ok");
    server.send("RECEIVE 82 7D\r\n");
    EXPECT_EQ(seen(2), (std::vector<bytes>{hex("83 7C"), hex("82 7D")}));
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LbServerLink, ACommandQueuedWhileTheServerIsAwayWaitsForItWithinItsTime) {
    server.close();
    ASSERT_EQ(events.wait(1).size(), 1u);
    auto done = send_async(command); // sent while no connection stands
    server.accept();
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(done.get(), "ok");
}

TEST_F(LbServerLink, ACommandGivenLongAfterTheServerWentTriesItAgainAtOnce) {
    server.stop();
    ASSERT_EQ(events.wait(1).size(), 1u);
    // Long enough for the backoff between tries to have grown past the command's own wait.
    std::this_thread::sleep_for(3600ms);
    auto done = send_async(command);
    std::this_thread::sleep_for(100ms);
    server.restart(); // the server is back while the command waits
    server.accept();
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 83 7C\r\nSENT OK\r\n");
    EXPECT_EQ(done.get(), "ok");
}

struct LbServerLinkNoReconnect : LbServerLink {
    bool reconnect() const override { return false; }
};

TEST_F(LbServerLinkNoReconnect, TheServerClosingMidCommandIsAPortFailureWithinASecond) {
    auto done = send_async(command);
    EXPECT_EQ(server.line(), "SEND 83 7C");
    server.send("RECEIVE 81 7E\r\n");
    const auto t0 = steady::now();
    server.close();
    EXPECT_EQ(done.get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
    ASSERT_TRUE(boxes.wait_for(1, 2s));
    EXPECT_LT(steady::now() - t0, 1s);
    // Said as a close, not as a reset.
    EXPECT_EQ(boxes.boxes()[0].text, "vrk_loconet_drv::rxproc ClearCommError\n[WIN32](006b)"
                                     "Transport endpoint is not connected");
    EXPECT_NE(events.wait(1).at(0).find("lost: the server closed the connection"),
              std::string::npos);
    // What came before the close was delivered.
    EXPECT_EQ(seen(1), (std::vector<bytes>{hex("81 7E")}));
    // Later commands fail at once.
    EXPECT_EQ(send_async(command).get(), "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
}

TEST(LbServerConnect, ErrorsNameTheAddressAndTheSystemsReason) {
    std::uint16_t free_port;
    {
        pf::tcp_listener probe("127.0.0.1", 0);
        free_port = probe.port();
    } // closed: nothing listens there now
    const std::string port = std::to_string(free_port);
    struct row {
        std::string name, text;
    };
    const row rows[] = {
        {"lbserver://127.0.0.1:" + port, "vrk_loconet::conn_loconet(lbserver://127.0.0.1:" + port +
                                             ") :connect(127.0.0.1:" + port +
                                             ")\n[WIN32](006f)Connection refused"},
        {"LBSERVER://127.0.0.1:" + port + "/",
         "vrk_loconet::conn_loconet(LBSERVER://127.0.0.1:" + port +
             "/) :connect(127.0.0.1:" + port + ")\n[WIN32](006f)Connection refused"},
        {"lbserver://", "vrk_loconet::conn_loconet(lbserver://) :lbserver://HOST[:PORT] expected"},
        {"lbserver://host:99999",
         "vrk_loconet::conn_loconet(lbserver://host:99999) :lbserver://HOST[:PORT] expected"},
    };
    vrk_loconet_hub hub;
    for (const row& r : rows) {
        try {
            hub.connect(r.name);
            ADD_FAILURE() << r.name << " connected";
        } catch (const vrk_exception& e) {
            EXPECT_EQ(std::string(e.text()), r.text);
        }
        EXPECT_FALSE(hub.connected());
    }
}

} // namespace
