#include "program_runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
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

// The program's name and its arguments, as posix_spawn takes them.
class command_line {
public:
    command_line(const std::filesystem::path& program, const std::vector<std::string>& args)
        : strings_{program.string()} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (std::string& a : strings_)
            pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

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

    command_line argv(program, args);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.get(), environ);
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

running_program::running_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        fail("pipe2");
    }
    posix_spawn_file_actions_t fa;
    check(posix_spawn_file_actions_init(&fa), "file actions");
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    command_line argv(program, args);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
        close(out_);
        close(err_);
        throw std::system_error(spawned, std::generic_category(),
                                "posix_spawn " + program.string());
    }
    pid_ = pid;
}

running_program::~running_program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    close(err_);
}

namespace {

bool drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

} // namespace

bool running_program::pump(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return drain(out_, out_text_);
}

template <class Done>
bool running_program::pump_until(Done done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left <= left.zero() || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
}

bool running_program::wait_lines(std::size_t n, std::chrono::milliseconds limit) {
    return pump_until([&] { return lines().size() >= n; }, limit);
}

bool running_program::wait_line_ending(const std::string& tail, std::chrono::milliseconds limit) {
    return pump_until(
        [&] {
            for (const std::string& l : lines())
                if (l.size() >= tail.size() &&
                    l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            return false;
        },
        limit);
}

int running_program::stop(int signal) {
    kill(pid_, signal);
    return wait();
}

int running_program::wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    while (pump(0)) {
    }
    while (drain(err_, err_text_)) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

std::vector<std::string> running_program::lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_text_.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(out_text_.substr(start, nl - start));
    return out;
}

void running_program::close_output() {
    close(out_);
    out_ = -1;
}

} // namespace ferrovane::test
