// ferrovane-mon live run as a user runs it: the built program on the simulated bus's port,
// traffic put on the bus here, SIGTERM to end it.
#include "platform/serial_port.hpp"
#include "sim/bus.hpp"
#include "tests/tools/program_runner.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sim = ferrovane::sim;
using ferrovane::test::running_program;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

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
    running_program live(mon, {"live", bus.slave_path()});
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

// A closed terminal (SIGHUP) ends the run as Ctrl-C does, with the port put back.
TEST(MonLive, AClosedTerminalEndsTheRunCleanly) {
    sim::bus bus(quiet_bus());
    running_program live(mon, {"live", bus.slave_path()});
    wait_monitoring(bus, live);
    EXPECT_EQ(live.stop(SIGHUP), 0);
    EXPECT_NO_THROW(ferrovane::platform::serial_port(bus.slave_path(), 16457));
}

TEST(MonLive, HexAndTimePrefixes) {
    sim::bus bus(quiet_bus());
    running_program live(mon, {"live", bus.slave_path(), "-x", "-t"});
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
    running_program live(mon, {"live", "-x", bus.slave_path()});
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
    running_program live(mon, {"live", "COM99"});
    EXPECT_EQ(live.wait(), 1);
    EXPECT_EQ(live.err(), "ferrovane-mon live: vrk_loconet::conn_loconet(COM99) :CreateFile\n"
                          "[WIN32](0002)No such file or directory\n");
    EXPECT_TRUE(live.lines().empty());
}

TEST(MonLive, APortThatVanishesEndsTheRunWithItsError) {
    sim::bus bus(quiet_bus());
    running_program live(mon, {"live", bus.slave_path()});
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
    running_program live(mon, {"live", bus.slave_path()});
    wait_monitoring(bus, live);
    EXPECT_NE(line_settings(), before); // raw at the bus's rate while monitoring
    live.close_output();
    bus.inject({0x83, 0x7C});
    EXPECT_EQ(live.wait(), 1);
    EXPECT_EQ(line_settings(), before);
}

TEST(MonLive, TheBuiltInSimulatedBusShowsTraffic) {
    running_program live(mon, {"live", "SIM"});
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
        {{"live", "SIM", "--record"},
         "ferrovane-mon live: --record needs a FILE; 'ferrovane-mon live --help' shows the "
         "usage\n"},
        {{"live", "--force", "SIM"},
         "ferrovane-mon live: --force goes with --record; 'ferrovane-mon live --help' shows the "
         "usage\n"},
    };
    for (const row& r : rows) {
        running_program live(mon, r.args);
        EXPECT_EQ(live.wait(), 2);
        EXPECT_EQ(live.err(), r.err);
    }
}
