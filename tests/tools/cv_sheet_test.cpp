// ferrovane-mon cv-dump and cv-load as a user runs them, against ferrovane-sim's decoder on the
// programming track.
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ferrovane::test::program_result;
using ferrovane::test::run_program;
using ferrovane::test::sim_process;

const std::filesystem::path bin = std::filesystem::path(FERROVANE_BINARY_DIR) / "bin";

program_result mon(std::vector<std::string> args) {
    return run_program(bin / "ferrovane-mon", args);
}

// A directory of the test's own, removed with what it holds.
class scratch {
public:
    scratch()
        : dir_(std::filesystem::temp_directory_path() /
               ("ferrovane-cv-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
        std::filesystem::create_directories(dir_);
    }
    ~scratch() { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::string write(const char* name, const std::string& text) const {
        std::ofstream(path(name)) << text;
        return path(name);
    }
    std::string read(const char* name) const {
        std::ifstream in(path(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            n.push_back(e.path().filename().string());
        return n;
    }

private:
    static inline int n_ = 0;
    std::filesystem::path dir_;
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
        // CV7 is read-only: its write fails, the rest of the sheet is still written.
        sim_process sim({});
        const scratch dir;
        const auto r =
            mon({"cv-load", sim.port(), dir.write("s.csv", "cv,value\n7,2\n29,34\n"), "--verify"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "cv,value,status\n7,2,failed\n29,34,verified\n");
        EXPECT_EQ(r.err, "ferrovane-mon cv-load: CV 7: failed on the programming track\n");
    }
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
