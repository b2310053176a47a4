// ferrovane-sim as a user runs it: the port through --link, a clean stop on SIGTERM, and
// refusals of bad options and of a link name that belongs to a file.
#include "pty_client.hpp"
#include "tests/tools/program_runner.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ferrovane::sim::test {
namespace {

const std::string program = FERROVANE_BINARY_DIR "/bin/ferrovane-sim";

// ferrovane-sim with its output on pipes.
struct running_sim : ferrovane::test::running_program {
    explicit running_sim(const std::vector<std::string>& args) : running_program(program, args) {}
    // The first line: the port it serves, or "" when none came.
    std::string port() { return wait_lines(1) ? lines()[0] : ""; }
};

TEST(program, serves_the_port_through_its_link_and_stops_cleanly) {
    ferrovane::test::scratch_dir dir;
    const std::string link = dir.path() / "loconet";
    running_sim s({"--link", link, "--unpaced"});
    const std::string port = s.port();
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), port);
    {
        pty_client c(link);
        run_script(c,
                   {{"83 7C", ""}, {"BB 03 00 47", "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"}});
    }
    EXPECT_EQ(s.stop(SIGTERM), 0);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the program";
}

TEST(program, verbose_output_shows_each_message) {
    running_sim s({"--unpaced", "-v"});
    pty_client c(s.port());
    EXPECT_EQ(c.exchange("83 7C"), "83 7C");
    ASSERT_TRUE(s.wait_lines(4));
    const std::vector<std::string> lines = s.lines();
    // after the port, each line: seconds on the simulator's clock, then the entry
    EXPECT_EQ(lines[1].substr(13), "client opened the port");
    EXPECT_EQ(lines[2].substr(13), "client wrote 83 7C");
    EXPECT_EQ(lines[3].substr(13), "adapter echoed 83 7C");
    EXPECT_EQ(s.stop(SIGINT), 0);
}

TEST(program, refuses_to_replace_a_file_with_its_link) {
    ferrovane::test::scratch_dir dir;
    const std::string file = dir.write("precious", "keep me\n");
    running_sim s({"--link", file});
    EXPECT_EQ(s.wait(), 1);
    EXPECT_TRUE(s.lines().empty());
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST(program, rejects_bad_options) {
    for (const char* bad :
         {"--fault=no-such-fault", "--fault=late-echo,delay=x", "--fault=no-echo,opcode=12",
          "--loco-slots=200", "--background=-1", "--programmer=quick"}) {
        running_sim s({bad});
        EXPECT_EQ(s.wait(), 2) << bad;
    }
}

} // namespace
} // namespace ferrovane::sim::test
