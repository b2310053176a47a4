// `ferrovane-mon lncv` as a user runs it, against ferrovane-sim's LNCV modules: every verdict,
// the session around each run as the bus carried it, and bad input refused before anything
// is sent.
#include "msg/lncv.hpp"
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ferrovane::test::bin_dir;
using ferrovane::test::program_result;
using ferrovane::test::run_program;
using ferrovane::test::sim_process;
namespace lncv = ferrovane::msg::lncv;

program_result lncv_run(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {"lncv", port});
    return run_program(bin_dir / "ferrovane-mon", args);
}

std::string hex(const lncv::frame& f) {
    std::string s;
    for (const std::uint8_t b : f) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The messages of the simulator's log (-v) with one of `marks`, each as the mark's first
// word and the bytes: "client ED 0F ...".
std::vector<std::string> logged(sim_process& sim, std::vector<std::string> marks,
                                std::size_t at_least) {
    std::vector<std::string> out;
    for (int tries = 0; tries < 50; ++tries) {
        out.clear();
        for (const std::string& line : sim.lines())
            for (const std::string& mark : marks)
                if (const auto at = line.find(mark + ' '); at != std::string::npos)
                    out.push_back(mark.substr(0, mark.find(' ')) + line.substr(at + mark.size()));
        if (out.size() >= at_least) break;
        sim.wait_lines(sim.lines().size() + 1, std::chrono::milliseconds(100));
    }
    return out;
}

// What the client put on the bus.
std::vector<std::string> client_wrote(sim_process& sim, std::size_t at_least) {
    auto out = logged(sim, {"client wrote"}, at_least);
    for (std::string& m : out)
        m.erase(0, std::string("client ").size());
    return out;
}

TEST(LncvCli, AReadRunsInASessionOpenedAndClosedAroundIt) {
    sim_process sim({"-v", "--lncv-module", "6312,address=3,2=500"});
    ASSERT_FALSE(sim.port().empty());
    const auto r = lncv_run(sim.port(), {"read", "6312", "3", "2", "15"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 2: 500\nLNCV 15: 100\n");
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> expected = {
        hex(lncv::prog_on(6312, 3)), hex(lncv::read(6312, 3, 2)), hex(lncv::read(6312, 3, 15)),
        hex(lncv::prog_off(6312, 3))};
    EXPECT_EQ(client_wrote(sim, expected.size()), expected);
}

// A session started on its own stays open through a read that keeps it, until its end: the
// module answers a request sent raw in between, and none after the end.
TEST(LncvCli, ASessionStartedAndKeptLastsUntilItsEnd) {
    sim_process sim({"-v", "--lncv-module", "6312,address=3,2=500"});
    ASSERT_FALSE(sim.port().empty());
    const lncv::frame on = lncv::prog_on(6312, 3), read_2 = lncv::read(6312, 3, 2),
                      read_15 = lncv::read(6312, 3, 15);
    auto r = lncv_run(sim.port(), {"start", "6312", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "module 6312/3: session started\n");
    EXPECT_EQ(r.err, "");
    r = lncv_run(sim.port(), {"read", "6312", "3", "2", "--keep-session"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 2: 500\n");
    r = ferrovane::test::send({sim.port(), "raw", hex(read_15)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), hex(read_15) + ": answered");
    r = lncv_run(sim.port(), {"end", "6312", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "module 6312/3: session ended\n");
    EXPECT_EQ(r.err, "");
    r = ferrovane::test::send({sim.port(), "raw", hex(read_15)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, hex(read_15) + ": no reply\n");

    const auto client = [](const lncv::frame& f) { return "client " + hex(f); };
    const auto node = [](const lncv::frame& to, std::uint16_t n, std::uint16_t value) {
        return "node " + hex(lncv::reply(*lncv::parse(to), 6312, n, value, 0));
    };
    // The read starts again (a module answers a start in its session too) and ends nothing.
    // clang-format off
    const std::vector<std::string> expected = {
        client(on), node(on, 0, 3),                                           // start
        client(on), node(on, 0, 3), client(read_2), node(read_2, 2, 500),     // read
        client(read_15), node(read_15, 15, 100),                              // send raw
        client(lncv::prog_off(6312, 3)),                                      // end
        client(read_15),                                                      // no reply
    };
    // clang-format on
    EXPECT_EQ(logged(sim, {"client wrote", "node sent"}, expected.size()), expected);
}

// Neither a start nobody answers nor an end the bus never carried is taken for done.
TEST(LncvCli, AStartOrEndThatFailsSaysSo) {
    sim_process sim({"--lncv-module", "6312,address=3"});
    ASSERT_FALSE(sim.port().empty());
    auto r = lncv_run(sim.port(), {"start", "6312", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "module 6312/4: no reply\n");
    sim_process deaf({"--fault", "no-echo,opcode=ED", "--lncv-module", "6312,address=3"});
    ASSERT_FALSE(deaf.port().empty());
    r = lncv_run(deaf.port(), {"end", "6312", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "module 6312/3: not confirmed\n");
}

TEST(LncvCli, EveryWriteGetsTheModulesVerdictAndANewAddressIsFollowed) {
    sim_process sim({"--lncv-module", "6312,address=3,lncvs=32,ro=20,20=7"});
    ASSERT_FALSE(sim.port().empty());
    auto r = lncv_run(sim.port(), {"write", "6312", "3", "2=77", "20=1", "40=1", "3=65535"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "LNCV 2 = 77: written\n"
                     "LNCV 20 = 1: refused by the module (read-only)\n"
                     "LNCV 40 = 1: refused by the module (no such LNCV)\n"
                     "LNCV 3 = 65535: written\n");
    r = lncv_run(sim.port(), {"read", "6312", "3", "2", "20", "3", "40"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "LNCV 2: 77\nLNCV 20: 7\nLNCV 3: 65535\n"
                     "LNCV 40: refused by the module (no such LNCV)\n");
    // LNCV 0 is the address: the module answers to its new one, and the session it was in
    // is closed under that one.
    r = lncv_run(sim.port(), {"write", "6312", "3", "0=9", "2=5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 0 = 9: written\nLNCV 2 = 5: written\n");
    r = lncv_run(sim.port(), {"read", "6312", "9", "0", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 0: 9\nLNCV 2: 5\n");
}

// --verify reads each LNCV back after the module took the write: a module that acknowledges
// a value it does not keep is caught, a refusal stays a refusal with nothing read, and a new
// address is read back at that address.
TEST(LncvCli, AVerifiedWriteReadsEachLncvBack) {
    sim_process sim({"-v", "--lncv-module", "6312,address=3,lncvs=32,ro=20,unkept=7"});
    ASSERT_FALSE(sim.port().empty());
    auto r = lncv_run(sim.port(), {"write", "6312", "3", "2=77", "20=1", "7=5", "--verify"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "LNCV 2 = 77: verified\n"
                     "LNCV 20 = 1: refused by the module (read-only)\n"
                     "LNCV 7 = 5: written, but it reads back 0\n");
    r = lncv_run(sim.port(), {"write", "6312", "3", "0=9", "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 0 = 9: verified\n");
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> expected = {
        hex(lncv::prog_on(6312, 3)),   hex(lncv::write(6312, 2, 77)), hex(lncv::read(6312, 3, 2)),
        hex(lncv::write(6312, 20, 1)), hex(lncv::write(6312, 7, 5)),  hex(lncv::read(6312, 3, 7)),
        hex(lncv::prog_off(6312, 3)),  hex(lncv::prog_on(6312, 3)),   hex(lncv::write(6312, 0, 9)),
        hex(lncv::read(6312, 9, 0)),   hex(lncv::prog_off(6312, 9))};
    EXPECT_EQ(client_wrote(sim, expected.size()), expected);
}

// A module that answered the start and then falls silent costs one time-out: the LNCVs after
// it are not tried, and the session is still ended.
TEST(LncvCli, AModuleThatStopsAnsweringIsAskedNothingMore) {
    sim_process sim(
        {"-v", "--lncv-module", "6312,address=3", "--fault", "lost-byte,opcode=E5,skip=1"});
    ASSERT_FALSE(sim.port().empty());
    const auto r = lncv_run(sim.port(), {"read", "6312", "3", "1", "2", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "LNCV 1: no reply\nLNCV 2: not tried (module 6312/3 did not answer)\n"
                     "LNCV 3: not tried (module 6312/3 did not answer)\n");
    EXPECT_EQ(r.err, "ferrovane-mon lncv: module 6312/3 did not answer: 2 more LNCVs not tried\n");
    const std::vector<std::string> expected = {
        hex(lncv::prog_on(6312, 3)), hex(lncv::read(6312, 3, 1)), hex(lncv::prog_off(6312, 3))};
    EXPECT_EQ(client_wrote(sim, expected.size()), expected);
}

// Two modules of one article at one address both answer: where they say different things,
// each is shown and the run fails; where alike, the one value is true of both. A write that
// went to both stops the writes after it.
TEST(LncvCli, ModulesSharingAnAddressAreNotTakenForOne) {
    sim_process sim(
        {"--lncv-module", "6312,address=3,lncvs=8,2=77", "--lncv-module", "6312,address=3,2=500"});
    ASSERT_FALSE(sim.port().empty());
    const std::string advice = "ferrovane-mon lncv: more than one module is 6312/3: give each its "
                               "own address (LNCV 0) while the others are off the bus\n";
    auto r = lncv_run(sim.port(), {"read", "6312", "3", "2", "5", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "LNCV 2: more than one module answered (500; 77)\nLNCV 5: 0\n"
                     "LNCV 10: more than one module answered (0; refused (no such LNCV))\n");
    EXPECT_EQ(r.err, advice);
    r = lncv_run(sim.port(), {"write", "6312", "3", "5=1", "10=1", "7=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "LNCV 5 = 1: written\n"
                     "LNCV 10 = 1: more than one module answered (refused (no such LNCV); "
                     "written)\n"
                     "LNCV 7 = 1: not tried (more than one module is 6312/3)\n");
    EXPECT_EQ(r.err, "ferrovane-mon lncv: more than one module is 6312/3: 1 more LNCV not tried\n" +
                         advice);
    r = lncv_run(sim.port(), {"read", "6312", "3", "5", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 5: 1\nLNCV 7: 0\n");
}

// The in-process simulated bus carries one module to try the commands on, as --help says.
TEST(LncvCli, SimCarriesOneModule) {
    auto r = lncv_run("SIM", {"discover", "all", "--wait", "0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "module 6312/1\n");
    r = lncv_run("SIM", {"write", "6312", "1", "2=77", "15=1", "--verify"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "LNCV 2 = 77: verified\nLNCV 15 = 1: refused by the module (read-only)\n");
    r = run_program(bin_dir / "ferrovane-mon", {"lncv", "--help"});
    EXPECT_NE(r.out.find("On SIM, one module answers: article 6312 at\naddress 1"),
              std::string::npos)
        << r.out;
}

TEST(LncvCli, DiscoveryListsTheModulesThatAnswerAndNoneIsAFailure) {
    sim_process sim({"--lncv-module", "6312,address=4", "--lncv-module", "6312,address=3",
                     "--lncv-module", "5039,address=1"});
    ASSERT_FALSE(sim.port().empty());
    auto r = lncv_run(sim.port(), {"discover", "6312", "--wait", "0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "module 6312/3\nmodule 6312/4\n");
    r = lncv_run(sim.port(), {"discover", "all", "--wait=0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "module 5039/1\nmodule 6312/3\nmodule 6312/4\n");
    r = lncv_run(sim.port(), {"discover", "1234", "-w", "0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrovane-mon lncv: no module of article 1234 answered\n");
    // Discovery ended every session it opened: a read needs one of its own again.
    r = lncv_run(sim.port(), {"read", "5039", "1", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LNCV 0: 1\n");
}

// send raw of an LNCV request waits for the module's answer, judged by the same rule.
TEST(LncvCli, SendRawWaitsForTheModulesAnswer) {
    sim_process sim({"--lncv-module", "6312,address=3"});
    ASSERT_FALSE(sim.port().empty());
    const std::string on = hex(lncv::prog_on(6312, 3));
    auto r = ferrovane::test::send({sim.port(), "raw", on});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, on + ": answered\n"
                          "OPC_PEER_XFER   ;LNCV read reply module(6312) lncv(0) value(3)\n\n");
    const std::string write = hex(lncv::write(6312, 15, 1));
    r = ferrovane::test::send({sim.port(), "raw", write});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, write + ": refused\n"
                             "OPC_LONG_ACK    ;long acknowledge lopc(6Dh:for OPC_IMM_PACKET) "
                             "ack(02h:)\n\n");
    EXPECT_EQ(r.err, "ferrovane-mon send: " + write + " refused by the module\n");
    // The end of a session has no answer: its echo confirms it.
    const std::string off = hex(lncv::prog_off(6312, 3));
    r = ferrovane::test::send({sim.port(), "raw", off});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, off + ": confirmed\n");
}

TEST(LncvCli, AModuleThatIsNotThereTimesOut) {
    sim_process sim({"--lncv-module", "6312,address=3"});
    ASSERT_FALSE(sim.port().empty());
    const auto r = lncv_run(sim.port(), {"read", "6312", "4", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrovane-mon lncv: module 6312/4: no reply to the start of programming\n");
}

TEST(LncvCli, BadInputIsRefusedBeforeThePortIsOpened) {
    struct bad {
        std::vector<std::string> args;
        std::string error;
    };
    const bad cases[] = {
        {{}, "no action given (discover, read, write, start or end)"},
        {{"scan"}, "unknown action 'scan' (discover, read, write, start or end)"},
        {{"discover"}, "discover needs ARTICLE (or all)"},
        {{"discover", "65535"}, "ARTICLE '65535' is not 0 to 65534"},
        {{"discover", "1", "2"}, "discover takes one ARTICLE"},
        {{"read", "6312"}, "read needs ADDRESS"},
        {{"read", "6312", "x", "1"}, "ADDRESS 'x' is not 0 to 65534"},
        {{"read", "6312", "3"}, "read needs LNCV..."},
        {{"read", "6312", "3", "65536"}, "LNCV '65536' is not 0 to 65535"},
        {{"write", "6312", "3", "2"}, "'2' is not LNCV=VALUE"},
        {{"write", "6312", "3", "2=70000"}, "VALUE in '2=70000' is not 0 to 65535"},
        {{"write", "6312", "3", "=1"}, "LNCV in '=1' is not 0 to 65535"},
        {{"write", "6312", "3", "0=65535"}, "LNCV 0 is the module address: 0 to 65534, not 65535"},
        {{"discover", "1", "--wait", "0"}, "--wait takes 0.1 to 60 seconds, not '0'"},
        {{"start", "6312"}, "start needs ADDRESS"},
        {{"end", "6312", "65535"}, "ADDRESS '65535' is not 0 to 65534"},
        {{"end", "6312", "3", "1"}, "end takes ARTICLE ADDRESS only"},
        {{"start", "6312", "3", "--keep-session"}, "--keep-session is for read and write"},
        {{"discover", "all", "--keep-session"}, "--keep-session is for read and write"},
        {{"read", "6312", "3", "1", "--verify"}, "--verify is for write"},
    };
    for (const bad& c : cases) {
        const auto r = lncv_run("/nonexistent/port", c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, "ferrovane-mon lncv: " + c.error +
                             "; 'ferrovane-mon lncv --help' shows the usage\n");
        EXPECT_EQ(r.out, "");
    }
    // A good run on that port fails on the port, not before.
    const auto r = lncv_run("/nonexistent/port", {"discover", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/port"), std::string::npos) << r.err;
}

} // namespace
