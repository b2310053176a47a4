// ferrovane-mon cv-dump and cv-load: a decoder's CVs on the programming track to and from a
// CSV sheet, each CV read or written as cv-read and cv-write do it.
//
//   $ ferrovane-mon cv-dump /dev/ttyUSB0 1-8,29 -o loco.csv
//   $ cat loco.csv
//   cv,value,status
//   1,3,ok
//   2,,failed
//   ...
//   $ ferrovane-mon cv-load /dev/ttyUSB0 loco.csv --verify
#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "msg/text.hpp"
#include "tools/cv_sheet.hpp"
#include "tools/link_options.hpp"
#include "tools/mon_options.hpp"
#include "tools/mon_subcommands.hpp"
#include "tools/session.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;

struct cv_options {
    std::optional<std::string> port;
    std::optional<std::string> second; // RANGE or FILE; cv-bit: CV
    std::vector<std::string> rest;     // cv-bit: BIT [VALUE]
    con::prog_mode mode = con::prog_mode::paged;
    int ops_loco = 0;   // --loco
    std::string output; // cv-dump -o
    bool verify = false;
    bool write_identity = false; // cv-load --write-identity
    vrk_link_settings link;
};

constexpr cli::option<cv_options> mode_option[] = {
    {{"--mode", "", "MODE",
      "how each CV is reached, as send's cv-read and cv-write take it: paged (the default), "
      "direct or direct-bit on the programming track; ops or ops-feedback on the main, "
      "with --loco",
      "paged direct direct-bit ops ops-feedback", "a MODE"},
     set_prog_mode<cv_options>},
    {{"--loco", "", "ADDRESS", "the loco on the main, 1..9983, for --mode ops and ops-feedback", "",
      "an ADDRESS"},
     set_ops_loco<cv_options>},
};

constexpr cli::option<cv_options> dump_options[] = {
    {{"--output", "-o", "FILE",
      "write the sheet to FILE instead of standard output; FILE is written whole or not at "
      "all (not when the run is interrupted)",
      "@file", "a FILE"},
     [](cv_options& o, std::string_view v) -> cli::outcome {
         if (v.empty()) return std::string("--output needs a FILE");
         o.output = std::string(v);
         return cli::ok();
     }},
};

constexpr cli::option<cv_options> load_options[] = {
    {{"--verify", "", "", "read each CV back after writing it and compare"},
     cli::set_flag<cv_options, &cv_options::verify>},
    {{"--write-identity", "", "",
      "write CV7 (version) and CV8 (manufacturer ID) too: both are read-only, and on many "
      "decoders a write to CV8 is the factory reset"},
     cli::set_flag<cv_options, &cv_options::write_identity>},
};

const cli::table<cv_options>& dump_table() {
    static const auto t = cli::table<cv_options>()
                              .add({"cv-dump", dump_options})
                              .add({"cv-dump", mode_option})
                              .add(link_group, &cv_options::link)
                              .add_help();
    return t;
}

const cli::table<cv_options>& bit_table() {
    static const auto t = cli::table<cv_options>()
                              .add({"cv-bit", mode_option})
                              .add(link_group, &cv_options::link)
                              .add_help();
    return t;
}

const cli::table<cv_options>& load_table() {
    static const auto t = cli::table<cv_options>()
                              .add({"cv-load", load_options})
                              .add({"cv-load", mode_option})
                              .add(link_group, &cv_options::link)
                              .add_help();
    return t;
}

// Reads and writes CVs through one context, each task tried up to cv_tries times.
class programmer {
public:
    programmer(port_session& s, const cv_options& o)
        : session_(s), mode_(o.mode), ops_loco_(o.ops_loco) {
        session_.hub().attach(ctx_);
    }
    ~programmer() { session_.hub().detach(ctx_); }
    programmer(const programmer&) = delete;
    programmer& operator=(const programmer&) = delete;

    using result = cv_result;

    // A read; `guess` is where the station's verify starts, so the right one is quick.
    result read(int cv, int guess = 0) { return task(con::command::cv_read, cv, guess); }
    result write(int cv, int value) { return task(con::command::cv_write, cv, value); }

    // True once the run cannot go on: the port failed or a stop was asked for.
    bool ended() {
        if (!ended_ && (session_.driver().io_failure() || session_.stop_requested())) ended_ = true;
        return ended_;
    }

private:
    result task(con::command c, int cv, int value) {
        con::values v;
        v.cv = cv;
        v.cv_value = value;
        v.mode = mode_;
        v.ops_loco = ops_loco_;
        return run_cv_task(ctx_, c, v, [this] { return ended(); });
    }

    port_session& session_;
    con::prog_mode mode_;
    int ops_loco_;
    vrk_loconet_ctx ctx_{false};
    bool ended_ = false;
};

// "CV 17 (17 of 256)" on a terminal's standard error, overwritten as the run goes on.
class progress {
public:
    explicit progress(std::size_t total) : total_(total), shown_(::isatty(2) == 1) {}
    ~progress() {
        if (shown_ && done_ > 0) std::cerr << "\r\033[K" << std::flush;
    }
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    void at(int cv) {
        ++done_;
        if (shown_)
            std::cerr << "\r\033[KCV " << cv << " (" << done_ << " of " << total_ << ")"
                      << std::flush;
    }
    // A line of its own, the progress then shown again below it.
    void say(const port_session& s, const std::string& what) {
        if (shown_) std::cerr << "\r\033[K";
        s.tell(what);
    }

private:
    std::size_t total_, done_ = 0;
    bool shown_;
};

int end_of_run(port_session& s, programmer& p) {
    if (s.driver().io_failure()) return 1;
    if (p.ended()) s.tell("interrupted");
    return 1;
}

int cv_dump(mon_args args) {
    cv_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        if (opts.second) return "more than one RANGE given";
        opts.second = std::string(a);
        return cli::ok();
    };
    const std::string_view head =
        "Usage: ferrovane-mon cv-dump PORT RANGE [--mode MODE [--loco ADDRESS]] [-o FILE.csv]\n"
        "Reads the CVs of RANGE (1-256, 1,7,29 or 1-8,29) of the decoder on the programming\n"
        "track, one by one as cv-read does, and writes the sheet: a header line\n"
        "'cv,value,status', then a row a CV, status ok or failed (a CV that fails is tried\n"
        "three times; its value is left empty). A terminal shows a progress line. On the main\n"
        "(--mode ops, with --loco) only a station that reports the decoder's answers can\n"
        "read; one that cannot ends the run at the first CV, and nothing is written.\n";
    const std::string_view tail =
        "\nExit status: 0 when every CV was read, 1 when one failed (the sheet is written all\n"
        "the same), the port cannot be opened or fails, or the run was interrupted (the sheet\n"
        "is not written), 2 on a bad argument or an output file that cannot be written.\n";
    if (auto status = parse_args("cv-dump", dump_table(), args, opts, operand, {head, tail}))
        return *status;
    if (!opts.port) return usage_error("cv-dump", "no PORT given");
    if (!opts.second) return usage_error("cv-dump", "no RANGE given");
    if (auto bad = check_prog_mode(opts)) return usage_error("cv-dump", *bad);
    std::vector<int> cvs;
    if (auto bad = parse_cv_range(*opts.second, cvs)) return usage_error("cv-dump", *bad);
    std::optional<whole_file> file;
    if (!opts.output.empty()) {
        file.emplace(opts.output);
        if (!file->is_open())
            return usage_error("cv-dump", "cannot write " + printable(opts.output));
    }

    std::vector<sheet_row> sheet;
    bool all_read = true;
    {
        port_session session({"ferrovane-mon cv-dump", opts.link, {}});
        if (!session.ready() || !session.connect(*opts.port)) return 1;
        programmer prog(session, opts);
        progress shown(cvs.size());
        for (const int cv : cvs) {
            shown.at(cv);
            const auto r = prog.read(cv);
            if (prog.ended()) return end_of_run(session, prog);
            // On the main most stations cannot read at all: say so once, not a row a CV.
            if (r.unanswerable && con::info(opts.mode).on_main) {
                shown.say(session, "the command station does not read CVs on the main (" +
                                       r.failure + "); nothing was dumped");
                return 1;
            }
            if (!r.value) {
                all_read = false;
                shown.say(session, "CV " + std::to_string(cv) + ": " + r.failure);
            }
            sheet.push_back({cv, r.value});
        }
    }
    std::ostream& out = file ? file->stream() : std::cout;
    out << sheet_text(sheet);
    if (!out.flush() || (file && !file->commit())) {
        std::cerr << "ferrovane-mon cv-dump: cannot write "
                  << (file ? printable(opts.output) : std::string("the output")) << '\n';
        return 1;
    }
    return all_read ? 0 : 1;
}

int cv_load(mon_args args) {
    cv_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        if (opts.second) return "more than one FILE given";
        opts.second = std::string(a);
        return cli::ok();
    };
    const std::string_view head =
        "Usage: ferrovane-mon cv-load PORT FILE.csv [--verify] [--write-identity]\n"
        "                             [--mode MODE [--loco ADDRESS]]\n"
        "Writes the CVs of a sheet (as cv-dump writes it: 'cv,value,status', a row a CV; rows\n"
        "marked failed are passed over; a sheet written by hand may be headed 'cv,value'\n"
        "without the status column) to the decoder on the programming track, one by one as\n"
        "cv-write does, and prints a row a CV: 'cv,value,written', 'verified' or 'failed', or\n"
        "'sent' for a write on the main the station sends blind (--mode ops).\n"
        "CV7 and CV8 (the decoder's version and manufacturer ID, read-only; a write to CV8\n"
        "resets many decoders) are passed over, 'skipped (why)', unless --write-identity.\n"
        "The whole sheet is checked before anything is sent.\n";
    const std::string_view tail =
        "\nExit status: 0 when every CV was written (and read back the same, --verify), 1 when\n"
        "one failed, the port cannot be opened or fails, or the run was interrupted, 2 on a\n"
        "bad argument or a sheet that cannot be read or has a bad row.\n";
    if (auto status = parse_args("cv-load", load_table(), args, opts, operand, {head, tail}))
        return *status;
    if (!opts.port) return usage_error("cv-load", "no PORT given");
    if (!opts.second) return usage_error("cv-load", "no FILE given");
    if (auto bad = check_prog_mode(opts)) return usage_error("cv-load", *bad);
    std::vector<sheet_row> rows;
    if (auto bad = read_sheet(*opts.second, rows)) return usage_error("cv-load", *bad);

    port_session session({"ferrovane-mon cv-load", opts.link, {}});
    if (!session.ready() || !session.connect(*opts.port)) return 1;
    programmer prog(session, opts);
    // Rows marked failed carry no value to write.
    std::erase_if(rows, [](const sheet_row& r) { return !r.value; });
    progress shown(rows.size());
    bool all_written = true;
    std::cout << "cv,value,status\n";
    for (const sheet_row& row : rows) {
        shown.at(row.cv);
        const int value = *row.value;
        if (const auto why = identity_cv_reason(row.cv); why && !opts.write_identity) {
            std::cout << row.cv << ',' << value << ",skipped (" << *why << ")\n";
            continue;
        }
        auto r = prog.write(row.cv, value);
        std::string status = !r.value ? "failed" : r.blind ? "sent" : "written";
        if (r.value && opts.verify) {
            const auto back = prog.read(row.cv, value);
            if (!back.value) {
                r.failure = "read back: " + back.failure;
                status = "failed";
            } else if (*back.value != value) {
                r.failure = "read back " + std::to_string(*back.value);
                status = "failed";
            } else {
                status = "verified";
            }
        }
        if (prog.ended()) return end_of_run(session, prog);
        if (status == "failed") {
            all_written = false;
            shown.say(session, "CV " + std::to_string(row.cv) + ": " + r.failure);
        }
        std::cout << row.cv << ',' << value << ',' << status << '\n';
        if (!std::cout.flush()) {
            session.tell("cannot write the output");
            return 1;
        }
    }
    return all_written ? 0 : 1;
}

// One bit of a CV: LocoNet's programmer tasks carry whole bytes (its bit mode too), so a bit
// is read with its CV, and set by writing the CV with that bit changed, then reading it back.
int cv_bit(mon_args args) {
    cv_options opts;
    const auto operand = [&](std::string_view a) -> cli::outcome {
        if (!opts.port) return take_port(a, opts.port);
        if (!opts.second) {
            opts.second = std::string(a);
        } else {
            if (opts.rest.size() == 2) return std::string("more than CV, BIT and VALUE given");
            opts.rest.emplace_back(a);
        }
        return cli::ok();
    };
    const std::string_view head =
        "Usage: ferrovane-mon cv-bit PORT CV BIT [VALUE] [--mode MODE [--loco ADDRESS]]\n"
        "Prints bit BIT (0..7) of CV (1..1024) as 0 or 1; with VALUE (0 or 1), sets it: the CV\n"
        "is read, written with that bit changed (nothing is written when it already holds\n"
        "VALUE) and read back. LocoNet's programmer carries whole bytes, its bit mode\n"
        "(--mode direct-bit) too, so the CV must be readable in the mode given: on the main\n"
        "only with a station that reports the decoder's answers.\n";
    const std::string_view tail =
        "\nExit status: 0 when the bit was read (set and read back, VALUE), 1 when a read or\n"
        "the write failed or the port cannot be opened, 2 on a bad argument.\n";
    if (auto status = parse_args("cv-bit", bit_table(), args, opts, operand, {head, tail}))
        return *status;
    if (!opts.port) return usage_error("cv-bit", "no PORT given");
    if (!opts.second || opts.rest.empty()) return usage_error("cv-bit", "no CV and BIT given");
    if (auto bad = check_prog_mode(opts)) return usage_error("cv-bit", *bad);
    const con::field_info& cv_f = con::info(con::field::cv);
    const auto cv = con::parse_int(*opts.second);
    if (!cv || *cv < cv_f.min || *cv > cv_f.max)
        return usage_error("cv-bit", "CV '" + printable(*opts.second) + "' is not an integer " +
                                         std::to_string(cv_f.min) + ".." +
                                         std::to_string(cv_f.max));
    const auto bit = con::parse_int(opts.rest[0]);
    if (!bit || *bit < 0 || *bit > 7)
        return usage_error("cv-bit", "BIT '" + printable(opts.rest[0]) + "' is not 0..7");
    std::optional<int> value;
    if (opts.rest.size() == 2) {
        value = con::parse_int(opts.rest[1]);
        if (!value || (*value != 0 && *value != 1))
            return usage_error("cv-bit", "VALUE '" + printable(opts.rest[1]) + "' is not 0 or 1");
    }

    port_session session({"ferrovane-mon cv-bit", opts.link, {}});
    if (!session.ready() || !session.connect(*opts.port)) return 1;
    programmer prog(session, opts);
    const std::string name = "CV " + std::to_string(*cv);
    const auto failed = [&](const std::string& what) {
        if (prog.ended()) return end_of_run(session, prog);
        session.tell(what);
        return 1;
    };
    const auto before = prog.read(*cv);
    if (!before.value) {
        if (before.unanswerable && con::info(opts.mode).on_main)
            return failed("the command station does not read CVs on the main (" + before.failure +
                          "), and a bit is set through its CV's value");
        return failed(name + ": " + before.failure);
    }
    const int mask = 1 << *bit;
    const int held = (*before.value & mask) ? 1 : 0;
    if (!value || *value == held) {
        std::cout << held << '\n';
        return std::cout.flush() ? 0 : 1;
    }
    const int byte = *value ? (*before.value | mask) : (*before.value & ~mask);
    const auto written = prog.write(*cv, byte);
    if (!written.value) return failed(name + " = " + std::to_string(byte) + ": " + written.failure);
    const auto back = prog.read(*cv, byte);
    if (!back.value)
        return failed(name + " = " + std::to_string(byte) + ": read back: " + back.failure);
    if (*back.value != byte)
        return failed(name + " = " + std::to_string(byte) + ": read back " +
                      std::to_string(*back.value));
    std::cout << *value << '\n';
    return std::cout.flush() ? 0 : 1;
}

} // namespace

const subcommand cv_bit_command{"cv-bit",
                                "PORT CV BIT [VALUE]",
                                "read or set one bit of a decoder's CV",
                                operands::port,
                                cv_bit,
                                [] { return bit_table().list(); }};

const subcommand cv_dump_command{"cv-dump",
                                 "PORT RANGE [-o FILE]",
                                 "read a decoder's CVs into a CSV sheet",
                                 operands::port,
                                 cv_dump,
                                 [] { return dump_table().list(); }};

const subcommand cv_load_command{"cv-load",
                                 "PORT FILE [--verify]",
                                 "write a CSV sheet's CVs to a decoder",
                                 operands::port,
                                 cv_load,
                                 [] { return load_table().list(); }};

} // namespace ferrovane::tools
