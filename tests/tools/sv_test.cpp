// `ferrovane-mon sv` against ferrovane-sim's SV format 2 devices: each action's verdicts,
// the failures a user meets (no device, a read-only SV, the end of a device's table, no
// echo), discovery of two devices, a change of address, and bad input refused before
// anything is sent.
#include "msg/sv2.hpp"
#include "tests/tools/sim_process.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ferrovane::test::bin_dir;
using ferrovane::test::program_result;
using ferrovane::test::run_program;
using ferrovane::test::sim_process;

program_result sv(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {"sv", port});
    return run_program(bin_dir / "ferrovane-mon", args);
}

// Device 5 (serial 1001) and device 6 (serial 1002), both product 7 of manufacturer 13.
const std::vector<std::string> two_devices = {"--sv2-device", "5,product=7,serial=1001",
                                              "--sv2-device", "6,product=7,serial=1002"};

struct sv_case {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> args; // after PORT
    int status;
    std::string out;
};

void PrintTo(const sv_case& c, std::ostream* os) {
    *os << c.name;
}

class SvAction : public ::testing::TestWithParam<sv_case> {};

// Every line of standard output is the verdict of one request; a failing one is told on
// standard error as well.
TEST_P(SvAction, PrintsAVerdictForEachRequest) {
    const sv_case& c = GetParam();
    sim_process sim(c.sim);
    ASSERT_FALSE(sim.port().empty());
    const auto r = sv(sim.port(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find("ferrovane-mon sv: "), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SvTool, SvAction,
    ::testing::Values(sv_case{"Identify",
                              two_devices,
                              {"identify", "6"},
                              0,
                              "device 6: manufacturer 13 developer 1 product 7 serial 1002\n"},
                      // SV 3 holds the address, SV 64 is the last of a default table.
                      sv_case{"ReadAndTheEndOfTheTable",
                              two_devices,
                              {"read", "5", "3", "0x40", "65"},
                              1,
                              "SV 3: 5\nSV 64: 0\nSV 65: refused (no such SV)\n"},
                      // SV 2 (software version) is read-only: the write's reply shows it unchanged.
                      sv_case{"WriteAndAReadOnlySv",
                              two_devices,
                              {"write", "5", "9=200", "2=9", "10=0x7F"},
                              1,
                              "SV 9 = 200: written\nSV 2 = 9: not written, the device holds 1\n"
                              "SV 10 = 127: written\n"},
                      // Bits 2-3 of SV 8 set to 01, the others left as 0xF0 had them.
                      sv_case{"MaskedWrite",
                              two_devices,
                              {"write", "5", "8=0xF0", "8=0x04/0x0C"},
                              0,
                              "SV 8 = 240: written\nSV 8 = 4/12: written, the SV holds 244\n"},
                      sv_case{"WriteVerified",
                              two_devices,
                              {"write", "6", "7=3", "--verify"},
                              0,
                              "SV 7 = 3: verified\n"},
                      // Nobody at 9: each request waits its 5 s and says so.
                      sv_case{
                          "NoSuchDevice", two_devices, {"read", "9", "1"}, 1, "SV 1: no reply\n"},
                      sv_case{"NoDeviceToDiscover",
                              {},
                              {"discover", "--wait", "0.2"},
                              1,
                              "no device answered within 0.2 s\n"},
                      sv_case{"NoEcho",
                              {"--sv2-device", "5", "--fault", "no-echo"},
                              {"identify", "5"},
                              1,
                              "device 5: not confirmed\n"}),
    [](const ::testing::TestParamInfo<sv_case>& p) { return std::string(p.param.name); });

// A device that did not answer one request is not asked the next: one time-out, then the rest
// of the list is said to be not tried, for a read and for a write alike.
TEST(SvTool, AnAbsentDeviceIsAskedOnce) {
    sim_process sim({"-v", "--sv2-device", "5"});
    ASSERT_FALSE(sim.port().empty());
    const auto read = sv(sim.port(), {"read", "9", "1", "2", "3"});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.out, "SV 1: no reply\nSV 2: not tried (device 9 did not answer)\n"
                        "SV 3: not tried (device 9 did not answer)\n");
    EXPECT_EQ(read.err, "ferrovane-mon sv: device 9, SV 1: no reply\n"
                        "ferrovane-mon sv: device 9 did not answer: 2 more SVs not tried\n");
    const auto write = sv(sim.port(), {"write", "9", "7=1", "8=2/0x0F", "--verify"});
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.out, "SV 7 = 1: no reply\nSV 8 = 2/15: not tried (device 9 did not answer)\n");
    // The simulator saw one request from each run: the log is read until both runs closed
    // the port.
    const auto closed = [&] {
        const auto lines = sim.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.ends_with("client closed the port");
        });
    };
    while (closed() < 2)
        ASSERT_TRUE(sim.wait_lines(sim.lines().size() + 1));
    std::vector<std::string> requests;
    for (const std::string& line : sim.lines())
        if (const auto at = line.find("client wrote E5 10 "); at != std::string::npos)
            requests.push_back(line.substr(at + 13));
    EXPECT_EQ(requests,
              (std::vector<std::string>{"E5 10 01 02 02 10 09 00 01 00 10 00 00 00 00 03",
                                        "E5 10 01 01 02 10 09 00 07 00 10 01 00 00 00 07"}));
}

// send raw waits for an SV request's reply by the same rule: read SV 3 of device 5.
TEST(SvTool, SendRawWaitsForTheDevicesReply) {
    sim_process sim(two_devices);
    ASSERT_FALSE(sim.port().empty());
    const auto r =
        run_program(bin_dir / "ferrovane-mon",
                    {"send", sim.port(), "raw", "E5 10 01 02 02 10 05 00 03 00 10 00 00 00 00"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "E5 10 01 02 02 10 05 00 03 00 10 00 00 00 00 0D: answered");
    EXPECT_NE(r.out.find("SV2 read reply from device 5 to 1: sv 3 value 5"), std::string::npos)
        << r.out;
    const auto refused =
        run_program(bin_dir / "ferrovane-mon",
                    {"send", sim.port(), "raw", "E5 10 01 02 02 10 05 00 50 00 10 00 00 00 00"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out.substr(0, refused.out.find('\n')),
              "E5 10 01 02 02 10 05 00 50 00 10 00 00 00 00 5E: refused");
}

TEST(SvTool, DiscoverListsEveryDeviceWithItsNumbers) {
    sim_process sim(two_devices);
    ASSERT_FALSE(sim.port().empty());
    const auto r = sv(sim.port(), {"discover", "--wait", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string five = "device 5: manufacturer 13 developer 1 product 7 serial 1001\n";
    const std::string six = "device 6: manufacturer 13 developer 1 product 7 serial 1002\n";
    EXPECT_TRUE(r.out == five + six + "2 devices answered\n" ||
                r.out == six + five + "2 devices answered\n")
        << r.out;
}

// Two new devices at one address: discover marks them, and each is told apart by its
// numbers; afterwards each answers at its own address alone.
TEST(SvTool, DevicesSharingAnAddressAreGivenTheirOwn) {
    sim_process sim(
        {"--sv2-device", "1,product=7,serial=1001", "--sv2-device", "1,product=7,serial=1002"});
    ASSERT_FALSE(sim.port().empty());
    const auto found = sv(sim.port(), {"discover", "--wait", "0.5"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("serial 1001 (address shared"), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("serial 1002 (address shared"), std::string::npos) << found.out;

    const auto moved = sv(sim.port(), {"set-address", "13:1:7:1002", "0x22"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "device manufacturer 13 developer 1 product 7 serial 1002 -> 34: done "
                         "(manufacturer 13 developer 1 product 7 serial 1002)\n");
    EXPECT_EQ(sv(sim.port(), {"identify", "34"}).out,
              "device 34: manufacturer 13 developer 1 product 7 serial 1002\n");
    // By its address: identified first, then moved.
    const auto again = sv(sim.port(), {"set-address", "1", "35"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "device 1 -> 35: done (manufacturer 13 developer 1 product 7 serial "
                         "1001)\n");
    EXPECT_EQ(sv(sim.port(), {"read", "35", "3"}).out, "SV 3: 35\n");
    const auto gone = sv(sim.port(), {"identify", "1"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "device 1: no reply\n");
}

// Two devices at one address both answer: what each said is shown where they differ (their
// serial numbers, SV 5, an SV beyond one's table) and the run fails; an SV alike in both is
// true of both. A write both took stops the writes after it.
TEST(SvTool, DevicesAnsweringOneAddressUnalikeAreNotTakenForOne) {
    sim_process sim({"--sv2-device", "1,serial=11", "--sv2-device", "1,serial=12,svs=8"});
    ASSERT_FALSE(sim.port().empty());
    const std::string advice = "ferrovane-mon sv: more than one device is at 1: give each its "
                               "own with set-address MFR:DEV:PRODUCT:SERIAL NEW (discover lists "
                               "their numbers)\n";
    const std::string both = "(manufacturer 13 developer 1 product 1 serial 11; manufacturer 13 "
                             "developer 1 product 1 serial 12)";
    auto r = sv(sim.port(), {"identify", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "device 1: more than one device answered " + both + "\n");
    EXPECT_EQ(r.err,
              "ferrovane-mon sv: device 1: more than one device answered " + both + "\n" + advice);
    r = sv(sim.port(), {"read", "1", "5", "3", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "SV 5: more than one device answered (11; 12)\nSV 3: 1\n"
                     "SV 9: more than one device answered (0; refused (no such SV))\n");
    r = sv(sim.port(), {"write", "1", "7=3", "9=5", "10=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "SV 7 = 3: written\n"
                     "SV 9 = 5: more than one device answered (5; refused (no such SV))\n"
                     "SV 10 = 1: not tried (more than one device is at 1)\n");
    // Named by its address, neither is given a new one.
    r = sv(sim.port(), {"set-address", "1", "20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "device 1: more than one device answered " + both + "\n");
    EXPECT_EQ(sv(sim.port(), {"identify", "20"}).out, "device 20: no reply\n");
}

// The requests the simulator's log shows, in hex, once `runs` runs have closed the port.
std::vector<std::string> requests_seen(sim_process& sim, long runs) {
    const auto closed = [&] {
        const auto lines = sim.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.ends_with("client closed the port");
        });
    };
    while (closed() < runs)
        if (!sim.wait_lines(sim.lines().size() + 1)) return {};
    std::vector<std::string> requests;
    for (const std::string& line : sim.lines())
        if (const auto at = line.find("client wrote E5 10 "); at != std::string::npos)
            requests.push_back(line.substr(at + 13));
    return requests;
}

std::string hex(const ferrovane::msg::sv2::message& m) {
    std::string s;
    for (const std::uint8_t b : ferrovane::msg::sv2::encode(m)) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Four SVs in a row go in one request once the device has answered one; a device that
// lets a four-SV request go unanswered is asked one SV at a time from then on, with the same
// lines printed.
TEST(SvTool, FourSvsInARowGoInOneRequest) {
    namespace sv2 = ferrovane::msg::sv2;
    const std::vector<std::string> read = {"read", "5", "1", "2", "3", "4", "5", "6", "7", "9"};
    const std::string values = "SV 1: 1\nSV 2: 1\nSV 3: 5\nSV 4: 0\nSV 5: 5\nSV 6: 0\nSV 7: 0\n"
                               "SV 9: 0\n";
    const std::vector<std::string> write = {"write", "5", "3=5", "4=0", "5=9", "6=9", "--verify"};
    const std::string written = "SV 3 = 5: verified\nSV 4 = 0: verified\n"
                                "SV 5 = 9: not written, the device holds 5\n"
                                "SV 6 = 9: not written, the device holds 0\n";
    {
        sim_process sim({"-v", "--sv2-device", "5"});
        ASSERT_FALSE(sim.port().empty());
        auto r = sv(sim.port(), read);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, values);
        r = sv(sim.port(), {"write", "5", "7=1", "3=5", "4=0", "5=9", "6=9", "--verify"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "SV 7 = 1: verified\n" + written);
        EXPECT_EQ(requests_seen(sim, 2),
                  (std::vector<std::string>{
                      hex(sv2::read_one(5, 1)), hex(sv2::read_four(5, 2)), hex(sv2::read_one(5, 6)),
                      hex(sv2::read_one(5, 7)), hex(sv2::read_one(5, 9)),
                      hex(sv2::write_one(5, 7, 1)), hex(sv2::read_one(5, 7)),
                      hex(sv2::write_four(5, 3, {5, 0, 9, 9})), hex(sv2::read_four(5, 3))}));
    }
    sim_process sim({"-v", "--sv2-device", "5,four=0"});
    ASSERT_FALSE(sim.port().empty());
    auto r = sv(sim.port(), read);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, values);
    r = sv(sim.port(), {"write", "5", "7=1", "3=5", "4=0", "5=9", "6=9", "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "SV 7 = 1: verified\n" + written);
    std::vector<std::string> expected = {hex(sv2::read_one(5, 1)), hex(sv2::read_four(5, 2))};
    for (const int n : {2, 3, 4, 5, 6, 7, 9})
        expected.push_back(hex(sv2::read_one(5, static_cast<std::uint16_t>(n))));
    expected.insert(expected.end(), {hex(sv2::write_one(5, 7, 1)), hex(sv2::read_one(5, 7)),
                                     hex(sv2::write_four(5, 3, {5, 0, 9, 9}))});
    const std::pair<std::uint16_t, std::uint8_t> one_by_one[] = {{3, 5}, {4, 0}, {5, 9}, {6, 9}};
    for (const auto& [n, v] : one_by_one) {
        expected.push_back(hex(sv2::write_one(5, n, v)));
        if (n < 5) expected.push_back(hex(sv2::read_one(5, n))); // 5 and 6 did not take it
    }
    EXPECT_EQ(requests_seen(sim, 2), expected);
}

// The in-process simulated bus carries one device to try the commands on, as --help says.
TEST(SvTool, SimCarriesOneDevice) {
    auto r = sv("SIM", {"identify", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device 1: manufacturer 13 developer 1 product 1 serial 1\n");
    r = sv("SIM", {"write", "1", "7=3", "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SV 7 = 3: verified\n");
    r = run_program(bin_dir / "ferrovane-mon", {"sv", "--help"});
    EXPECT_NE(r.out.find("On SIM, one device answers: address 1"), std::string::npos) << r.out;
}

// Nothing is sent: the port given cannot even be opened, and the status is still 2.
TEST(SvTool, BadInputIsRefusedBeforeAnythingIsSent) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no action given (discover, identify, read, write, set-address or reconfigure)"},
        {{"erase", "5"},
         "unknown action 'erase' (discover, identify, read, write, set-address or reconfigure)"},
        {{"discover", "5"}, "discover takes no arguments"},
        {{"read", "5"}, "read takes ADDRESS SV..."},
        {{"read", "65536", "1"}, "bad ADDRESS '65536' (0..65535)"},
        {{"read", "5", "1", "x"}, "bad SV 'x' (0..65535)"},
        {{"write", "5", "7"}, "bad SV=VALUE '7' (as 7=3)"},
        {{"write", "5", "7=256"}, "bad VALUE '256' (0..255)"},
        {{"write", "5", "7=-1"}, "bad VALUE '-1' (0..255)"},
        {{"write", "5", "0x=1"}, "bad SV '0x' (0..65535)"},
        {{"write", "5", "7=1/"}, "bad MASK '' (0..255)"},
        {{"write", "5", "7=1/0x100"}, "bad MASK '0x100' (0..255)"},
        {{"set-address", "5"}, "set-address takes ADDRESS|MFR:DEV:PRODUCT:SERIAL NEW"},
        {{"set-address", "13:1:7", "9"},
         "bad device '13:1:7' (MFR:DEV:PRODUCT:SERIAL, manufacturer and developer 0..255, "
         "product and serial 0..65535)"},
        {{"set-address", "5", "70000"},
         "bad NEW '70000' (1..65535; 0 is the broadcast address discover uses)"},
        {{"set-address", "13:1:7:1002", "0x0"},
         "bad NEW '0x0' (1..65535; 0 is the broadcast address discover uses)"},
        {{"identify"}, "identify takes ADDRESS"},
        {{"discover", "--wait", "0"}, "--wait takes seconds from 0.001 to 600, not '0'"},
    };
    for (const auto& [args, error] : cases) {
        const auto r = sv("/nonexistent/port", args);
        EXPECT_EQ(r.status, 2) << error;
        EXPECT_EQ(r.out, "") << error;
        EXPECT_EQ(r.err,
                  "ferrovane-mon sv: " + error + "; 'ferrovane-mon sv --help' shows the usage\n");
    }
}

} // namespace
