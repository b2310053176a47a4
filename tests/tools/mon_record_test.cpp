// ferrovane-mon live --record and its output under pressure, run as a user runs them: the
// built program on the simulated bus's port, decode run on what it recorded.
#include "platform/serial_port.hpp"
#include "sim/bus.hpp"
#include "tests/tools/program_runner.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace sim = ferrovane::sim;
using ferrovane::test::read_file;
using ferrovane::test::run_program;
using ferrovane::test::running_program;
using ferrovane::test::scratch_dir;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

sim::options quiet_bus(bool paced = true) {
    sim::options o;
    o.station = false;
    o.paced = paced;
    return o;
}

// Injects OPC_IDLE until live shows it, then OPC_BUSY; the lines up to that one are the
// handshake's.
std::size_t wait_monitoring(sim::bus& bus, running_program& live) {
    for (int i = 0; i < 500 && live.lines().empty(); ++i) {
        bus.inject({0x85, 0x7A});
        live.wait_lines(1, 20ms);
    }
    bus.inject({0x81, 0x7E});
    EXPECT_TRUE(live.wait_line_ending("OPC_BUSY        "));
    return live.lines().size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + '\n';
    return s;
}

TEST(MonRecord, DecodingARecordingPrintsWhatLivePrinted) {
    sim::bus bus(quiet_bus());
    const scratch_dir dir;
    const std::string file = (dir.path() / "session.cap").string();
    running_program live(mon, {"live", bus.slave_path(), "-x", "-t", "--record", file});
    wait_monitoring(bus, live);
    bus.inject({0xB5, 0x03, 0x13, 0x5A}); // a text of several lines
    bus.inject({0xB0, 0x04, 0x30, 0x7B});
    bus.inject({0xBB, 0x03, 0x00, 0x47});
    ASSERT_TRUE(live.wait_line_ending("data")) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    const std::string printed = joined(live.lines());

    const auto decoded = run_program(mon, {"decode", "-x", "-t", file});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, printed);
    EXPECT_EQ(read_file(file).rfind("# ferrovane capture 1\n", 0), 0u);

    // The same recording as JSON and through a filter.
    const auto json = run_program(mon, {"decode", "--json", "--only", "switch=5", file});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"hex\":\"B0 04 30 7B\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("OPC_RQ_SL_DATA"), std::string::npos) << json.out;
}

TEST(MonRecord, RefusedInputIsRecordedMarkedAndShownWithDropped) {
    sim::bus bus(quiet_bus());
    const scratch_dir dir;
    const std::string file = (dir.path() / "refused.cap").string();
    running_program live(mon, {"live", bus.slave_path(), "--dropped", "--record", file});
    wait_monitoring(bus, live);
    bus.inject({0x05, 0x06});                               // strays
    bus.inject({0xB2, 0x05, 0x50, 0x19});                   // bad checksum
    bus.inject({0xE5, 0x07, 0x01, 0x02, 0x03, 0x04, 0x19}); // valid, unknown to the table
    bus.inject({0x82, 0x7D});
    ASSERT_TRUE(live.wait_line_ending("OPC_GPOFF       ")) << joined(live.lines()) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    const std::string printed = joined(live.lines());
    EXPECT_NE(printed.find("# "), std::string::npos) << printed; // refused input shown

    const std::string recorded = read_file(file);
    EXPECT_NE(recorded.find(" stray 05"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("B2 05 50 19"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("E5 07 01 02 03 04"), std::string::npos) << recorded;
    // And decode of the recording says what live said.
    const auto decoded = run_program(mon, {"decode", "--dropped", file});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, printed);
}

TEST(MonRecord, AnExistingFileIsOverwrittenOnlyWithForce) {
    sim::bus bus(quiet_bus());
    const scratch_dir dir;
    const auto file = dir.write("kept.cap", "precious\n");
    const auto refused = run_program(mon, {"live", bus.slave_path(), "--record", file.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("File exists (--force overwrites it)"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(file), "precious\n");

    running_program live(mon, {"live", bus.slave_path(), "--record", file.string(), "--force"});
    wait_monitoring(bus, live);
    EXPECT_EQ(live.stop(SIGINT), 0);
    EXPECT_EQ(read_file(file).rfind("# ferrovane capture 1\n", 0), 0u);
}

// A file-size limit fails the write as a full disk does: the run ends with status 1 and
// says why, the port put back.
TEST(MonRecord, AFullDiskEndsTheRunWithStatusOne) {
    sim::bus bus(quiet_bus());
    const scratch_dir dir;
    const std::string file = (dir.path() / "full.cap").string();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 400;
    // The child inherits the limit; this process gets its own back at once.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    running_program live(mon, {"live", bus.slave_path(), "--record", file});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    wait_monitoring(bus, live);
    for (int i = 0; i < 40; ++i)
        bus.inject({0x83, 0x7C});
    EXPECT_EQ(live.wait(), 1);
    EXPECT_NE(live.err().find("cannot write the recording"), std::string::npos) << live.err();
    EXPECT_NE(live.err().find("File too large"), std::string::npos) << live.err();
    EXPECT_LE(read_file(file).size(), 400u);
    EXPECT_NO_THROW(ferrovane::platform::serial_port(bus.slave_path(), 16457));
}

// Nobody reads the output (a paused terminal, `| sleep 100`): what cannot be shown is dropped
// and counted once the reader is back, and SIGTERM ends a blocked run at once with the port
// closed.
TEST(MonRecord, ABlockedOutputNeitherHoldsTheRunNorGrows) {
    sim::bus bus(quiet_bus(false));
    running_program live(mon, {"live", bus.slave_path(), "-x"});
    wait_monitoring(bus, live);
    std::vector<std::uint8_t> flood;
    for (int i = 0; i < 30000; ++i)
        flood.insert(flood.end(), {0x83, 0x7C});
    // Far more than the pipe and the program's bounded queue hold, sent without reading a
    // byte; the quiet moment lets it arrive before reading begins.
    bus.inject(flood);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(live.wait_line_ending(" messages not shown: output too slow")) << live.err();
    EXPECT_LT(live.lines().size(), 30000u);

    bus.inject(flood);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(live.stop(SIGTERM), 0);
    EXPECT_NO_THROW(ferrovane::platform::serial_port(bus.slave_path(), 16457));
}

} // namespace
