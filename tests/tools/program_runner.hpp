// Runs a built program as a user would: arguments, bytes on standard input through a
// pipe, standard output and standard error captured in files.
#pragma once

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

} // namespace ferrovane::test
