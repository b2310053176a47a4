// Arbitrary text through the recording parser: read whole, in pieces and from a stream it
// gives the same entries and the same error; an error names a line of the text; and every
// entry, written back in the format, reads back as itself.
#include "fuzz/fuzz_require.hpp"
#include "msg/capture_format.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ferrovane::msg;

using ferrovane::fuzz::require;

bool same(const capture_entry& a, const capture_entry& b) {
    return a.time == b.time && a.mark == b.mark && a.count == b.count &&
           std::equal(a.raw.begin(), a.raw.begin() + static_cast<long>(a.count), b.raw.begin());
}

bool same(const std::optional<capture_error>& a, const std::optional<capture_error>& b) {
    return a.has_value() == b.has_value() && (!a || (a->line == b->line && a->what == b->what));
}

struct reading {
    std::vector<capture_entry> entries;
    std::optional<capture_error> error;
};

reading in_pieces(std::string_view text, std::size_t step) {
    reading r;
    capture_parser p;
    const auto take = [&](const capture_entry& e) { r.entries.push_back(e); };
    for (std::size_t i = 0; i < text.size() && !r.error; i += step)
        r.error = p.feed(text.substr(i, step), take);
    if (!r.error) r.error = p.finish();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const reading whole = in_pieces(text, std::max<std::size_t>(size, 1));
    const reading pieces = in_pieces(text, 1 + size % 13);
    require(same(whole.error, pieces.error), "pieces give the error the whole text gives");
    require(whole.entries.size() == pieces.entries.size(), "pieces give as many entries");
    for (std::size_t i = 0; i < whole.entries.size(); ++i)
        require(same(whole.entries[i], pieces.entries[i]), "pieces give the same entries");

    std::istringstream in{std::string(text)};
    capture_stream stream(in);
    std::size_t n = 0;
    while (const auto e = stream.next()) {
        require(n < whole.entries.size() && same(*e, whole.entries[n]),
                "the stream gives the same entries");
        ++n;
    }
    require(n == whole.entries.size(), "the stream gives every entry");
    require(same(stream.error(), whole.error), "the stream gives the same error");

    if (whole.error) {
        std::size_t lines = 1;
        for (const char c : text)
            lines += c == '\n';
        require(whole.error->line >= 1 && whole.error->line <= lines,
                "the error names a line of the text");
        require(!whole.error->what.empty(), "the error says what is wrong");
    }
    for (const capture_entry& e : whole.entries) {
        require(e.count >= 1 && e.count <= e.raw.size(), "an entry holds a message's bytes");
        // Back in the format: the time as read, in the form the writer uses.
        const auto ms = std::chrono::floor<std::chrono::milliseconds>(e.time);
        const auto day = std::chrono::floor<std::chrono::days>(ms);
        const std::chrono::year_month_day ymd{day};
        const std::chrono::hh_mm_ss hms{ms - day};
        if (static_cast<int>(ymd.year()) > 9999) continue; // a carry past the format's years
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                      static_cast<long>(hms.minutes().count()),
                      static_cast<long>(hms.seconds().count()),
                      static_cast<long>(hms.subseconds().count()));
        std::string line = stamp;
        if (const std::string_view w = capture_mark_word(e.mark); !w.empty())
            line.append(" ").append(w);
        for (const std::uint8_t b : e.bytes()) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", unsigned{b});
            line += hex;
        }
        std::string why;
        const auto back = parse_capture_line(line, why);
        require(back && same(*back, e), "an entry written back reads back as itself");
    }
    return 0;
}
