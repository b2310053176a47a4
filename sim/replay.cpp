#include "sim/replay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrovane::sim {
namespace {

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string line_error(const std::string& path, const msg::capture_error& e) {
    return quoted(path) + ", line " + std::to_string(e.line) + ": " + e.what;
}

} // namespace

std::unique_ptr<replay> replay::open(const replay_options& opts, replay_error& error) {
    std::unique_ptr<replay> r(new replay(opts));
    r->in_.open(opts.path, std::ios::binary);
    if (!r->in_) {
        error = {false, "cannot open " + quoted(opts.path) + ": " + std::strerror(errno)};
        return nullptr;
    }
    msg::capture_stream check(r->in_);
    while (check.next())
        ++r->messages_;
    if (const auto& e = check.error()) {
        // A stream that fails to read is no fault of the file's text.
        const bool content = !r->in_.bad();
        error = {content, content
                              ? line_error(opts.path, *e)
                              : "cannot read " + quoted(opts.path) + ": " + std::strerror(errno)};
        return nullptr;
    }
    if (!r->rewind()) {
        error = {false, "cannot read " + quoted(opts.path) + " again from its start"};
        return nullptr;
    }
    return r;
}

bool replay::rewind() {
    in_.clear();
    in_.seekg(0);
    if (!in_) return false;
    stream_.emplace(in_);
    first_.reset();
    return true;
}

std::optional<timed_message> replay::next(std::string& note) {
    for (;;) {
        if (const auto e = stream_->next()) {
            if (!first_) {
                first_ = e->time;
                pass_start = last;
            }
            // Recorded gaps, scaled; a clock that stepped back while recording plays at once.
            // Bounded so that years of recording at the slowest speed still fit the clock.
            const auto gap = std::chrono::duration<double, std::nano>(e->time - *first_);
            const double ns = std::min(gap.count() / opts_.speed, 1e18);
            const sim_time at = pass_start + sim_time{static_cast<sim_time::rep>(ns)};
            last = std::max(last, at);
            ++played_;
            return timed_message{last, {e->bytes().begin(), e->bytes().end()}};
        }
        if (const auto& e = stream_->error()) {
            note = "replay stopped: " + line_error(opts_.path, *e);
            return std::nullopt;
        }
        if (!opts_.loop || messages_ == 0) {
            note = "replay of " + quoted(opts_.path) + " ended after " + std::to_string(played_) +
                   " messages";
            return std::nullopt;
        }
        if (!rewind()) {
            note = "replay stopped: cannot read " + quoted(opts_.path) + " again from its start";
            return std::nullopt;
        }
    }
}

} // namespace ferrovane::sim
