// ferrovane-mon decode: prints the monitor text of a capture file or of standard input.
#include "tools/capture_decoder.hpp"
#include "tools/capture_file.hpp"
#include "tools/hex_capture.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/state_report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::tools {
namespace {

constexpr std::string_view help_head =
    R"(Usage: ferrovane-mon decode [--hex] [--dropped] [FILE]
       ferrovane-mon decode [--hex] [--dropped] [--full] [--json] [-t] [-x]
                            [--only TERMS] [--not TERMS] [FILE]
       ferrovane-mon decode --state [--at TIME] [--all-slots] [--json] [--hex] [FILE]
Prints the monitor text of every LocoNet message in a capture, framed and decoded as the
live monitor does; a text of several lines prints as several lines. Without FILE, or with
FILE "-", the capture is read from standard input.

A recording made with 'ferrovane-mon live --record' is recognised by its first line and
prints exactly what live printed while it recorded. Other input is raw bytes, or with --hex
hex text.

)";
constexpr std::string_view help_tail = R"(
A token that is not a hex byte value stops the decoder: the capture before the token is
decoded and printed, then the error names the line and the token, and nothing after it
is decoded. A line of a recording that cannot be read stops it in the same way.

Exit status: 0 on success, 1 when the input cannot be read or the output cannot be
written, 2 on a bad option, a bad hex token or a bad line of a recording.
)";

constexpr std::size_t chunk_size = 64 * 1024;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct options {
    bool hex = false;
    bool state = false;
    std::optional<state_moment> at;
    state_report_options report;
    view_settings view;
    std::string_view file = "-";
};

constexpr cli::option<options> own_options[] = {
    {{"--hex", "", "",
      "the capture is text: hex byte values of one or two digits, each with an optional 0x "
      "prefix, separated by white space; '#' starts a comment that runs to the end of the "
      "line. Without --hex the capture is raw bytes."},
     cli::set_flag<options, &options::hex>},
    {{"--state", "", "",
      "print, instead of the messages, the state of the bus they leave: track power, fast "
      "clock, programmer, the slots in use, switches, sensors, transponding and the devices "
      "heard; with --json as one JSON object, with the message JSON's field names."},
     cli::set_flag<options, &options::state>},
    {{"--at", "", "TIME",
      "with --state, the state at a moment of a recording: a time as recordings write it "
      "(2024-05-01T12:02:07.315Z), or +SECONDS after its first message.",
      "", "a TIME"},
     [](options& o, std::string_view v) -> cli::outcome {
         o.at = parse_state_moment(v);
         if (!o.at)
             return "--at takes a time as recordings write it or +SECONDS, not '" + printable(v) +
                    "'";
         return cli::ok();
     }},
    {{"--all-slots", "", "", "with --state, list every slot seen, free ones too."},
     [](options& o, std::string_view) -> cli::outcome {
         o.report.all_slots = true;
         return cli::ok();
     }},
};

const cli::table<options>& table() {
    static const auto t = cli::table<options>()
                              .add({"decode", own_options})
                              .add(view_group, &options::view)
                              .add_help();
    return t;
}

class decode_run {
public:
    explicit decode_run(options& opt)
        : opt_(opt), view_(std::cout, opt.view.view, std::move(opt.view.filter)),
          state_sink_(state_, opt.at.value_or(state_moment{})), framer_(sink()),
          recording_(sink()) {}

    int run() {
        std::unique_ptr<std::FILE, file_closer> owned;
        std::FILE* in = stdin;
        if (opt_.file != "-") {
            owned.reset(std::fopen(std::string(opt_.file).c_str(), "rb"));
            if (!owned) return input_error("cannot open");
            in = owned.get();
        }
        std::vector<char> chunk(chunk_size);
        bool first = true;
        for (;;) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
            const bool end = n < chunk.size();
            if (end && std::ferror(in)) return input_error("cannot read");
            const std::string_view text(chunk.data(), n);
            if (first) {
                // A recording names itself in its first line, whatever the options say.
                is_recording_ = text.substr(0, capture_family.size()) == capture_family;
                first = false;
            }
            if (auto status = take(text)) return *status;
            if (!std::cout) return output_error();
            if (end) break;
        }
        if (auto status = finish()) return *status;
        if (opt_.state) {
            if (opt_.at && !is_recording_) {
                std::cerr << "ferrovane-mon decode: --at needs a recording, whose messages carry "
                             "their times\n";
                return 2;
            }
            print_state();
        }
        if (!std::cout.flush()) return output_error();
        return 0;
    }

private:
    monitor_sink& sink() {
        if (opt_.state) return state_sink_;
        return view_;
    }

    // At the moment asked for, or at the last message.
    void print_state() {
        msg::state_time now = state_.last_message();
        if (opt_.at && opt_.at->at) now = state_time_of(*opt_.at->at);
        if (opt_.at && opt_.at->after_first && state_sink_.first())
            now = state_time_of(*state_sink_.first() + *opt_.at->after_first);
        if (opt_.view.view.json)
            std::cout << state_json(state_, now, opt_.report) << '\n';
        else
            write_state_text(std::cout, state_, now, opt_.report);
    }

    std::optional<int> take(std::string_view text) {
        if (is_recording_) {
            if (auto error = recording_.feed(text)) return content_error(error->line, error->what);
        } else if (opt_.hex) {
            bytes_.clear();
            const auto error = hex_.feed(text, bytes_);
            framer_.feed(bytes_);
            if (error) return hex_error_status(*error);
        } else {
            framer_.feed({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        }
        return std::nullopt;
    }

    std::optional<int> finish() {
        if (is_recording_) {
            if (auto error = recording_.finish()) return content_error(error->line, error->what);
            return std::nullopt;
        }
        if (opt_.hex) {
            bytes_.clear();
            const auto error = hex_.finish(bytes_);
            framer_.feed(bytes_);
            if (error) return hex_error_status(*error);
        }
        framer_.finish();
        return std::nullopt;
    }

    int hex_error_status(const hex_error& error) {
        framer_.finish();
        // Appended, not prepended: g++ 12 at -O3 takes "'" + string for an overlapping
        // copy (-Wrestrict).
        return content_error(
            error.line,
            std::string("'").append(printable(error.token)).append("' is not a hex byte value"));
    }

    int content_error(std::size_t line, const std::string& what) {
        std::cout.flush();
        std::cerr << "ferrovane-mon decode: " << input_name() << ", line " << line << ": " << what
                  << '\n';
        return 2;
    }

    std::string input_name() const {
        return opt_.file == "-" ? std::string("standard input")
                                : std::string("'").append(opt_.file).append("'");
    }

    int input_error(const char* what) const {
        const int err = errno;
        std::cout.flush();
        std::cerr << "ferrovane-mon decode: " << what << ' ' << input_name() << ": "
                  << std::strerror(err) << '\n';
        return 1;
    }

    static int output_error() {
        const int err = errno;
        std::cerr << "ferrovane-mon decode: cannot write the output";
        if (err != 0) std::cerr << ": " << std::strerror(err);
        std::cerr << '\n';
        return 1;
    }

    options& opt_;
    monitor_view view_;
    msg::bus_state state_;
    state_sink state_sink_;
    capture_decoder framer_;
    capture_reader recording_;
    hex_stream hex_;
    std::vector<std::uint8_t> bytes_; // bytes of the text parsed last
    bool is_recording_ = false;
};

int mon_decode(mon_args args) {
    options opt;
    bool have_file = false;
    const auto operand = [&](std::string_view arg) -> cli::outcome {
        if (have_file) return std::string("only one FILE may be given");
        opt.file = arg;
        have_file = true;
        return cli::ok();
    };
    if (auto status = parse_args("decode", table(), args, opt, operand, {help_head, help_tail}))
        return *status;
    if ((opt.at || opt.report.all_slots) && !opt.state)
        return usage_error("decode", "--at and --all-slots go with --state");
    return decode_run(opt).run();
}

} // namespace

const subcommand decode_command{
    "decode",   "[--hex] [--dropped] [FILE]", "print the monitor text of a capture", operands::file,
    mon_decode, [] { return table().list(); }};

} // namespace ferrovane::tools
