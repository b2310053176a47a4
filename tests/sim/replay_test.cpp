// ferrovane-sim --replay as a user runs it: a session recorded with ferrovane-mon live
// --record, played back and recorded again; a recording's refused input and own commands on
// the wire as they were; --loop; and bad recordings refused with their line.
#include "pty_client.hpp"
#include "tests/tools/program_runner.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace ferrovane::sim::test {
namespace {

using namespace std::chrono_literals;
using ferrovane::test::read_file;
using ferrovane::test::run_program;
using ferrovane::test::running_program;
using ferrovane::test::scratch_dir;

const std::string sim_program = FERROVANE_BINARY_DIR "/bin/ferrovane-sim";
const std::string mon_program = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

struct recorded {
    std::vector<std::string> messages; // each line's mark and bytes
    std::chrono::milliseconds span{0}; // from the first line's time to the last's
};

recorded read_recording(const std::string& path) {
    recorded r;
    std::istringstream in(read_file(path));
    std::string line;
    std::optional<long> first, last;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        r.messages.push_back(line.substr(25));
        // hh:mm:ss.mmm of "2024-05-01T12:02:07.315Z"; a test does not span midnight.
        const long ms = std::stol(line.substr(11, 2)) * 3'600'000 +
                        std::stol(line.substr(14, 2)) * 60'000 +
                        std::stol(line.substr(17, 2)) * 1'000 + std::stol(line.substr(20, 3));
        if (!first) first = ms;
        last = ms;
    }
    if (first) r.span = std::chrono::milliseconds(*last - *first);
    return r;
}

// Records a bus with live until `count` messages are in the file.
bool record_until(running_program& live, const std::string& file, std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(file) && read_recording(file).messages.size() >= count)
            return true;
        live.wait_lines(1000000, 10ms);
    }
    return false;
}

TEST(replay, a_recorded_session_plays_back_as_it_was_recorded) {
    const scratch_dir dir;
    const std::string first = (dir.path() / "first.cap").string();
    const std::string second = (dir.path() / "second.cap").string();
    const std::vector<std::string> sent = {"83 7C",       "B2 05 50 18", "A0 03 40 1C",
                                           "B0 04 30 7B", "BC 04 00 47", "82 7D",
                                           "B1 04 30 7A", "A1 03 20 7D"};
    {
        options o;
        o.station = false;
        bus b(o);
        running_program live(mon_program, {"live", b.slave_path(), "--record", first});
        ASSERT_TRUE(b.wait_for([](const log_entry& e) { return e.kind == log_kind::event; }))
            << "live never opened the port";
        std::this_thread::sleep_for(200ms); // past the driver's purge of its input
        for (std::size_t i = 0; i < sent.size(); ++i)
            b.inject(hex(sent[i]), 40ms * static_cast<long>(i));
        ASSERT_TRUE(record_until(live, first, sent.size())) << live.err();
        EXPECT_EQ(live.stop(SIGTERM), 0);
    }
    const recorded before = read_recording(first);
    ASSERT_EQ(before.messages, sent);

    running_program sim(sim_program, {"--replay", first, "--no-station", "--speed", "2"});
    ASSERT_TRUE(sim.wait_lines(1)) << sim.err();
    running_program live(mon_program, {"live", sim.lines()[0], "--record", second});
    ASSERT_TRUE(record_until(live, second, sent.size())) << live.err();
    EXPECT_EQ(live.stop(SIGTERM), 0);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    const recorded after = read_recording(second);
    EXPECT_EQ(after.messages, before.messages);
    // Never faster than the speed asks; how much slower depends on the machine.
    EXPECT_GE(after.span, before.span / 2 - 20ms);
}

// ferrovane-sim -v with a recording, its log read after a pty client opened the port.
struct verbose_replay {
    running_program sim;
    std::optional<pty_client> client;

    explicit verbose_replay(const std::vector<std::string>& args) : sim(sim_program, args) {
        if (sim.wait_lines(1)) client.emplace(sim.lines()[0]);
    }
    std::size_t count(const std::string& text) const {
        const auto lines = sim.lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.size() > 13 && l.substr(13) == text; }));
    }
};

const std::string odd_session = "# ferrovane capture 1\n"
                                "# recorded from /dev/ttyUSB0\n"
                                "2024-05-01T12:02:07.315Z 83 7C\n"
                                "2024-05-01T12:02:07.402Z own BB 03 00 47\n"
                                "2024-05-01T12:02:07.419Z bad 83 7D\n"
                                "2024-05-01T12:02:07.420Z stray 7F\n"
                                "2024-05-01T12:02:07.500Z cut E7 0E 03\n"
                                "2024-05-01T12:02:07.600Z B2 05 50 18\n";

TEST(replay, refused_input_goes_on_the_wire_as_it_was_and_the_station_answers) {
    const scratch_dir dir;
    const auto file = dir.write("odd.cap", odd_session);
    verbose_replay r({"--replay", file.string(), "-v", "--unpaced"});
    ASSERT_TRUE(r.client) << r.sim.err();
    ASSERT_TRUE(r.sim.wait_line_ending("ended after 6 messages")) << r.sim.err();
    EXPECT_EQ(r.sim.stop(SIGTERM), 0);
    for (const char* sent : {"node sent 83 7C", "node sent BB 03 00 47", "node sent 83 7D",
                             "node sent 7F", "node sent E7 0E 03", "node sent B2 05 50 18"})
        EXPECT_EQ(r.count(sent), 1u) << sent;
    // The recording's own request, answered by the station as another node's would be.
    EXPECT_EQ(r.count("station answered E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"), 1u);
}

TEST(replay, loop_plays_the_recording_again) {
    const scratch_dir dir;
    const auto file = dir.write("odd.cap", odd_session);
    verbose_replay r({"--replay", file.string(), "-v", "--unpaced", "--no-station", "--loop",
                      "--speed", "1000"});
    ASSERT_TRUE(r.client) << r.sim.err();
    ASSERT_TRUE(r.sim.wait_lines(40)) << r.sim.err();
    EXPECT_EQ(r.sim.stop(SIGTERM), 0);
    EXPECT_GE(r.count("node sent B2 05 50 18"), 3u);
    EXPECT_EQ(r.count("station answered E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"), 0u);
}

TEST(replay, bad_recordings_are_refused_with_their_line) {
    const scratch_dir dir;
    const std::string head = "# ferrovane capture 1\n2024-05-01T12:02:07.315Z 83 7C\n";
    const struct {
        const char* name;
        std::string text;
        std::string error; // after the file's name
    } cases[] = {
        {"truncated", head + "2024-05-01T12:02:07.4", ", line 3: cut off: the line has no end"},
        {"garbage", head + "2024-05-01T12:02:07.402Z B2 gg 50 18\n",
         ", line 3: 'gg' is neither a mark nor a hex byte"},
        {"version", "# ferrovane capture 7\n",
         ", line 1: version '7' is not one this program reads (1)"},
        {"hex_capture", "83 7C\n",
         ", line 1: not a recording: the first line is not \"# ferrovane capture 1\""},
        {"endless", head + std::string(8 << 20, '7'),
         ", line 3: longer than any line of a recording"},
    };
    for (const auto& c : cases) {
        const auto file = dir.write(c.name, c.text);
        const auto r = run_program(sim_program, {"--replay", file.string()});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name << ": no port offered";
        EXPECT_EQ(r.err, "ferrovane-sim: '" + file.string() + "'" + c.error + "\n") << c.name;
    }
    const auto missing = run_program(sim_program, {"--replay", (dir.path() / "none").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--speed", "2"},
                                               {"--loop"},
                                               {"--replay", "x", "--speed", "0"},
                                               {"--replay", "x", "--speed", "1e9"},
                                               {"--replay", "x", "--speed", "fast"}}) {
        const auto r = run_program(sim_program, bad);
        EXPECT_EQ(r.status, 2) << bad.back() << ": " << r.err;
    }
}

} // namespace
} // namespace ferrovane::sim::test
