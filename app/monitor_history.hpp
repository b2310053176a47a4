// What the bus monitor window shows, free of any toolkit: a bounded history of the bus's
// messages with their times, the rows a filter lets through, searching, and the counts behind
// the statistics and the plot.
//
//   monitor_history h(100'000);
//   h.add({t, monitor_source::other, 83 7C}); h.add({t + 5 ms, monitor_source::own, B0 ...});
//   h.set_filter("OPC_SW_REQ !switch=3 thrown", error);   // --only/--not terms, free text
//   h.shown()          -> the seqs of the rows that pass, oldest first
//   h.find(from, "closed", forward) -> the next shown row whose hex or text holds it
#pragma once

#include "msg/full_decode.hpp"
#include "msg/loconet_msg.hpp"
#include "msg/message_filter.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::app {

enum class monitor_source : std::uint8_t {
    other,   // another node's message (or the station's)
    own,     // the echo of this program's command
    refused, // bytes framing could not take as a message
};

// One message, or one run of refused bytes, as it crossed the bus.
class monitor_row {
public:
    monitor_row() = default;
    monitor_row(std::int64_t time_ms, monitor_source source, std::span<const std::uint8_t> bytes);
    monitor_row(const monitor_row& other);
    monitor_row& operator=(const monitor_row& other);
    monitor_row(monitor_row&&) noexcept = default;
    monitor_row& operator=(monitor_row&&) noexcept = default;

    std::int64_t time_ms = 0; // milliseconds since the epoch, UTC
    monitor_source source = monitor_source::other;
    std::span<const std::uint8_t> bytes() const;

private:
    // Most messages are short: they are kept in the row, longer ones beside it.
    static constexpr std::size_t inline_size = 22;
    std::uint8_t len_ = 0;
    std::array<std::uint8_t, inline_size> small_{};
    std::unique_ptr<std::uint8_t[]> big_;
};

// Texts of a row, as the window's columns show them.
struct row_texts {
    std::string hex;  // "B0 04 30 7B"
    std::string text; // the monitor text, "\r\n" between its lines
};
// `full`: full decoding's text for every valid message; otherwise the console's monitor text,
// and only the name for a message the console does not decode.
row_texts texts_of(const monitor_row& row, bool full);

// The same into texts kept from row to row, for a pass over many rows without allocating.
struct text_scratch {
    msg::full_description d;
    vrk_loconet_msg m;
    void fill(const monitor_row& row, bool full, row_texts& out);
};
// "+12 ms", "+1.250 s", "+3 min": the gap to the previous row.
std::string gap_text(std::int64_t ms);
// "14:02:07.315" in local time.
std::string clock_text(std::int64_t time_ms);

// Per second of wire time.
struct monitor_sample {
    std::int64_t second = 0; // since the epoch
    std::uint32_t messages = 0;
    std::uint32_t bytes = 0; // on the wire, refused ones included
};

class monitor_history {
public:
    static constexpr std::uint32_t wire_baud = 16457;
    static constexpr int bits_per_byte = 10;         // start, eight data, stop
    static constexpr std::size_t samples_kept = 600; // ten minutes of plot

    explicit monitor_history(std::size_t limit);

    // Appends a row; beyond the bound the oldest row goes. Returns how many rows went.
    std::size_t add(monitor_row row);
    void clear();
    // Drops the n oldest rows.
    void drop_oldest(std::size_t n);

    std::size_t size() const { return rows_.size(); }
    std::size_t limit() const { return limit_; }
    void set_limit(std::size_t limit);
    // Rows are numbered for the life of the history; the first kept is first_seq().
    std::uint64_t first_seq() const { return first_seq_; }
    std::uint64_t end_seq() const { return first_seq_ + rows_.size(); }
    const monitor_row& row(std::uint64_t seq) const;
    // Milliseconds since the row before it, nothing for the first ever kept.
    std::optional<std::int64_t> gap(std::uint64_t seq) const;

    // The filter: opcode names and KEY=N terms as --only takes them (several, comma-separated
    // or apart), a term with '!' or '-' before it (or after --not) as --not takes it, and
    // other words as text each shown row holds (or, with '!', does not), ignoring case.
    // False with `error` set for a bad term; the filter is then unchanged.
    // The rows are then judged again in steps (refilter_step), so that a long history need
    // not be judged in one go; rows added meanwhile wait for their turn.
    bool set_filter(std::string_view line, std::string& error);
    bool filtering() const { return filtered_; }
    // Full decoding of the texts the filter and the search look at (judged again in steps).
    void set_full(bool full);
    bool full() const { return full_; }
    // Judges up to `rows` more rows; false once every row is judged.
    bool refilter_step(std::size_t rows);
    bool refiltering() const { return refilter_next_.has_value(); }
    // The rows that pass, oldest first, by seq (only those judged so far while refiltering).
    const std::deque<std::uint64_t>& shown() const { return shown_; }

    // Whether a row's hex or text holds `needle`, ignoring case.
    bool matches(std::uint64_t seq, std::string_view needle) const;
    // A search for the next (or previous) shown row after (before) index `from` that
    // matches, wrapping around, run in steps; it follows rows that come and go meanwhile.
    struct search {
        std::string needle; // lower case
        bool forward = true;
        std::uint64_t mark = 0; // the seq last looked at
        std::size_t left = 0;   // rows still to look at
        bool done() const { return left == 0; }
    };
    search begin_search(std::size_t from, std::string_view needle, bool forward) const;
    // Looks at up to `rows` more rows: the index in shown() of a match, or nothing (and the
    // search done() when no row matches).
    std::optional<std::size_t> search_step(search& s, std::size_t rows) const;
    // The whole search in one go.
    std::optional<std::size_t> find(std::size_t from, std::string_view needle, bool forward) const;

    // Counts since the last clear, over every row added (filtered or not, kept or dropped).
    struct totals {
        std::uint64_t messages = 0;
        std::uint64_t own = 0;
        std::uint64_t refused_bytes = 0;
        std::uint64_t bytes = 0;
        std::array<std::uint64_t, 256> per_opcode{};
    };
    const totals& counts() const { return totals_; }
    // One sample per second of arrival time that saw traffic or lies between two that did,
    // the newest last; at most samples_kept.
    const std::deque<monitor_sample>& samples() const { return samples_; }
    // Silent seconds up to `now_ms`, so that the samples run on while the bus is quiet; true
    // when one was added.
    bool advance(std::int64_t now_ms);
    // Percent of the wire's capacity a second's bytes take.
    static double load_percent(const monitor_sample& s);

private:
    bool passes(const monitor_row& row);
    void refilter();
    bool holds_text(const monitor_row& row, std::string_view needle) const;

    std::size_t limit_;
    std::deque<monitor_row> rows_;
    std::uint64_t first_seq_ = 0;
    std::deque<std::uint64_t> shown_;
    std::optional<std::uint64_t> refilter_next_; // the next row to judge again
    bool filtered_ = false;
    bool full_ = false;
    bool only_terms_ = false;      // some --only term: refused bytes then never pass
    msg::message_filter pristine_; // as the terms built it, before it saw any row
    msg::message_filter filter_;
    std::vector<std::string> want_text_, not_text_; // lower case
    msg::full_description scratch_;
    mutable text_scratch text_scratch_;
    mutable row_texts scratch_texts_;
    totals totals_;
    std::deque<monitor_sample> samples_;
};

} // namespace ferrovane::app
