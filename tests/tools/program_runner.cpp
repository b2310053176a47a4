#include "program_runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace ferrovane::test {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

} // namespace

scratch_dir::scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrovane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path scratch_dir::write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

program_result run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::string_view input,
                           const std::filesystem::path& stdout_path) {
    // The child's early exit must show as EPIPE here, not end the test.
    signal(SIGPIPE, SIG_IGN);

    const scratch_dir dir;
    const auto out_path = stdout_path.empty() ? dir.path() / "stdout" : stdout_path;
    const auto err_path = dir.path() / "stderr";

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");

    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "file actions");
    check(posix_spawn_file_actions_adddup2(&actions, fds[0], 0), "dup2 stdin");
    check(posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644),
          "open stdout");
    check(posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644),
          "open stderr");
    posix_spawnattr_t attr;
    check(posix_spawnattr_init(&attr), "spawn attributes");
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(posix_spawnattr_setsigdefault(&attr, &defaults), "signal defaults");
    check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF), "spawn flags");

    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        throw std::system_error(spawned, std::generic_category(),
                                "posix_spawn " + program.string());
    }

    // The child's output goes to files, so it never waits for us while we write.
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break; // EPIPE: the program stopped reading
        done += static_cast<std::size_t>(n);
    }
    close(fds[1]);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) fail("waitpid");

    program_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    if (stdout_path.empty()) r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

} // namespace ferrovane::test
