// ferrovane-mon cv-dump and cv-load as a user runs them, against ferrovane-sim's decoder on the
// programming track.
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ferrovane::test::program_result;
using ferrovane::test::read_file;
using ferrovane::test::run_program;
using ferrovane::test::scratch_dir;
using ferrovane::test::sim_process;

const std::filesystem::path bin = std::filesystem::path(FERROVANE_BINARY_DIR) / "bin";

program_result mon(std::vector<std::string> args) {
    return run_program(bin / "ferrovane-mon", args);
}

// The test's scratch directory, addressed by file name.
class scratch {
public:
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    std::string write(const char* name, const std::string& text) const {
        return dir_.write(name, text).string();
    }
    std::string read(const char* name) const { return read_file(dir_.path() / name); }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            n.push_back(e.path().filename().string());
        return n;
    }

private:
    scratch_dir dir_;
};

TEST(CvSheet, ADumpLoadedBackAndDumpedAgainGivesTheSheet) {
    sim_process sim({});
    ASSERT_FALSE(sim.port().empty());
    const scratch dir;
    for (const char* mode : {"paged", "direct"}) {
        SCOPED_TRACE(mode);
        auto r = mon({"cv-dump", sim.port(), "1,7-8,17-18,29", "--mode", mode, "-o",
                      dir.path("factory.csv")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.read("factory.csv"),
                  "cv,value,status\n1,3,ok\n7,1,ok\n8,13,ok\n17,192,ok\n18,3,ok\n29,6,ok\n");
    }
    // A changed sheet (a long address), CV7 and CV8 left out: they are read-only.
    const std::string sheet = dir.write("loco.csv", "cv,value,status\n"
                                                    "1,3,ok\n"
                                                    "17,195,ok\r\n" // a sheet saved on Windows
                                                    "18,232,ok\n"
                                                    "29,38,ok\n"
                                                    "2,,failed\n");
    auto r = mon({"cv-load", sim.port(), sheet, "--verify", "--mode", "direct"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cv,value,status\n1,3,verified\n17,195,verified\n18,232,verified\n"
                     "29,38,verified\n");
    r = mon({"cv-dump", sim.port(), "17,18,29,1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cv,value,status\n17,195,ok\n18,232,ok\n29,38,ok\n1,3,ok\n");
}

TEST(CvSheet, CvsThatFailAreTriedAgainAndWrittenAsFailed) {
    {
        sim_process sim({"--prog-track", "empty", "--verbose"});
        const scratch dir;
        const auto r = mon({"cv-dump", sim.port(), "1-2", "-o", dir.path("sheet.csv")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dir.read("sheet.csv"), "cv,value,status\n1,,failed\n2,,failed\n");
        EXPECT_EQ(r.err, "ferrovane-mon cv-dump: CV 1: failed on the programming track\n"
                         "ferrovane-mon cv-dump: CV 2: failed on the programming track\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"sheet.csv"}); // no part left beside it
        // Three tries a CV: six read tasks reached the station.
        ASSERT_TRUE(sim.wait_line_ending("client closed the port"));
        int reads = 0;
        for (const std::string& line : sim.lines())
            reads += line.find("client wrote EF 0E 7C 20") != std::string::npos;
        EXPECT_EQ(reads, 6);
    }
    {
        // CV7 is read-only: asked for, its write fails, the rest of the sheet is still written.
        sim_process sim({});
        const scratch dir;
        const auto r = mon({"cv-load", sim.port(), dir.write("s.csv", "cv,value\n7,2\n29,34\n"),
                            "--verify", "--write-identity"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "cv,value,status\n7,2,failed\n29,34,verified\n");
        EXPECT_EQ(r.err, "ferrovane-mon cv-load: CV 7: failed on the programming track\n");
    }
}

// The CVs of the programmer write tasks the simulator's verbose log shows, in order, each once.
std::vector<int> cvs_written(const std::vector<std::string>& log) {
    std::vector<int> cvs;
    const std::string mark = "client wrote ";
    for (const std::string& line : log) {
        const auto at = line.find(mark);
        if (at == std::string::npos) continue;
        std::istringstream hex(line.substr(at + mark.size()));
        std::vector<int> b;
        for (std::string word; hex >> word;)
            b.push_back(std::stoi(word, nullptr, 16));
        // EF 0E 7C PCMD 00 HOPSA LOPSA TRK CVH CVL DATA7 ...; PCMD bit 6: a write.
        if (b.size() < 14 || b[0] != 0xEF || b[2] != 0x7C || !(b[3] & 0x40)) continue;
        const int cv = ((b[8] & 0x30) << 4 | (b[8] & 0x01) << 7 | b[9]) + 1;
        if (std::find(cvs.begin(), cvs.end(), cv) == cvs.end()) cvs.push_back(cv);
    }
    return cvs;
}

// Reads the simulator's log until it shows the n-th client close the port.
bool wait_closes(sim_process& sim, std::size_t n) {
    const auto closes = [&] {
        const auto lines = sim.lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.ends_with("client closed the port");
            }));
    };
    while (closes() < n)
        if (!sim.wait_lines(sim.lines().size() + 1)) return false;
    return true;
}

TEST(CvSheet, ADumpedSheetWrittenBackLeavesTheIdentityCvsAlone) {
    const scratch dir;
    const std::string skipped7 = "7,1,skipped (version number: read-only)\n";
    const std::string skipped8 =
        "8,13,skipped (manufacturer ID: read-only; a write resets many decoders)\n";
    {
        sim_process sim({"--verbose"});
        ASSERT_FALSE(sim.port().empty());
        auto r = mon({"cv-dump", sim.port(), "1-8,29", "-o", dir.path("x.csv")});
        ASSERT_EQ(r.status, 0) << r.err;
        r = mon({"cv-load", sim.port(), dir.path("x.csv"), "--verify"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "cv,value,status\n1,3,verified\n2,0,verified\n3,0,verified\n"
                         "4,0,verified\n5,0,verified\n6,0,verified\n" +
                             skipped7 + skipped8 + "29,6,verified\n");
        ASSERT_TRUE(wait_closes(sim, 2)); // the dump's, then the load's
        EXPECT_EQ(cvs_written(sim.lines()), (std::vector<int>{1, 2, 3, 4, 5, 6, 29}));
    }
    {
        // Asked for, both are written; the station takes neither (CV8 only with 8, the reset).
        sim_process sim({"--verbose"});
        ASSERT_FALSE(sim.port().empty());
        const auto r = mon({"cv-load", sim.port(), dir.path("x.csv"), "--write-identity"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\n7,1,failed\n8,13,failed\n29,6,written\n"), std::string::npos)
            << r.out;
        ASSERT_TRUE(sim.wait_line_ending("client closed the port"));
        EXPECT_EQ(cvs_written(sim.lines()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 29}));
    }
}

// A sheet written by hand needs no status column, and the help says the header it takes.
TEST(CvSheet, ASheetWithoutAStatusColumnIsTakenAsTheHelpSays) {
    const scratch dir;
    sim_process sim({});
    ASSERT_FALSE(sim.port().empty());
    const auto r = mon({"cv-load", sim.port(), dir.write("hand.csv", "cv,value\n1,5\n29,6\n")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cv,value,status\n1,5,written\n29,6,written\n");
    const auto help = mon({"cv-load", "--help"});
    EXPECT_NE(help.out.find("may be headed 'cv,value'\nwithout the status column"),
              std::string::npos)
        << help.out;
}

TEST(CvSheet, BadInputIsRefusedBeforeAnythingIsSent) {
    const scratch dir;
    const std::string port = "/nonexistent/ferrovane-port"; // never opened
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"cv-dump", port}, "cv-dump: no RANGE given"},
        {{"cv-dump", port, "0-5"},
         "cv-dump: RANGE '0-5' is not CV, FIRST-LAST or a list of them (1..1024)"},
        {{"cv-dump", port, "1,1025"},
         "cv-dump: RANGE '1025' is not CV, FIRST-LAST or a list of them (1..1024)"},
        {{"cv-dump", port, "9-3"},
         "cv-dump: RANGE '9-3' is not CV, FIRST-LAST or a list of them (1..1024)"},
        {{"cv-dump", port, "1,"},
         "cv-dump: RANGE '' is not CV, FIRST-LAST or a list of them (1..1024)"},
        {{"cv-dump", port, "1", "--mode", "opps"},
         "cv-dump: --mode takes paged, direct, direct-bit, ops or ops-feedback, not 'opps'"},
        {{"cv-dump", port, "1", "-o", "/nonexistent/dir/s.csv"},
         "cv-dump: cannot write /nonexistent/dir/s.csv"},
        // A directory cannot become the sheet: said before the dump, not after it.
        {{"cv-dump", port, "1", "-o", dir.path("")}, "cv-dump: cannot write " + dir.path("")},
        {{"cv-load", port, "/nonexistent/s.csv"}, "cv-load: cannot read /nonexistent/s.csv"},
        {{"cv-load", port, dir.write("a.csv", "1,3\n")},
         "cv-load: " + dir.path("a.csv") + ":1: the header is not 'cv,value,status'"},
        {{"cv-load", port, dir.write("b.csv", "cv,value,status\n1,3,ok\n1025,3,ok\n")},
         "cv-load: " + dir.path("b.csv") + ":3: CV '1025' is not an integer 1..1024"},
        {{"cv-load", port, dir.write("c.csv", "cv,value,status\n1,256,ok\n")},
         "cv-load: " + dir.path("c.csv") + ":2: value '256' is not an integer 0..255"},
        {{"cv-load", port, dir.write("d.csv", "cv,value,status\n1,3,ok\n1,4,ok\n")},
         "cv-load: " + dir.path("d.csv") + ":3: CV 1 twice"},
        {{"cv-load", port, dir.write("e.csv", "cv,value,status\n1,3,maybe\n")},
         "cv-load: " + dir.path("e.csv") + ":2: status 'maybe' is not ok or failed"},
        {{"cv-load", port, dir.write("f.csv", "cv,value,status\n1;3\n")},
         "cv-load: " + dir.path("f.csv") + ":2: a row is cv,value,status"},
    };
    for (const auto& c : cases) {
        const auto r = mon(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, "ferrovane-mon " + c.error + "; 'ferrovane-mon " + c.args[0] +
                             " --help' shows the usage\n");
    }
}

} // namespace
