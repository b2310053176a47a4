// ferrovane-mon live run as a user runs it: the built program on the simulated bus's port,
// traffic put on the bus here, SIGTERM to end it.
#include "platform/serial_port.hpp"
#include "sim/simulator.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace sim = ferrovane::sim;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

// A running program with its standard output and error read through pipes.
class running_program {
public:
    explicit running_program(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(mon.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, mon.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + mon);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~running_program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    // Reads standard output until it holds n lines; false at the deadline or its end.
    bool wait_lines(std::size_t n, std::chrono::milliseconds limit = 10s) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (lines().size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left <= 0ms || !pump(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Sends the signal and returns the exit status (-signal when a signal ended it).
    int stop(int signal) {
        ::kill(pid_, signal);
        return wait();
    }
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        while (pump(0)) {
        }
        drain(err_, err_text_);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }

    // Reads standard output until a line ends with `tail`.
    bool wait_line_ending(const std::string& tail, std::chrono::milliseconds limit = 10s) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        auto seen = [&] {
            for (const std::string& l : lines())
                if (l.size() >= tail.size() &&
                    l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            return false;
        };
        while (!seen()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left <= 0ms || !pump(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = out_text_.find('\n', start)) != std::string::npos;
             start = nl + 1)
            out.push_back(out_text_.substr(start, nl - start));
        return out;
    }
    const std::string& err() const { return err_text_; }
    // The reader goes away, as `| head` does once it has its lines.
    void close_output() {
        ::close(out_);
        out_ = -1;
    }

private:
    bool pump(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        return drain(out_, out_text_);
    }
    static bool drain(int fd, std::string& into) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

// Waits until the program monitors the bus: bytes sent before it has opened and purged the
// port are gone. Returns the number of lines the handshake printed.
std::size_t wait_monitoring(sim::bus& bus, running_program& live) {
    for (int i = 0; i < 500 && live.lines().empty(); ++i) {
        bus.inject({0x85, 0x7A}); // OPC_IDLE until one comes through
        live.wait_lines(1, 20ms);
    }
    EXPECT_FALSE(live.lines().empty()) << "ferrovane-mon live never printed anything";
    bus.inject({0x81, 0x7E}); // OPC_BUSY after any IDLE still on its way
    EXPECT_TRUE(live.wait_line_ending("OPC_BUSY        "));
    return live.lines().size();
}

std::vector<std::string> lines_after(const running_program& live, std::size_t skip) {
    const auto all = live.lines();
    return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
}

sim::options quiet_bus() {
    sim::options o;
    o.station = false; // nobody answers: the lines are exactly what is injected
    return o;
}

} // namespace

TEST(MonLive, PrintsEveryMessageInArrivalOrderUntilSigterm) {
    sim::bus bus(quiet_bus());
    running_program live({"live", bus.slave_path()});
    const std::size_t skip = wait_monitoring(bus, live);
    bus.inject({0x83, 0x7C});
    bus.inject({0xB2, 0x05, 0x50, 0x18});
    bus.inject({0x7F, 0x83, 0x7D}); // a stray byte and a bad checksum: nothing to print
    bus.inject({0xBB, 0x03, 0x00, 0x47});
    ASSERT_TRUE(live.wait_line_ending("data")) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    // The sensor report's text ends in a line break of its own.
    EXPECT_EQ(lines_after(live, skip),
              (std::vector<std::string>{
                  "OPC_GPON        ",
                  "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)",
                  "",
                  "OPC_RQ_SL_DATA  ;req slot(  3) data",
              }));
    EXPECT_EQ(live.err(), "");
    // The port was let go: it opens again.
    EXPECT_NO_THROW(ferrovane::platform::serial_port(bus.slave_path(), 16457));
}

TEST(MonLive, HexAndTimePrefixes) {
    sim::bus bus(quiet_bus());
    running_program live({"live", bus.slave_path(), "-x", "-t"});
    const std::size_t skip = wait_monitoring(bus, live);
    bus.inject({0xBB, 0x03, 0x00, 0x47});
    bus.inject({0x83, 0x7C});
    ASSERT_TRUE(live.wait_lines(skip + 2)) << live.err();
    EXPECT_EQ(live.stop(SIGINT), 0);
    const auto lines = lines_after(live, skip);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex time_prefix("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}  (.*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, time_prefix)) << lines[0];
    EXPECT_EQ(m[1].str(), "BB 03 00 47  OPC_RQ_SL_DATA  ;req slot(  3) data");
    ASSERT_TRUE(std::regex_match(lines[1], m, time_prefix)) << lines[1];
    EXPECT_EQ(m[1].str(), "83 7C  OPC_GPON        ");
}

TEST(MonLive, ContinuationLinesAreIndentedUnderThePrefix) {
    sim::bus bus(quiet_bus());
    running_program live({"live", "-x", bus.slave_path()});
    const std::size_t skip = wait_monitoring(bus, live);
    bus.inject({0xB5, 0x03, 0x13, 0x5A}); // slot status: a two-line text
    bus.inject({0x83, 0x7C});
    ASSERT_TRUE(live.wait_line_ending("OPC_GPON        ")) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    const auto lines = lines_after(live, skip);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("B5 03 13 5A  OPC_SLOT_STAT1  ;slot stat slot(  3)", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(std::string(13, ' ') + "                type(", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], ""); // a blank line stays blank
    EXPECT_EQ(lines[3], "83 7C  OPC_GPON        ");
}

TEST(MonLive, APortThatCannotBeOpenedPrintsTheErrorAndExitsOne) {
    running_program live({"live", "COM99"});
    EXPECT_EQ(live.wait(), 1);
    EXPECT_EQ(live.err(), "ferrovane-mon live: vrk_loconet::conn_loconet(COM99) :CreateFile\n"
                          "[WIN32](0002)No such file or directory\n");
    EXPECT_TRUE(live.lines().empty());
}

TEST(MonLive, APortThatVanishesEndsTheRunWithItsError) {
    sim::bus bus(quiet_bus());
    running_program live({"live", bus.slave_path()});
    wait_monitoring(bus, live);
    bus.vanish();
    EXPECT_EQ(live.wait(), 1);
    EXPECT_EQ(live.err(), "ferrovane-mon live: vrk_loconet_drv::rxproc ClearCommError\n"
                          "[WIN32](0005)Input/output error\n");
}

TEST(MonLive, AReaderThatGoesAwayEndsTheRunAndRestoresThePort) {
    sim::bus bus(quiet_bus());
    const auto line_settings = [&] {
        const int fd = ::open(bus.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
        return t.c_cflag;
    };
    const tcflag_t before = line_settings();
    running_program live({"live", bus.slave_path()});
    wait_monitoring(bus, live);
    EXPECT_NE(line_settings(), before); // raw at the bus's rate while monitoring
    live.close_output();
    bus.inject({0x83, 0x7C});
    EXPECT_EQ(live.wait(), 1);
    EXPECT_EQ(line_settings(), before);
}

TEST(MonLive, TheBuiltInSimulatedBusShowsTraffic) {
    running_program live({"live", "SIM"});
    ASSERT_TRUE(live.wait_lines(1)) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    EXPECT_EQ(live.err(), "");
}

TEST(MonLive, BadArguments) {
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {{"live"},
         "ferrovane-mon live: no PORT given; 'ferrovane-mon live --help' shows the usage\n"},
        {{"live", "-q", "SIM"},
         "ferrovane-mon live: unknown option '-q'; 'ferrovane-mon live --help' shows the usage\n"},
        {{"live", "SIM", "COM1"},
         "ferrovane-mon live: more than one PORT given; 'ferrovane-mon live --help' shows the "
         "usage\n"},
    };
    for (const row& r : rows) {
        running_program live(r.args);
        EXPECT_EQ(live.wait(), 2);
        EXPECT_EQ(live.err(), r.err);
    }
}
