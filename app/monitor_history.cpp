#include "app/monitor_history.hpp"

#include "msg/loconet_msg.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace ferrovane::app {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void lower_in_place(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Substring test on texts lowered once; the needle is lower case already.
bool holds(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
}

// A word of the filter line that is a term of --only/--not rather than text.
bool is_term(std::string_view word) {
    if (word.find('=') != std::string_view::npos) return true;
    // A list of opcode names: each of them one.
    std::size_t at = 0;
    while (at <= word.size()) {
        const std::size_t comma = std::min(word.find(',', at), word.size());
        if (!msg::is_opcode_name(word.substr(at, comma - at))) return false;
        at = comma + 1;
    }
    return true;
}

} // namespace

monitor_row::monitor_row(std::int64_t time, monitor_source src, std::span<const std::uint8_t> b)
    : time_ms(time), source(src),
      len_(static_cast<std::uint8_t>(std::min<std::size_t>(b.size(), msg_raw_size))) {
    if (len_ <= inline_size) {
        std::copy_n(b.begin(), len_, small_.begin());
    } else {
        big_ = std::make_unique<std::uint8_t[]>(len_);
        std::copy_n(b.begin(), len_, big_.get());
    }
}

monitor_row::monitor_row(const monitor_row& other)
    : monitor_row(other.time_ms, other.source, other.bytes()) {}

monitor_row& monitor_row::operator=(const monitor_row& other) {
    if (this != &other) *this = monitor_row(other);
    return *this;
}

std::span<const std::uint8_t> monitor_row::bytes() const {
    return {big_ ? big_.get() : small_.data(), len_};
}

void text_scratch::fill(const monitor_row& row, bool full, row_texts& t) {
    t.hex.clear();
    t.text.clear();
    append_hex(t.hex, row.bytes());
    if (row.source == monitor_source::refused) {
        t.text = row.bytes().size() == 1 ? "stray byte: no message begins with it"
                                         : "refused: not one whole message";
        return;
    }
    d.reset();
    if (!msg::full_decode(row.bytes(), d)) {
        t.text = "invalid: a bad checksum or length";
        return;
    }
    if (!full) {
        // The console's own texts for what it decodes; the others only by name.
        std::copy(row.bytes().begin(), row.bytes().end(), m.raw);
        m.len = static_cast<std::int32_t>(row.bytes().size());
        if (!decode_msg(m)) {
            t.text = d.name;
            return;
        }
    }
    t.text = d.text;
}

row_texts texts_of(const monitor_row& row, bool full) {
    text_scratch scratch;
    row_texts t;
    scratch.fill(row, full, t);
    return t;
}

std::string gap_text(std::int64_t ms) {
    char buf[32];
    if (ms < 0) ms = 0;
    if (ms < 1000)
        std::snprintf(buf, sizeof buf, "+%lld ms", static_cast<long long>(ms));
    else if (ms < 60'000)
        std::snprintf(buf, sizeof buf, "+%lld.%03lld s", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
    else
        std::snprintf(buf, sizeof buf, "+%lld min", static_cast<long long>(ms / 60'000));
    return buf;
}

std::string clock_text(std::int64_t time_ms) {
    const std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(time_ms % 1000));
    return buf;
}

monitor_history::monitor_history(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t monitor_history::add(monitor_row row) {
    const std::span<const std::uint8_t> b = row.bytes();
    totals_.bytes += b.size();
    if (row.source == monitor_source::refused) {
        totals_.refused_bytes += b.size();
    } else {
        ++totals_.messages;
        if (row.source == monitor_source::own) ++totals_.own;
        if (!b.empty()) ++totals_.per_opcode[b[0]];
    }
    // The seconds between with nothing on the bus count as silent ones.
    if (samples_.empty())
        samples_.push_back({row.time_ms / 1000, 0, 0});
    else
        advance(row.time_ms);
    // A row older than the newest sample (a clock set back) counts in the newest.
    monitor_sample& s = samples_.back();
    if (row.source != monitor_source::refused) ++s.messages;
    s.bytes += static_cast<std::uint32_t>(b.size());

    const std::uint64_t seq = end_seq();
    // While the rows are judged again, a new one waits for its turn in order.
    const bool pass = !refiltering() && passes(row);
    rows_.push_back(std::move(row));
    if (pass) shown_.push_back(seq);
    const std::size_t dropped = rows_.size() > limit_ ? rows_.size() - limit_ : 0;
    if (dropped) drop_oldest(dropped);
    return dropped;
}

void monitor_history::clear() {
    first_seq_ = end_seq();
    rows_.clear();
    shown_.clear();
    if (refiltering()) refilter_next_ = first_seq_;
    totals_ = {};
    samples_.clear();
}

void monitor_history::set_limit(std::size_t limit) {
    limit_ = std::max<std::size_t>(limit, 1);
    if (rows_.size() > limit_) drop_oldest(rows_.size() - limit_);
}

void monitor_history::drop_oldest(std::size_t n) {
    n = std::min(n, rows_.size());
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
    first_seq_ += n;
    while (!shown_.empty() && shown_.front() < first_seq_)
        shown_.pop_front();
    if (refiltering() && *refilter_next_ < first_seq_) refilter_next_ = first_seq_;
}

const monitor_row& monitor_history::row(std::uint64_t seq) const {
    return rows_[static_cast<std::size_t>(seq - first_seq_)];
}

std::optional<std::int64_t> monitor_history::gap(std::uint64_t seq) const {
    if (seq <= first_seq_ || seq >= end_seq()) return std::nullopt;
    return row(seq).time_ms - row(seq - 1).time_ms;
}

bool monitor_history::set_filter(std::string_view line, std::string& error) {
    msg::message_filter filter;
    std::vector<std::string> want, unwanted;
    bool only_terms = false;
    bool next_not = false, next_only = false;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
            ++at;
        if (at >= line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])))
            ++end;
        std::string_view word = line.substr(at, end - at);
        at = end;
        if (word == "--not") {
            next_not = true;
            continue;
        }
        if (word == "--only") {
            next_only = true;
            continue;
        }
        bool negated = std::exchange(next_not, false);
        const bool forced_term = std::exchange(next_only, false) || negated;
        if (word.size() > 1 && (word[0] == '!' || word[0] == '-')) {
            negated = true;
            word.remove_prefix(1);
        }
        if (forced_term || is_term(word)) {
            if (!filter.add(word, !negated, error)) {
                if (!forced_term && word.find('=') == std::string_view::npos) {
                    error.clear();
                    (negated ? unwanted : want).push_back(lower(word));
                    continue;
                }
                return false;
            }
            if (!negated) only_terms = true;
        } else {
            (negated ? unwanted : want).push_back(lower(word));
        }
    }
    pristine_ = std::move(filter);
    want_text_ = std::move(want);
    not_text_ = std::move(unwanted);
    only_terms_ = only_terms;
    filtered_ = !pristine_.empty() || !want_text_.empty() || !not_text_.empty();
    refilter();
    return true;
}

void monitor_history::set_full(bool full) {
    if (full_ == full) return;
    full_ = full;
    if (!want_text_.empty() || !not_text_.empty()) refilter();
}

bool monitor_history::passes(const monitor_row& row) {
    if (!filtered_) return true;
    const std::span<const std::uint8_t> b = row.bytes();
    if (!filter_.empty()) {
        if (row.source == monitor_source::refused) {
            if (only_terms_) return false;
        } else {
            scratch_.reset();
            if (!msg::full_decode(b, scratch_)) {
                if (only_terms_) return false;
            } else if (!filter_.pass(scratch_)) {
                return false;
            }
        }
    }
    if (want_text_.empty() && not_text_.empty()) return true;
    row_texts& t = scratch_texts_;
    text_scratch_.fill(row, full_, t);
    lower_in_place(t.hex);
    lower_in_place(t.text);
    for (const std::string& w : want_text_)
        if (!holds(t.hex, w) && !holds(t.text, w)) return false;
    for (const std::string& w : not_text_)
        if (holds(t.hex, w) || holds(t.text, w)) return false;
    return true;
}

void monitor_history::refilter() {
    shown_.clear();
    // The filter follows which loco each slot holds, so it sees the rows in order.
    filter_ = pristine_;
    refilter_next_ = first_seq_;
}

bool monitor_history::refilter_step(std::size_t rows) {
    if (!refiltering()) return false;
    std::uint64_t seq = *refilter_next_;
    for (const std::uint64_t end = std::min<std::uint64_t>(end_seq(), seq + rows); seq < end; ++seq)
        if (passes(row(seq))) shown_.push_back(seq);
    if (seq >= end_seq()) {
        refilter_next_.reset();
        return false;
    }
    refilter_next_ = seq;
    return true;
}

bool monitor_history::holds_text(const monitor_row& r, std::string_view needle) const {
    text_scratch_.fill(r, full_, scratch_texts_);
    lower_in_place(scratch_texts_.hex);
    lower_in_place(scratch_texts_.text);
    return holds(scratch_texts_.hex, needle) || holds(scratch_texts_.text, needle);
}

bool monitor_history::matches(std::uint64_t seq, std::string_view needle) const {
    if (seq < first_seq_ || seq >= end_seq()) return false;
    return holds_text(row(seq), lower(needle));
}

monitor_history::search monitor_history::begin_search(std::size_t from, std::string_view needle,
                                                      bool forward) const {
    search s;
    if (shown_.empty() || needle.empty()) return s;
    s.needle = lower(needle);
    s.forward = forward;
    s.mark = shown_[std::min(from, shown_.size() - 1)];
    s.left = shown_.size(); // the row it starts from last
    return s;
}

std::optional<std::size_t> monitor_history::search_step(search& s, std::size_t rows) const {
    const std::size_t n = shown_.size();
    if (n == 0) s.left = 0;
    if (s.done()) return std::nullopt;
    // Found again by seq: rows may have gone from the front or come at the end since.
    std::size_t i;
    if (s.forward) {
        i = static_cast<std::size_t>(std::upper_bound(shown_.begin(), shown_.end(), s.mark) -
                                     shown_.begin());
        if (i == n) i = 0;
    } else {
        i = static_cast<std::size_t>(std::lower_bound(shown_.begin(), shown_.end(), s.mark) -
                                     shown_.begin());
        i = i == 0 ? n - 1 : i - 1;
    }
    for (; rows > 0 && !s.done(); --rows) {
        s.mark = shown_[i];
        --s.left;
        if (holds_text(row(s.mark), s.needle)) {
            s.left = 0;
            return i;
        }
        i = s.forward ? (i + 1 == n ? 0 : i + 1) : (i == 0 ? n - 1 : i - 1);
    }
    return std::nullopt;
}

std::optional<std::size_t> monitor_history::find(std::size_t from, std::string_view needle,
                                                 bool forward) const {
    search s = begin_search(from, needle, forward);
    return search_step(s, s.left);
}

bool monitor_history::advance(std::int64_t now_ms) {
    const std::int64_t second = now_ms / 1000;
    if (samples_.empty() || samples_.back().second >= second) return false;
    std::int64_t next = samples_.back().second + 1;
    if (second - next > static_cast<std::int64_t>(samples_kept)) next = second;
    for (; next <= second; ++next)
        samples_.push_back({next, 0, 0});
    while (samples_.size() > samples_kept)
        samples_.pop_front();
    return true;
}

double monitor_history::load_percent(const monitor_sample& s) {
    return 100.0 * s.bytes * bits_per_byte / wire_baud;
}

} // namespace ferrovane::app
