#include "tools/cv_sheet.hpp"

#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "msg/text.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace ferrovane::tools {

namespace con = ferrovane::console;
using msg::printable;

std::optional<std::string> parse_cv_range(std::string_view text, std::vector<int>& cvs) {
    const con::field_info& f = con::info(con::field::cv);
    std::set<int> seen;
    const auto bad = [&](std::string_view part) {
        return "RANGE '" + printable(part) + "' is not CV, FIRST-LAST or a list of them (" +
               std::to_string(f.min) + ".." + std::to_string(f.max) + ")";
    };
    if (text.empty()) return bad(text);
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view part = text.substr(at, comma - at);
        const std::size_t dash = part.find('-');
        const auto first = con::parse_int(part.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : con::parse_int(part.substr(dash + 1));
        if (!first || !last || *first < f.min || *last > f.max || *first > *last) return bad(part);
        for (int cv = *first; cv <= *last; ++cv)
            if (seen.insert(cv).second) cvs.push_back(cv);
        at = comma + 1;
    }
    return std::nullopt;
}

std::string sheet_text(const std::vector<sheet_row>& rows) {
    std::string sheet = "cv,value,status\n";
    for (const sheet_row& r : rows)
        sheet += std::to_string(r.cv) + "," + (r.value ? std::to_string(*r.value) : "") + "," +
                 (r.value ? "ok" : "failed") + "\n";
    return sheet;
}

std::optional<std::string> read_sheet(const std::string& file, std::vector<sheet_row>& rows) {
    std::ifstream in(file);
    if (!in) return "cannot read " + printable(file);
    const con::field_info& cv_f = con::info(con::field::cv);
    const con::field_info& value_f = con::info(con::field::cv_value);
    std::set<int> seen;
    std::string line;
    bool header = false;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        const auto where = printable(file) + ":" + std::to_string(n) + ": ";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (msg::trim(line).empty()) continue;
        if (!header) {
            if (msg::trim(line) != "cv,value,status" && msg::trim(line) != "cv,value")
                return where + "the header is not 'cv,value,status'";
            header = true;
            continue;
        }
        std::vector<std::string_view> cells;
        std::string_view rest = line;
        for (;;) {
            const std::size_t comma = rest.find(',');
            cells.push_back(msg::trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (cells.size() < 2 || cells.size() > 3) return where + "a row is cv,value,status";
        const auto cv = con::parse_int(cells[0]);
        if (!cv || *cv < cv_f.min || *cv > cv_f.max)
            return where + "CV '" + printable(cells[0]) + "' is not an integer " +
                   std::to_string(cv_f.min) + ".." + std::to_string(cv_f.max);
        if (!seen.insert(*cv).second) return where + "CV " + std::to_string(*cv) + " twice";
        const std::string_view status = cells.size() == 3 ? cells[2] : "ok";
        if (status == "failed" && cells[1].empty()) {
            rows.push_back({*cv, std::nullopt});
            continue;
        }
        if (status != "ok") return where + "status '" + printable(status) + "' is not ok or failed";
        const auto value = con::parse_int(cells[1]);
        if (!value || *value < value_f.min || *value > value_f.max)
            return where + "value '" + printable(cells[1]) + "' is not an integer " +
                   std::to_string(value_f.min) + ".." + std::to_string(value_f.max);
        rows.push_back({*cv, *value});
    }
    if (in.bad()) return "cannot read " + printable(file);
    if (!header) return printable(file) + ": no header 'cv,value,status'";
    return std::nullopt;
}

whole_file::whole_file(std::string path)
    : path_(std::move(path)), temp_(path_ + ".part-" + std::to_string(::getpid())) {
    // A directory can never be replaced by the file: refuse it now rather than at commit(),
    // after all the work that fills the file has been done.
    std::error_code ignored;
    if (!std::filesystem::is_directory(path_, ignored)) out_.open(temp_, std::ios::trunc);
}

whole_file::~whole_file() {
    if (!committed_) {
        out_.close();
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
    }
}

bool whole_file::commit() {
    out_.close();
    std::error_code error;
    if (out_.fail()) return false;
    std::filesystem::rename(temp_, path_, error);
    committed_ = !error;
    return committed_;
}

std::optional<std::string> write_sheet(const std::string& file,
                                       const std::vector<sheet_row>& rows) {
    whole_file out(file);
    if (!out.is_open()) return "cannot write " + printable(file);
    out.stream() << sheet_text(rows);
    if (!out.stream().flush() || !out.commit()) return "cannot write " + printable(file);
    return std::nullopt;
}

cv_result run_cv_task(vrk_loconet_ctx& ctx, con::command c, const con::values& v,
                      const std::function<bool()>& ended) {
    cv_result r;
    for (int attempt = 0; attempt < cv_tries && !ended(); ++attempt) {
        vrk_loconet_msg cmd = con::build(c, v);
        try {
            const auto reply = con::send(ctx, cmd);
            const con::answer a = con::judge(cmd, reply);
            if (a.ok()) {
                r.value = c == con::command::cv_read ? a.value : v.cv_value;
                r.blind = a.what == con::verdict::accepted_blind;
                r.failure.clear();
                return r;
            }
            r.failure = std::string(con::failure_text(a.what));
            const bool not_implemented =
                reply && reply->opc == OPC_LONG_ACK && reply->u.long_ack.ack1 == 0x7F;
            if (not_implemented) r.failure = "not implemented: B4 6F 7F";
            r.unanswerable = a.what == con::verdict::no_value || not_implemented;
            if (r.unanswerable) return r;
        } catch (const vrk_exception& e) {
            r.failure = e.text();
        }
    }
    return r;
}

std::optional<std::string_view> identity_cv_reason(int cv) {
    if (cv == 7) return "version number: read-only";
    if (cv == 8) return "manufacturer ID: read-only; a write resets many decoders";
    return std::nullopt;
}

} // namespace ferrovane::tools
