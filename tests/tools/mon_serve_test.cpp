// ferrovane-mon serve run as a user runs it, on the simulated bus, with clients of the
// LbServer protocol connected over loopback: what each one sees, what reaches the bus, the
// limits, and ferrovane-mon itself as a client.
#include "tests/platform/line_peer.hpp"
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ferrovane::test::line_peer;
using ferrovane::test::run_program;
using ferrovane::test::running_program;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

// A server on a port the system chose; port() reads it from the first line.
struct served {
    explicit served(std::vector<std::string> extra = {})
        : program(mon, [&] {
              std::vector<std::string> args{"serve", "SIM", "--listen", "127.0.0.1:0"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {
        EXPECT_TRUE(program.wait_lines(1)) << "no first line";
        const std::string first = program.lines().at(0);
        const std::string head = "listening on 127.0.0.1:";
        EXPECT_EQ(first.rfind(head, 0), 0u) << first;
        port = static_cast<std::uint16_t>(std::stoi(first.substr(head.size())));
    }

    // A client past its VERSION line.
    line_peer client() {
        line_peer c = line_peer::connect(port);
        EXPECT_EQ(c.line().rfind("VERSION Ferrovane ", 0), 0u);
        return c;
    }

    running_program program;
    std::uint16_t port = 0;
};

TEST(MonServe, EveryClientSeesEverythingAndOnlyTheSenderItsAnswer) {
    served s;
    line_peer a = s.client();
    line_peer b = s.client();
    line_peer c = s.client();
    ASSERT_TRUE(a.send("SEND BB 03 00 47\r\n")); // read slot 3: echo, then the station's answer
    const std::string slot3 = "RECEIVE E7 0E 03 03 00 00 00 07 00 00 00 00 00 11";
    // The sender sees its echo before SENT OK, as the common servers send them.
    EXPECT_EQ(a.line(), "RECEIVE BB 03 00 47");
    EXPECT_EQ(a.line(), "SENT OK");
    EXPECT_EQ(a.line(), slot3);
    for (line_peer* other : {&b, &c}) {
        EXPECT_EQ(other->line(), "RECEIVE BB 03 00 47");
        EXPECT_EQ(other->line(), slot3);
    }
    // A SEND with one byte per token in lower case, a bare LF: liberal in what it takes.
    ASSERT_TRUE(b.send("send 83 7c\n"));
    EXPECT_EQ(b.line(), "RECEIVE 83 7C");
    EXPECT_EQ(b.line(), "SENT OK");
    EXPECT_EQ(a.line(), "RECEIVE 83 7C");
    EXPECT_EQ(c.line(), "RECEIVE 83 7C");
    EXPECT_EQ(a.line(200ms), ""); // no SENT line for the others
}

TEST(MonServe, BadLinesAreAnsweredAndNothingBadReachesTheBus) {
    served s;
    line_peer a = s.client();
    line_peer watcher = s.client();
    struct row {
        std::string_view sent, answer;
    };
    const row rows[] = {
        {"SEND 83 7D", "SENT ERROR wrong checksum"},
        {"SEND B0 00 30", "SENT ERROR wrong length: opcode B0 takes 4 bytes, got 3"},
        {"SEND 30 00 30 7F", "SENT ERROR opcode byte missing: 30 has bit 7 clear"},
        {"SEND B0 80 30 7F", "SENT ERROR byte 2 (80) has bit 7 set"},
        {"SEND B0 GG", "SENT ERROR 'GG' is not a hex byte"},
        {"SEND", "SENT ERROR no bytes"},
        {"HELLO", "ERROR LINE HELLO"},
        {"RECEIVE 83 7C", "ERROR LINE RECEIVE 83 7C"},
        {"\x01\x7F", "ERROR LINE \\x01\\x7F"},
    };
    for (const row& r : rows) {
        ASSERT_TRUE(a.send(std::string(r.sent) + "\r\n"));
        EXPECT_EQ(a.line(), r.answer) << r.sent;
    }
    // The connection stays, and the first message the bus carried is the next good one.
    ASSERT_TRUE(a.send("SEND 82 7D\r\n"));
    EXPECT_EQ(watcher.line(), "RECEIVE 82 7D");
    EXPECT_EQ(a.line(), "RECEIVE 82 7D");
    EXPECT_EQ(a.line(), "SENT OK");
}

TEST(MonServe, AnEndlessLineOrAClientThatNeverReadsCostsOnlyThatClient) {
    served s;
    line_peer endless = s.client();
    line_peer deaf = s.client();
    line_peer good = s.client();
    ASSERT_TRUE(endless.send(std::string(2000, 'x')));
    EXPECT_TRUE(endless.wait_closed());
    // Its answers pile up unread: bad SENDs are answered without touching the bus.
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += "SEND 30 00 00 00\r\n";
    // Until the server gives up on it: then the connection is reset under the writer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline)
        open = deaf.send(burst);
    EXPECT_FALSE(open) << "a client that never reads was never dropped";
    ASSERT_TRUE(good.send("SEND 83 7C\r\n"));
    EXPECT_EQ(good.line(), "RECEIVE 83 7C");
    EXPECT_EQ(good.line(), "SENT OK");
    EXPECT_EQ(s.program.stop(SIGTERM), 0);
    EXPECT_NE(s.program.err().find("closed: a line longer than 1024 bytes"), std::string::npos)
        << s.program.err();
    EXPECT_NE(s.program.err().find("dropped: not reading"), std::string::npos) << s.program.err();
}

TEST(MonServe, SendsOfSeveralClientsTakeTurns) {
    served s;
    line_peer a = s.client();
    line_peer b = s.client();
    // a queues three at once, b one just after: b's goes second, not fourth.
    ASSERT_TRUE(a.send("SEND 83 7C\r\nSEND 83 7C\r\nSEND 83 7C\r\n"));
    ASSERT_TRUE(b.send("SEND 82 7D\r\n"));
    std::vector<std::string> bus;
    for (int i = 0; i < 4; ++i)
        bus.push_back(b.line());
    EXPECT_EQ(bus[0], "RECEIVE 83 7C");
    EXPECT_TRUE(bus[1] == "RECEIVE 82 7D" || bus[2] == "RECEIVE 82 7D")
        << bus[0] << " / " << bus[1] << " / " << bus[2];
    EXPECT_NE(bus[3], "RECEIVE 82 7D");
}

TEST(MonServe, ClientsOverTheLimitAreRefusedAndStopClosesEveryClient) {
    served s({"--max-clients", "2"});
    line_peer a = s.client();
    line_peer b = s.client();
    line_peer third = line_peer::connect(s.port);
    EXPECT_EQ(third.line(), "ERROR server full: 2 clients connected (--max-clients)");
    EXPECT_TRUE(third.wait_closed());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.program.stop(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(a.wait_closed(1s));
    EXPECT_TRUE(b.wait_closed(1s));
    EXPECT_NE(s.program.err().find("refused"), std::string::npos) << s.program.err();
}

// Processor time the process has used, user and system, from /proc.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(MonServe, AnIdleServerSleepsAfterTraffic) {
    served s;
    line_peer a = s.client();
    ASSERT_TRUE(a.send("SEND 83 7C\r\nSEND 82 7D\r\n"));
    for (const char* want : {"RECEIVE 83 7C", "SENT OK", "RECEIVE 82 7D", "SENT OK"})
        ASSERT_EQ(a.line(), want);
    std::this_thread::sleep_for(200ms);
    const double before = cpu_seconds(s.program.pid());
    std::this_thread::sleep_for(1s);
    // A loop that spins takes the whole second; a sleeping one, next to nothing.
    EXPECT_LT(cpu_seconds(s.program.pid()) - before, 0.2);
}

TEST(MonServe, AClientThatShutsItsSideHasEverySendAnswered) {
    served s;
    line_peer a = s.client();
    // As `nc -N` sends a file: the last line without its end, then the write side shut.
    ASSERT_TRUE(a.send("SEND 83 7C\r\nSEND 82 7D"));
    a.close_write();
    for (const char* want : {"RECEIVE 83 7C", "SENT OK", "RECEIVE 82 7D", "SENT OK"})
        EXPECT_EQ(a.line(), want);
    EXPECT_TRUE(a.wait_closed());
    EXPECT_EQ(s.program.stop(SIGTERM), 0);
    EXPECT_NE(s.program.err().find("closed its side, every SEND answered"), std::string::npos)
        << s.program.err();
}

TEST(MonServe, IdleAndHalfSentClientsCannotHoldThePlaces) {
    served s({"--max-clients", "2", "--idle-timeout", "1", "--line-timeout", "1"});
    // A line left half-sent closes its client, which is told why.
    line_peer slow = s.client();
    ASSERT_TRUE(slow.send("SEND 8"));
    EXPECT_EQ(slow.line(3s), "ERROR LINE no end of line within 1 s");
    EXPECT_TRUE(slow.wait_closed());

    line_peer idle = s.client();
    line_peer talker = s.client();
    // Full, and nobody idle for long yet: refused with the reason.
    line_peer early = line_peer::connect(s.port);
    EXPECT_EQ(early.line(), "ERROR server full: 2 clients connected (--max-clients)");
    EXPECT_TRUE(early.wait_closed());
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(talker.send("HELLO\r\n"));
    EXPECT_EQ(talker.line(), "ERROR LINE HELLO");
    // Now the client that has said nothing for a second makes room; the talker stays.
    line_peer late = s.client();
    EXPECT_EQ(idle.line(), "ERROR closed to make room: no line for 1 s and the server is full");
    EXPECT_TRUE(idle.wait_closed());
    ASSERT_TRUE(late.send("SEND 83 7C\r\n"));
    EXPECT_EQ(late.line(), "RECEIVE 83 7C");
    EXPECT_EQ(talker.line(), "RECEIVE 83 7C");
}

TEST(MonServe, AMessageThatFailsItsChecksumIsServedAsErrorChecksum) {
    // The station's slot answer reaches the wire with a wrong checksum byte.
    ferrovane::test::sim_process bus({"--fault", "bad-checksum,opcode=E7,count=1"});
    ASSERT_FALSE(bus.port().empty());
    running_program server(mon, {"serve", bus.port(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.wait_lines(1)) << server.err();
    const std::string first = server.lines().at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
    line_peer a = line_peer::connect(port);
    EXPECT_EQ(a.line().rfind("VERSION ", 0), 0u);
    ASSERT_TRUE(a.send("SEND BB 03 00 47\r\n"));
    EXPECT_EQ(a.line(), "RECEIVE BB 03 00 47");
    // SENT OK and the answer, in whichever order the unpaced bus brings them.
    std::string one = a.line(), two = a.line();
    if (one != "SENT OK") std::swap(one, two);
    EXPECT_EQ(one, "SENT OK");
    EXPECT_EQ(two.rfind("ERROR CHECKSUM E7 0E 03 ", 0), 0u) << two;
    EXPECT_NE(two, "ERROR CHECKSUM E7 0E 03 03 00 00 00 07 00 00 00 00 00 11");
}

// A server scripted by the test, for serve to take as its bus.
struct upstream {
    ferrovane::platform::tcp_listener listener{"127.0.0.1", 0};
    std::optional<line_peer> conn;
    std::string url() const { return "lbserver://127.0.0.1:" + std::to_string(listener.port()); }
    bool accept() {
        for (int i = 0; i < 250 && !conn; ++i) {
            pollfd p{listener.fd(), POLLIN, 0};
            ::poll(&p, 1, 20);
            if (auto c = listener.accept()) conn.emplace(std::move(*c));
        }
        return conn.has_value();
    }
};

TEST(MonServe, AnUpstreamServersReportsGoOnAndItsDropIsBridged) {
    upstream up;
    running_program server(mon, {"serve", up.url(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(server.wait_lines(1)) << server.err();
    const std::string first = server.lines().at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
    line_peer a = line_peer::connect(port);
    EXPECT_EQ(a.line().rfind("VERSION ", 0), 0u);
    ASSERT_TRUE(up.conn->send("ERROR CHECKSUM 83 00\r\n"));
    EXPECT_EQ(a.line(), "ERROR CHECKSUM 83 00");
    ASSERT_TRUE(up.conn->send("BREAK 15\r\n"));
    EXPECT_EQ(a.line(), "BREAK 15");
    ASSERT_TRUE(up.conn->send("RECEIVE 83 7C\r\n"));
    EXPECT_EQ(a.line(), "RECEIVE 83 7C");
    // The upstream goes and comes back: serve and its clients stay, told on standard error.
    up.conn.reset();
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(up.conn->send("RECEIVE 82 7D\r\n"));
    EXPECT_EQ(a.line(), "RECEIVE 82 7D");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.err().find("ferrovane-mon serve: connection to 127.0.0.1:"), std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("lost: the server closed the connection; connecting again"),
              std::string::npos)
        << server.err();
    EXPECT_NE(server.err().find("ferrovane-mon serve: connected again to 127.0.0.1:"),
              std::string::npos)
        << server.err();
}

TEST(MonServe, LiveShowsWhatALinkRefusedAndReportsWithDropped) {
    struct row {
        std::vector<std::string> options;
        std::vector<std::string> lines; // as live prints them, after the first message
    };
    const row rows[] = {
        {{"--dropped"},
         {"# RECEIVE A0 2F 00: wrong length: opcode A0 takes 4 bytes, got 3: A0 2F 00",
          "# checksum error reported by the server: 83 00",
          "# break on the bus reported by the server 15:", "# server time 99:",
          "# ERROR LINE HELLO:"}},
        {{"--dropped", "--json"},
         {R"({"kind":"refused","hex":"A0 2F 00","reason":"RECEIVE A0 2F 00: wrong length: opcode A0 takes 4 bytes, got 3"})",
          R"({"kind":"refused","hex":"83 00","reason":"checksum error reported by the server"})",
          R"({"kind":"break","hex":"","reason":"break on the bus reported by the server","value":15})",
          R"({"kind":"timestamp","hex":"","reason":"server time","value":99})",
          R"({"kind":"server_error","hex":"","reason":"ERROR LINE HELLO"})"}},
    };
    for (const row& r : rows) {
        upstream up;
        std::vector<std::string> args{"live", up.url()};
        args.insert(args.end(), r.options.begin(), r.options.end());
        running_program live(mon, args);
        ASSERT_TRUE(up.accept());
        ASSERT_TRUE(up.conn->send("RECEIVE 83 7C\r\n"));
        ASSERT_TRUE(live.wait_lines(1)) << live.err();
        // Each report after the message that went before it, so that the order is known.
        const std::string sent[] = {"RECEIVE A0 2F 00", "ERROR CHECKSUM 83 00", "BREAK 15",
                                    "TIMESTAMP 99", "ERROR LINE HELLO"};
        for (std::size_t i = 0; i < std::size(sent); ++i) {
            ASSERT_TRUE(up.conn->send(sent[i] + "\r\n"));
            ASSERT_TRUE(live.wait_lines(i + 2)) << live.err();
        }
        EXPECT_EQ(live.stop(SIGTERM), 0);
        std::vector<std::string> shown = live.lines();
        ASSERT_EQ(shown.size(), 1 + r.lines.size());
        shown.erase(shown.begin());
        for (std::string& l : shown) // the time of a JSON report is the run's own
            if (const auto at = l.find(R"("time":")"); at != std::string::npos)
                l.erase(at, l.find('"', at + 8) + 2 - at);
        EXPECT_EQ(shown, r.lines);
    }
}

TEST(MonServe, LiveCarriesOnAcrossADroppedConnection) {
    upstream up;
    running_program live(mon, {"live", up.url()});
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(up.conn->send("RECEIVE 83 7C\r\n"));
    EXPECT_TRUE(live.wait_line_ending("OPC_GPON        ")) << live.err();
    up.conn.reset();
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(up.conn->send("RECEIVE 82 7D\r\n"));
    EXPECT_TRUE(live.wait_line_ending("OPC_GPOFF       ")) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    const std::string where = up.url().substr(std::string("lbserver://").size());
    EXPECT_EQ(live.err(), "ferrovane-mon live: connection to " + where +
                              " lost: the server closed the connection; connecting again\n"
                              "ferrovane-mon live: connected again to " +
                              where + "\n");
}

TEST(MonServe, FerrovaneMonIsOneOfItsClients) {
    served s;
    line_peer watcher = s.client();
    const auto r = run_program(mon, {"send", "lbserver://127.0.0.1:" + std::to_string(s.port),
                                     "read-slot", "3", "power-on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("OPC_SL_RD_DATA  ;read slot(  3)", 0), 0u) << r.out;
    EXPECT_EQ(watcher.line(), "RECEIVE BB 03 00 47");
    EXPECT_EQ(watcher.line(), "RECEIVE E7 0E 03 03 00 00 00 07 00 00 00 00 00 11");
    EXPECT_EQ(watcher.line(), "RECEIVE 83 7C");
    // The server going away is the client's port failure.
    running_program live(
        mon, {"live", "lbserver://127.0.0.1:" + std::to_string(s.port), "--no-reconnect"});
    // Until it is connected, what the bus carries does not reach it.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_TRUE(watcher.send("SEND 82 7D\r\n"));
        seen = live.wait_line_ending("OPC_GPOFF       ", 100ms);
    }
    EXPECT_TRUE(seen) << live.err();
    EXPECT_EQ(s.program.stop(SIGTERM), 0);
    EXPECT_EQ(live.wait(), 1);
    EXPECT_NE(live.err().find("vrk_loconet_drv::rxproc ClearCommError"), std::string::npos)
        << live.err();
    EXPECT_NE(live.err().find("lost: the server closed the connection\n"), std::string::npos)
        << live.err();
}

TEST(MonServe, ABufferedInterfaceIsServedAsWell) {
    // SIM answers as a LocoBuffer does: the whole echo after the message crossed the bus.
    served s({"--adapter", "locobuffer"});
    line_peer a = s.client();
    ASSERT_TRUE(a.send("SEND 83 7C\r\n"));
    EXPECT_EQ(a.line(), "RECEIVE 83 7C");
    EXPECT_EQ(a.line(), "SENT OK");
}

TEST(MonServe, ArgumentAndListenErrors) {
    served s;
    const auto busy =
        run_program(mon, {"serve", "SIM", "--listen", "127.0.0.1:" + std::to_string(s.port)});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "ferrovane-mon serve: cannot listen on 127.0.0.1:" +
                            std::to_string(s.port) + ": Address already in use\n");
    const auto no_port =
        run_program(mon, {"serve", "/dev/ferrovane-none", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(no_port.status, 1);
    EXPECT_NE(no_port.err.find(":CreateFile"), std::string::npos) << no_port.err;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"},
                                                 {"serve", "SIM", "--listen", "host:99999"},
                                                 {"serve", "SIM", "--max-clients", "0"},
                                                 {"serve", "SIM", "--idle-timeout", "0"},
                                                 {"serve", "SIM", "--line-timeout", "x"},
                                                 {"serve", "SIM", "--adapter", "ms200"},
                                                 {"serve", "SIM", "--bogus"}}) {
        const auto r = run_program(mon, args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("'ferrovane-mon serve --help' shows the usage"), std::string::npos);
    }
    const auto help = run_program(mon, {"serve", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Anyone who can connect can drive the layout"), std::string::npos);
}

} // namespace

namespace {

TEST(MonServe, ARecordingOverTcpSaysWhereTheConnectionWasAway) {
    // The bus was not silent while the connection was away, it was not heard: the recording
    // says so in comment lines, which every reader passes over.
    const ferrovane::test::scratch_dir dir;
    const std::string file = (dir.path() / "evening.cap").string();
    upstream up;
    running_program live(mon, {"live", up.url(), "--record", file});
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(up.conn->send("RECEIVE 83 7C\r\n"));
    ASSERT_TRUE(live.wait_lines(1)) << live.err();
    up.conn.reset();
    ASSERT_TRUE(up.accept());
    ASSERT_TRUE(up.conn->send("RECEIVE 82 7D\r\n"));
    ASSERT_TRUE(live.wait_lines(2)) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);

    std::vector<std::string> lines;
    std::istringstream in(ferrovane::test::read_file(file));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << ferrovane::test::read_file(file);
    EXPECT_NE(lines[2].find(" 83 7C"), std::string::npos) << lines[2];
    const std::string where = up.url().substr(std::string("lbserver://").size());
    EXPECT_EQ(lines[3].rfind("# ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("Z connection to " + where + " lost: "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].rfind("# ", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find("Z connected again to " + where), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find(" 82 7D"), std::string::npos) << lines[5];

    const auto decoded = run_program(mon, {"decode", file});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "OPC_GPON        \nOPC_GPOFF       \n");
}

} // namespace
