// ferrovane-sim as a user runs it: the port through --link, a clean stop on SIGTERM, and
// refusals of bad options and of a link name that belongs to a file.
#include "pty_client.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace ferrovane::sim::test {
namespace {

const std::string program = FERROVANE_BINARY_DIR "/bin/ferrovane-sim";

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/ferrovane-sim-test.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A running ferrovane-sim with its standard output on a pipe.
class running_sim {
public:
    explicit running_sim(std::vector<std::string> args) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }
    ~running_sim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The next line of its output, or "" at its end or when none comes within 10 s.
    std::string line() {
        std::string s;
        char ch;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 10'000) == 1 && ::read(out_, &ch, 1) == 1 && ch != '\n')
            s += ch;
        return s;
    }

    // Stops it with a signal and returns its exit status.
    int stop(int sig) {
        ::kill(pid_, sig);
        return wait();
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(program, serves_the_port_through_its_link_and_stops_cleanly) {
    temp_dir dir;
    const std::string link = dir.path + "/loconet";
    running_sim s({"--link", link, "--unpaced"});
    const std::string port = s.line();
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
    const std::string port = s.line();
    pty_client c(port);
    EXPECT_EQ(c.exchange("83 7C"), "83 7C");
    std::vector<std::string> lines;
    while (lines.size() < 3)
        lines.push_back(s.line());
    // each line: seconds on the simulator's clock, then the entry
    EXPECT_EQ(lines[0].substr(13), "client opened the port");
    EXPECT_EQ(lines[1].substr(13), "client wrote 83 7C");
    EXPECT_EQ(lines[2].substr(13), "adapter echoed 83 7C");
    EXPECT_EQ(s.stop(SIGINT), 0);
}

TEST(program, refuses_to_replace_a_file_with_its_link) {
    temp_dir dir;
    const std::string file = dir.path + "/precious";
    std::ofstream(file) << "keep me\n";
    running_sim s({"--link", file});
    EXPECT_EQ(s.line(), "");
    EXPECT_EQ(s.wait(), 1);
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
