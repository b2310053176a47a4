// A decoder's CV sheet as cv-dump writes it and cv-load and the console's programmer window
// read it, and the CV tasks that fill it, each tried a few times.
//
//   parse_cv_range("1-3,29")          -> 1, 2, 3, 29
//   sheet_text({{1, 3}, {2, {}}})     -> "cv,value,status\n1,3,ok\n2,,failed\n"
//   read_sheet("loco.csv") of that    -> {1, 3}, {2, failed}
#pragma once

#include "drv/console_commands.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class vrk_loconet_ctx;

namespace ferrovane::tools {

// "1-256", "1,7,29", "1-8,29" (CVs 1..1024): the CVs in order of appearance, each once,
// appended to cvs; the error text otherwise.
std::optional<std::string> parse_cv_range(std::string_view text, std::vector<int>& cvs);

struct sheet_row {
    int cv;
    std::optional<int> value; // none: failed
};

// The header and a row a CV, status ok or failed.
std::string sheet_text(const std::vector<sheet_row>& rows);

// The sheet of a file written by cv-dump (or by hand): a header "cv,value" or
// "cv,value,status", then a row a CV, CRLF line ends taken too; rows marked failed carry no
// value and come back without one. The first bad row's error, "FILE:LINE: what", otherwise.
std::optional<std::string> read_sheet(const std::string& file, std::vector<sheet_row>& rows);

// A file written whole or not at all: the text goes to a temporary beside it, opened at
// construction (so that a path that cannot be written is known before anything is sent), and
// takes the file's name at commit(). Dropped uncommitted, the temporary goes.
class whole_file {
public:
    explicit whole_file(std::string path);
    ~whole_file();
    whole_file(const whole_file&) = delete;
    whole_file& operator=(const whole_file&) = delete;

    bool is_open() const { return out_.is_open(); }
    std::ostream& stream() { return out_; }
    // False when a write failed or the rename did; the file is then left as it was.
    bool commit();

private:
    std::string path_, temp_;
    std::ofstream out_;
    bool committed_ = false;
};

// The sheet into `file`, whole or not at all; the error text otherwise.
std::optional<std::string> write_sheet(const std::string& file, const std::vector<sheet_row>& rows);

// Why a sheet written back passes over `cv`, or none: CV7 (the decoder's version) and CV8 (its
// manufacturer ID) are read-only, and a write to CV8 is many decoders' factory reset, which
// would wipe the very decoder a dumped sheet is meant to restore. No comma in the text, so
// that it stays one field of a CSV row.
std::optional<std::string_view> identity_cv_reason(int cv);

// A CV that fails is tried this often in all.
constexpr int cv_tries = 3;

struct cv_result {
    std::optional<int> value; // the value read (a write: the value, when it worked)
    std::string failure;      // why the last try failed
    // Asking again cannot help: the station answers "not implemented" (B4 6F 7F), or takes
    // a read and says no value will follow (B4 6F 40).
    bool unanswerable = false;
    bool blind = false; // a write taken with no answer to follow: not verified
};

// A cv_read or cv_write built from v, sent through ctx and judged, tried up to cv_tries times
// while `ended` says false. A read's v.cv_value is where the station's verify starts.
cv_result run_cv_task(vrk_loconet_ctx& ctx, console::command c, const console::values& v,
                      const std::function<bool()>& ended);

} // namespace ferrovane::tools
