// Programming on the main and by bit operations, as a user runs send, cv-dump and cv-load
// against ferrovane-sim: with and without decoders on the main, failures included.
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ferrovane::test::program_result;
using ferrovane::test::read_file;
using ferrovane::test::run_program;
using ferrovane::test::scratch_dir;
using ferrovane::test::send;
using ferrovane::test::sim_process;

const std::filesystem::path bin = std::filesystem::path(FERROVANE_BINARY_DIR) / "bin";

program_result mon(const std::vector<std::string>& args) {
    return run_program(bin / "ferrovane-mon", args);
}

// The verdict lines of a script's run ("cv-read 3: value read 7"), the replies' monitor
// texts left out.
std::string verdicts(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.starts_with("cv-")) kept += line + "\n";
    return kept;
}

TEST(OpsMode, EachVerdictAsTheStationOnTheMainGivesIt) {
    const scratch_dir dir;
    const std::string script = dir.write("ops.txt", "cv-write 3 9\n"
                                                    "cv-read 3\n")
                                   .string();
    // No detector on this layout: writes go out blind, and reads cannot be done.
    {
        sim_process sim({});
        const auto r = send({sim.port(), "--mode", "ops", "--loco", "1234", "-k", "-f", script});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(verdicts(r.out), "cv-write 3 9: accepted blind\ncv-read 3: refused\n");
        EXPECT_EQ(r.err, "ferrovane-mon send: cv-read 3 refused by the command station\n");
    }
    // Loco 1234 on the main (CV3 = 7), its answers reported.
    sim_process sim({"--main-decoder", "1234,3=7"});
    auto r = send({sim.port(), "--mode", "ops", "--loco", "1234", "cv-read", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7\n");
    r = send({sim.port(), "--mode", "ops", "--loco", "1234", "-f", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verdicts(r.out), "cv-write 3 9: accepted blind\ncv-read 3: value read 9\n");
    // Awaiting the decoder's answer: a read-only CV gives none, nor does a loco not there.
    const std::string failing = dir.write("fail.txt", "cv-write 3 12\n"
                                                      "cv-write 7 1\n")
                                    .string();
    r = send({sim.port(), "--mode", "ops-feedback", "--loco", "1234", "-k", "-f", failing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(verdicts(r.out), "cv-write 3 12: answered\ncv-write 7 1: failed on main\n");
    EXPECT_EQ(r.err, "ferrovane-mon send: cv-write 7 1 failed on the main: no answer from the "
                     "decoder was detected\n");
    // Taken, but the answer never comes: no value, and no reply said (after the time-out).
    {
        sim_process lost({"--main-decoder", "1234,3=7", "--fault", "prog-no-final"});
        const std::string one = dir.write("one.txt", "cv-read 3\n").string();
        const auto n = send({lost.port(), "--mode", "ops", "--loco", "1234", "-f", one});
        EXPECT_EQ(n.status, 1);
        EXPECT_EQ(n.out, "cv-read 3: no reply\n");
    }
    r = send({sim.port(), "--mode", "ops", "--loco", "44", "cv-read", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("value"), std::string::npos) << r.out; // no value made up
    EXPECT_EQ(r.err, "ferrovane-mon send: cv-read failed on the main: no answer from the "
                     "decoder was detected\n");
}

TEST(OpsMode, ASheetOnTheMainOnlyWhereReadsAreAnswered) {
    const scratch_dir dir;
    const std::string out = (dir.path() / "loco.csv").string();
    {
        sim_process sim({});
        const auto r =
            mon({"cv-dump", sim.port(), "1-8", "--mode", "ops", "--loco", "3", "-o", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ferrovane-mon cv-dump: the command station does not read CVs on the "
                         "main (not implemented: B4 6F 7F); nothing was dumped\n");
        EXPECT_FALSE(std::filesystem::exists(out));
        // Writes are sent blind: the rows say so, and --verify cannot read them back.
        const std::string sheet = dir.write("in.csv", "cv,value\n3,4\n").string();
        auto w = mon({"cv-load", sim.port(), sheet, "--mode", "ops", "--loco", "3"});
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(w.out, "cv,value,status\n3,4,sent\n");
        w = mon({"cv-load", sim.port(), sheet, "--mode", "ops", "--loco", "3", "--verify"});
        EXPECT_EQ(w.status, 1);
        EXPECT_EQ(w.out, "cv,value,status\n3,4,failed\n");
    }
    sim_process sim({"--main-decoder", "3,3=4", "--main-decoder", "6502"});
    const auto r =
        mon({"cv-dump", sim.port(), "1,3,29", "--mode", "ops", "--loco", "6502", "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    // Loco 6502: a long address, CV17/18 = 217/102 and CV29 bit 5 set.
    EXPECT_EQ(read_file(out), "cv,value,status\n1,3,ok\n3,0,ok\n29,38,ok\n");
    const std::string sheet = dir.write("back.csv", "cv,value,status\n3,17,ok\n4,9,ok\n").string();
    const auto w =
        mon({"cv-load", sim.port(), sheet, "--mode", "ops-feedback", "--loco", "3", "--verify"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "cv,value,status\n3,17,verified\n4,9,verified\n");
}

TEST(DirectBitMode, ReadsAndWritesTheByteOnTheProgrammingTrack) {
    sim_process sim({});
    auto r = send({sim.port(), "--mode", "direct-bit", "cv-write", "29", "38"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = send({sim.port(), "--mode", "direct-bit", "cv-read", "29"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "38\n");
    sim_process deaf({"--prog-track", "deaf"});
    r = send({deaf.port(), "--mode", "direct-bit", "cv-read", "29"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ferrovane-mon send: cv-read failed on the programming track\n");
}

// A bit goes through its CV: read, written with the bit changed, read back.
TEST(CvBit, ReadsAndSetsOneBitThroughItsCv) {
    sim_process sim({"--main-decoder", "1234"});
    struct step {
        std::vector<std::string> args; // after PORT
        int status;
        std::string out, err;
    } steps[] = {
        {{"29", "5"}, 0, "0\n", ""}, // CV29 = 6
        {{"29", "5", "1"}, 0, "1\n", ""},
        {{"29", "5", "1", "--mode", "direct-bit"}, 0, "1\n", ""}, // already so
        {{"29", "1", "0", "--mode", "direct"}, 0, "0\n", ""},
        {{"29", "5", "--mode", "direct"}, 0, "1\n", ""},
        {{"7", "0", "0"},
         1,
         "",
         "ferrovane-mon cv-bit: CV 7 = 0: failed on the programming track\n"},
        // Loco 1234 holds a long address: CV29 bit 5 set.
        {{"29", "5", "0", "--mode", "ops", "--loco", "1234"}, 0, "0\n", ""},
        {{"29", "5", "--mode", "ops", "--loco", "1234"}, 0, "0\n", ""},
    };
    for (const step& s : steps) {
        std::vector<std::string> args = {"cv-bit", sim.port()};
        args.insert(args.end(), s.args.begin(), s.args.end());
        const auto r = mon(args);
        SCOPED_TRACE(args[2] + " " + args[3]);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
    }
    const auto r = mon({"send", sim.port(), "cv-read", "29"});
    EXPECT_EQ(r.out, "36\n"); // 6 with bit 5 set and bit 1 cleared
    sim_process blind({});
    const auto b = mon({"cv-bit", blind.port(), "29", "5", "1", "--mode", "ops", "--loco", "3"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "ferrovane-mon cv-bit: the command station does not read CVs on the main "
                     "(not implemented: B4 6F 7F), and a bit is set through its CV's value\n");
}

TEST(ProgModes, BadInputIsRefusedBeforeAnythingIsSent) {
    const std::string port = "/nonexistent/ferrovane-port";
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"send", port, "--mode", "ops", "cv-read", "3"},
         "send: --mode ops needs --loco ADDRESS, the loco on the main"},
        {{"send", port, "--loco", "3", "cv-read", "3"},
         "send: --loco is for the modes on the main (--mode ops or ops-feedback)"},
        {{"send", port, "--mode", "ops", "--loco", "0", "cv-read", "3"},
         "send: --loco takes a loco address 1..9983, not '0'"},
        {{"send", port, "--mode", "ops-feedback", "--loco", "9984", "cv-read", "3"},
         "send: --loco takes a loco address 1..9983, not '9984'"},
        {{"send", port, "--mode", "bit", "cv-read", "3"},
         "send: --mode takes paged, direct, direct-bit, ops or ops-feedback, not 'bit'"},
        {{"cv-dump", port, "1-3", "--mode", "ops-feedback"},
         "cv-dump: --mode ops-feedback needs --loco ADDRESS, the loco on the main"},
        {{"cv-load", port, "/dev/null", "--mode", "direct", "--loco", "3"},
         "cv-load: --loco is for the modes on the main (--mode ops or ops-feedback)"},
        {{"cv-bit", port, "29", "8"}, "cv-bit: BIT '8' is not 0..7"},
        {{"cv-bit", port, "29", "5", "2"}, "cv-bit: VALUE '2' is not 0 or 1"},
        {{"cv-bit", port, "1025", "5"}, "cv-bit: CV '1025' is not an integer 1..1024"},
        {{"cv-bit", port, "29"}, "cv-bit: no CV and BIT given"},
        {{"cv-bit", port, "29", "5", "1", "--mode", "ops"},
         "cv-bit: --mode ops needs --loco ADDRESS, the loco on the main"},
    };
    for (const auto& c : cases) {
        const auto r = mon(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, "ferrovane-mon " + c.error + "; 'ferrovane-mon " + c.args[0] +
                             " --help' shows the usage\n");
    }
}

} // namespace
