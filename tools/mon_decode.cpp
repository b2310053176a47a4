// ferrovane-mon decode: prints the monitor text of a capture file or of standard input.
#include "tools/capture_decoder.hpp"
#include "tools/hex_capture.hpp"
#include "tools/mon_subcommands.hpp"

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

constexpr std::string_view help_text =
    R"(Usage: ferrovane-mon decode [--hex] [--dropped] [FILE]
Prints the monitor text of every LocoNet message in a capture, framed and decoded as the
live monitor does; a text of several lines prints as several lines. Without FILE, or with
FILE "-", the capture is read from standard input.

  --hex      the capture is text: hex byte values of one or two digits, each with an
             optional 0x prefix, separated by white space; '#' starts a comment that
             runs to the end of the line. Without --hex the capture is raw bytes.
  --dropped  also report, with their bytes, on lines that begin with '#': each stray
             byte, the opcode of a message too long to hold (count byte above 128),
             each refused message (bad checksum, unknown opcode) and a message cut
             off by the end of the input.
  --help     show this text.

A token that is not a hex byte value stops the decoder: the capture before the token is
decoded and printed, then the error names the line and the token, and nothing after it
is decoded.

Exit status: 0 on success, 1 when the input cannot be read or the output cannot be
written, 2 on a bad option or a bad hex token.
)";

constexpr std::size_t chunk_size = 64 * 1024;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct options {
    bool hex = false;
    decode_options decode;
    std::string_view file = "-";
};

int usage_error(std::string_view what) {
    std::cerr << "ferrovane-mon decode: " << what
              << "; 'ferrovane-mon decode --help' shows the usage\n";
    return 2;
}

// The token as it can safely appear in a message: control and non-ASCII bytes escaped,
// and a runaway token (a binary file read as hex, say) cut short.
std::string printable(std::string_view token) {
    constexpr std::size_t limit = 40;
    std::string s;
    for (std::size_t i = 0; i < token.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            s += esc;
        }
    }
    if (token.size() > limit) s += "...";
    return s;
}

class decode_run {
public:
    explicit decode_run(const options& opt) : opt_(opt), decoder_(std::cout, opt.decode) {}

    int run() {
        std::unique_ptr<std::FILE, file_closer> owned;
        std::FILE* in = stdin;
        if (opt_.file != "-") {
            owned.reset(std::fopen(std::string(opt_.file).c_str(), "rb"));
            if (!owned) return input_error("cannot open");
            in = owned.get();
        }
        std::vector<char> chunk(chunk_size);
        for (;;) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
            const bool end = n < chunk.size();
            if (end && std::ferror(in)) return input_error("cannot read");
            if (opt_.hex) {
                if (auto status = hex_text({chunk.data(), n}, end)) return *status;
            } else {
                decoder_.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), n});
            }
            if (!std::cout) return output_error();
            if (end) break;
        }
        decoder_.finish();
        if (!std::cout.flush()) return output_error();
        return 0;
    }

private:
    // Parses whole lines only, so that a token or a comment never straddles two reads and
    // a line number counts from the start of the input.
    std::optional<int> hex_text(std::string_view text, bool end) {
        const std::size_t old_size = pending_.size();
        pending_.append(text);
        std::size_t parse = pending_.size();
        if (!end) {
            const std::size_t nl = std::string_view(pending_).substr(old_size).rfind('\n');
            if (nl == std::string_view::npos) return std::nullopt;
            parse = old_size + nl + 1;
        }
        const std::string_view lines = std::string_view(pending_).substr(0, parse);
        bytes_.clear();
        const auto error = read_hex_capture(lines, bytes_);
        decoder_.feed(bytes_);
        if (error) {
            decoder_.finish();
            std::cout.flush();
            std::cerr << "ferrovane-mon decode: " << input_name() << ", line "
                      << lines_before_ + error->line << ": '" << printable(error->token)
                      << "' is not a hex byte value\n";
            return 2;
        }
        for (const char c : lines)
            lines_before_ += c == '\n';
        pending_.erase(0, parse);
        return std::nullopt;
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

    const options& opt_;
    capture_decoder decoder_;
    std::string pending_;             // hex text after the last whole line parsed
    std::vector<std::uint8_t> bytes_; // bytes of the lines parsed last
    std::size_t lines_before_ = 0;    // lines parsed before pending_
};

} // namespace

int mon_decode(mon_args args) {
    options opt;
    bool have_file = false;
    bool operands_only = false;
    for (const std::string_view arg : args) {
        if (!operands_only && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--hex") {
                opt.hex = true;
            } else if (arg == "--dropped") {
                opt.decode.dropped = true;
            } else if (arg == "--help" || arg == "-h") {
                std::cout << help_text;
                return 0;
            } else if (arg == "--") {
                operands_only = true;
            } else {
                return usage_error("unknown option '" + printable(arg) + "'");
            }
            continue;
        }
        if (have_file) return usage_error("only one FILE may be given");
        opt.file = arg;
        have_file = true;
    }
    return decode_run(opt).run();
}

} // namespace ferrovane::tools
