// ferrovane-sim's number options: every value out of its range (or not a number at all, or
// too big for any type) is refused with status 2 and the range said; the edges are taken.
#include "tests/tools/program_runner.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace {

const std::string program = FERROVANE_BINARY_DIR "/bin/ferrovane-sim";

struct refusal {
    const char* option;
    const char* value;
    const char* range; // as the message says it
};

TEST(sim_options, out_of_range_values_are_refused_with_their_range) {
    const refusal cases[] = {
        {"--delay", "99999999999999", "(0 to 60000 ms)"},
        {"--delay", "60001", "(0 to 60000 ms)"},
        {"--delay", "-1", "(0 to 60000 ms)"},
        {"--delay", "2.5", "(0 to 60000 ms)"},
        {"--seed", "18446744073709551616", "(0 to 18446744073709551615)"},
        {"--seed", "-3", "(0 to 18446744073709551615)"},
        {"--background", "1e300", "(0 to 10000 messages a second, or saturated)"},
        {"--background", "nan", "(0 to 10000 messages a second, or saturated)"},
        {"--background", "inf", "(0 to 10000 messages a second, or saturated)"},
        {"--background", "-1", "(0 to 10000 messages a second, or saturated)"},
        {"--loco-slots", "99999999999999999999", "(1 to 119)"},
        {"--loco-slots", "0", "(1 to 119)"},
        {"--speed", "1e9", "(0.01 to 1000)"},
        {"--speed", "nan", "(0.01 to 1000)"},
        {"--sv2-device", "65536", "(an address from 0 to 65535 first)"},
        {"--sv2-device", "5,svs=5",
         "(manufacturer and developer 0 to 255, product and serial 0 to 65535, svs 6 to 65535, "
         "four 0 or 1)"},
        {"--sv2-device", "5,manufacturer=256",
         "(manufacturer and developer 0 to 255, product and serial 0 to 65535, svs 6 to 65535, "
         "four 0 or 1)"},
        {"--sv2-device", "5,colour=red",
         "(manufacturer=, developer=, product=, serial=, svs= or four= after the address)"},
        {"--sv2-device", "5,four=2",
         "(manufacturer and developer 0 to 255, product and serial 0 to 65535, svs 6 to 65535, "
         "four 0 or 1)"},
    };
    for (const refusal& c : cases) {
        const std::string arg = std::string(c.option) + "=" + c.value;
        const auto r = ferrovane::test::run_program(program, {arg});
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_EQ(r.err, "ferrovane-sim: bad " + std::string(c.option) + " '" + c.value + "' " +
                             c.range + "\nTry 'ferrovane-sim --help'.\n")
            << arg;
    }
}

// Every usage error in the program's own words, with the pointer to --help.
TEST(sim_options, usage_errors_say_what_is_wrong) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--delay"}, "--delay needs MS"},
        {{"--fault"}, "--fault needs a RULE"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-vx"}, "unknown option '-vx'"},
        {{"--unpaced=yes"}, "'--unpaced' takes no value"},
        {{"-v", "extra"}, "unexpected argument 'extra'"},
        {{"--programmer=quick"}, "bad --programmer 'quick'"},
    };
    for (const auto& [args, error] : cases) {
        const auto r = ferrovane::test::run_program(program, args);
        EXPECT_EQ(r.status, 2) << error;
        EXPECT_EQ(r.out, "") << error;
        EXPECT_EQ(r.err, "ferrovane-sim: " + error + "\nTry 'ferrovane-sim --help'.\n");
    }
}

TEST(sim_options, the_edges_of_each_range_are_taken) {
    const std::vector<std::vector<std::string>> cases = {
        {"--delay", "60000", "--seed", "18446744073709551615"},
        {"--delay", "0", "--background", "10000", "--loco-slots", "1"},
        {"-vv", "--delay=5", "--seed", "7"},
        {"--background", "saturated", "--loco-slots", "119"},
    };
    for (const auto& args : cases) {
        ferrovane::test::running_program sim(program, args);
        ASSERT_TRUE(sim.wait_lines(1)) << args[0] << " " << args[1];
        EXPECT_EQ(sim.lines()[0].rfind("/dev/pts/", 0), 0u) << sim.lines()[0];
        EXPECT_EQ(sim.stop(SIGTERM), 0);
    }
}

} // namespace
