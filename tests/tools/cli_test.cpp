// The option tables' parse loop and --help layout, on a table of this test's own.
#include "tools/cli.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace cli = ferrovane::tools::cli;

struct settings {
    int verbose = 0;
    bool t = false;
    std::optional<std::string> record;
    int level = 0;
    std::vector<std::string> operands;
};

constexpr cli::option<settings> options[] = {
    {{"--verbose", "-v", "", "say more"},
     [](settings& s, std::string_view) {
         ++s.verbose;
         return cli::ok();
     }},
    {{"-t", "", "", "times"}, cli::set_flag<settings, &settings::t>},
    {{"--record", "", "FILE", "record", "@file"},
     [](settings& s, std::string_view v) {
         s.record = std::string(v);
         return cli::ok();
     }},
    {{"--level", "", "N", "level", "", "a number"},
     [](settings& s, std::string_view v) -> cli::outcome {
         if (v != "1" && v != "2") return "bad level '" + std::string(v) + "'";
         s.level = v[0] - '0';
         return cli::ok();
     }},
};

struct parsed {
    settings s;
    cli::scan_end end;
};

parsed parse(const std::vector<std::string_view>& args) {
    static const auto table = cli::table<settings>().add({"test", options}).add_help();
    parsed p;
    p.end = table.parse(args, p.s, [&](std::string_view a) {
        p.s.operands.emplace_back(a);
        return cli::ok();
    });
    return p;
}

TEST(cli_scan, values_flags_and_operands) {
    using ops = std::vector<std::string>;
    struct row {
        std::vector<std::string_view> args;
        ops operands;
        std::optional<std::string> record;
        int verbose;
        bool t;
        int level;
    };
    const row rows[] = {
        {{"--record=x.rec", "PORT"}, {"PORT"}, "x.rec", 0, false, 0},
        {{"PORT", "--record", "x.rec", "more"}, {"PORT", "more"}, "x.rec", 0, false, 0},
        {{"--record="}, {}, "", 0, false, 0},
        // A value may begin with '-'.
        {{"--record", "--level"}, {}, "--level", 0, false, 0},
        {{"-vv", "--verbose", "-v"}, {}, std::nullopt, 4, false, 0},
        {{"-tv"}, {}, std::nullopt, 1, true, 0},
        {{"--level=2", "-t"}, {}, std::nullopt, 0, true, 2},
        // After "--" everything is an operand; "-" and negative numbers always are.
        {{"--", "--record", "-t"}, {"--record", "-t"}, std::nullopt, 0, false, 0},
        {{"-5", "-", "-0x3"}, {"-5", "-", "-0x3"}, std::nullopt, 0, false, 0},
    };
    for (const row& r : rows) {
        const auto what = testing::PrintToString(r.args);
        const parsed p = parse(r.args);
        EXPECT_FALSE(p.end.help) << what;
        EXPECT_EQ(p.end.error, std::nullopt) << what;
        EXPECT_EQ(p.s.operands, r.operands) << what;
        EXPECT_EQ(p.s.record, r.record) << what;
        EXPECT_EQ(p.s.verbose, r.verbose) << what;
        EXPECT_EQ(p.s.t, r.t) << what;
        EXPECT_EQ(p.s.level, r.level) << what;
    }
}

TEST(cli_scan, errors_and_help) {
    struct row {
        std::vector<std::string_view> args;
        std::optional<std::string> error;
        bool help;
    };
    const row rows[] = {
        {{"--record"}, "--record needs FILE", false},
        {{"--level"}, "--level needs a number", false},
        {{"--level=3"}, "bad level '3'", false},
        {{"--level", "3"}, "bad level '3'", false},
        {{"--verbose=2"}, "'--verbose' takes no value", false},
        {{"--rec", "x"}, "unknown option '--rec'", false},
        {{"-vq"}, "unknown option '-vq'", false},
        {{"-t=1"}, "unknown option '-t=1'", false},
        {{"-\x1b[2J"}, "unknown option '-\\x1B[2J'", false},
        // --help ends the scan where it stands: an error before it counts, none after.
        {{"--help", "--bogus"}, std::nullopt, true},
        {{"-h"}, std::nullopt, true},
        {{"--bogus", "--help"}, "unknown option '--bogus'", false},
        {{"-vh"}, "unknown option '-vh'", false},
    };
    for (const row& r : rows) {
        const auto what = testing::PrintToString(r.args);
        const parsed p = parse(r.args);
        EXPECT_EQ(p.end.error, r.error) << what;
        EXPECT_EQ(p.end.help, r.help) << what;
    }
}

TEST(cli_help, layout) {
    const cli::option_doc docs[] = {
        {"-t", "", "", "short"},
        {"--record", "", "FILE", "a label too long for the name column goes on a line of its own"},
        // Long enough to wrap, with option names where lines break.
        {"--only", "-o", "TERMS",
         "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
         "--full fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two "
         "--dropped --json twenty-three\nanother paragraph"},
    };
    std::vector<cli::listed> listed;
    for (const auto& d : docs)
        listed.push_back({&d, "test"});
    const std::string help = cli::format_help(listed);
    EXPECT_TRUE(help.starts_with("  -t         short\n"
                                 "  --record FILE\n"
                                 "             a label too long for the name column goes on a "
                                 "line of its own\n"
                                 "  -o, --only TERMS\n"))
        << help;
    std::istringstream lines(help);
    std::string words;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 90u) << line;
        if (line.starts_with("             ")) {
            EXPECT_NE(line[13], '-') << "a continued text begins with an option: " << line;
            words += line.substr(12);
        }
    }
    EXPECT_NE(words.find(" one two three"), std::string::npos) << help;
    EXPECT_NE(words.find(" twenty-three another paragraph"), std::string::npos) << help;
    EXPECT_NE(help.find("\n             another paragraph\n"), std::string::npos) << help;
}

} // namespace
