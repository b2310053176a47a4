// Runs a built program as a user would: arguments, bytes on standard input through a
// pipe, standard output and standard error captured in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::test {

struct program_result {
    int status = -1; // exit status, or -signal when a signal ended the program
    std::string out;
    std::string err;
};

// A scratch directory of its own, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file in the directory and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Runs program with args; stdout goes to stdout_path when given (such as "/dev/full").
program_result run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::string_view input = {},
                           const std::filesystem::path& stdout_path = {});

std::string read_file(const std::filesystem::path& path);

// A program left running, its standard output and error read through pipes; killed if it
// still runs when this goes. Every wait is bounded, so a silent program fails a test.
class running_program {
public:
    running_program(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~running_program();
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    // Reads standard output until it holds n lines; false at the deadline or its end.
    bool wait_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads standard output until a line ends with `tail`.
    bool wait_line_ending(const std::string& tail,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends the signal and returns the exit status (-signal when a signal ended it).
    int stop(int signal);
    int wait();

    int pid() const { return pid_; }
    std::vector<std::string> lines() const;              // the complete lines read so far
    const std::string& err() const { return err_text_; } // all of it, once wait() returned
    // The reader goes away, as `| head` does once it has its lines.
    void close_output();

private:
    template <class Done>
    bool pump_until(Done done, std::chrono::milliseconds limit);
    bool pump(int timeout_ms);

    int pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

} // namespace ferrovane::test
