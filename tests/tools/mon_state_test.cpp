// ferrovane-mon state and decode --state as a user runs them: a recorded session played as a
// bus script (a throttle takes a loco, runs it and releases it; a sensor toggles; another
// node throws a switch; the clock slot is set; the command station clears its slots), read
// at its end and at moments of it; and a slot scan of the simulated bus.
#include "program_runner.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using ferrovane::test::program_result;
using ferrovane::test::scratch_dir;
using json = nlohmann::json;

const std::string mon = FERROVANE_BINARY_DIR "/bin/ferrovane-mon";

program_result mon_run(const std::vector<std::string>& args, std::string_view input = {}) {
    return ferrovane::test::run_program(mon, args, input);
}

// One recording line: the time, then the bytes with the checksum added.
std::string at(const char* time, std::string_view hex) {
    std::istringstream in{std::string(hex)};
    std::string out = std::string("2024-05-01T12:") + time + "Z";
    unsigned x = 0xFF, v = 0;
    char buf[4];
    while (in >> std::hex >> v) {
        x ^= v;
        std::snprintf(buf, sizeof buf, " %02X", v);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, " %02X", x & 0xFF);
    return out + buf + "\n";
}

// "2024-05-01T12:00:03.700Z" -> milliseconds since midnight.
long ms_of_day(const json& stamp) {
    const std::string t = stamp.get<std::string>();
    return ((std::stol(t.substr(11, 2)) * 60 + std::stol(t.substr(14, 2))) * 60 +
            std::stol(t.substr(17, 2))) *
               1000 +
           std::stol(t.substr(20, 3));
}

std::string session() {
    return std::string("# ferrovane capture 1\n") + at("00:00.000", "83") +
           // A throttle takes loco 3 into slot 4, runs it, then releases it.
           at("00:01.000", "BF 00 03") + at("00:01.010", "E7 0E 04 03 03 00 00 07 00 00 00 00 00") +
           at("00:01.100", "EF 0E 04 03 03 00 00 07 00 00 00 71 02") + at("00:01.110", "B4 6F 7F") +
           at("00:01.200", "BA 04 04") + at("00:01.210", "E7 0E 04 33 03 00 00 07 00 00 00 71 02") +
           at("00:02.000", "A0 04 40") + at("00:02.500", "A1 04 30") +
           // Sensor 1 toggles; another node throws switch 12.
           at("00:03.000", "B2 00 50") + at("00:03.500", "B2 00 40") + at("00:04.000", "B2 00 50") +
           at("00:05.000", "B0 0B 10") + at("00:05.100", "B0 0B 00") +
           // The clock is set to 14:35, 4:1, day 2.
           at("00:06.000", "EF 0E 7B 04 6D 78 66 07 76 02 40 00 00") + at("00:07.000", "A0 04 00") +
           at("00:07.100", "B5 04 13") +
           // The command station clears its slots; a new throttle takes slot 7.
           at("00:08.000", "8A") + at("00:09.000", "A0 07 10");
}

TEST(mon_state, decode_state_at_the_end_and_at_moments) {
    const scratch_dir dir;
    const auto file = dir.write("session.rec", session()).string();

    struct moment {
        std::vector<std::string> args;
        int slot4_speed; // -1: slot 4 not listed
        bool slot4_forward;
        const char* sensor1; // state
        int sensor1_changes;
        bool clock;
    };
    const moment moments[] = {
        {{"--at", "+2.2"}, 64, true, nullptr, 0, false},
        {{"--at", "2024-05-01T12:00:03.700Z"}, 64, false, "lo", 1, false},
        {{"--at=+6.5"}, 64, false, "hi", 2, true},
        {{"--at", "+7.2"}, 0, false, "hi", 2, true},
        {{}, -1, false, "hi", 2, true},
    };
    for (const auto& m : moments) {
        std::vector<std::string> args = {"decode", "--state", "--json"};
        args.insert(args.end(), m.args.begin(), m.args.end());
        args.push_back(file);
        const auto r = mon_run(args);
        const std::string what = m.args.empty() ? "end" : m.args.back();
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const json j = json::parse(r.out);
        const json* slot4 = nullptr;
        for (const auto& s : j["slots"])
            if (s["slot"] == 4) slot4 = &s;
        if (m.slot4_speed < 0) {
            EXPECT_EQ(slot4, nullptr) << what << ": the reset forgot it";
            EXPECT_EQ(j["resets"], 1) << what;
            ASSERT_EQ(j["slots"].size(), 1u) << what;
            EXPECT_EQ(j["slots"][0]["slot"], 7) << what;
            EXPECT_EQ(j["slots"][0]["address"], nullptr) << what << ": never read";
        } else {
            ASSERT_NE(slot4, nullptr) << what;
            EXPECT_EQ((*slot4)["address"], 3) << what;
            EXPECT_EQ((*slot4)["speed"], m.slot4_speed) << what;
            EXPECT_EQ((*slot4)["direction"], m.slot4_forward ? "forward" : "reverse") << what;
            EXPECT_EQ((*slot4)["throttle"], 0x71 | (2 << 7)) << what;
            EXPECT_EQ((*slot4)["status"], what == "+7.2" ? "common" : "in_use") << what;
        }
        if (m.sensor1) {
            ASSERT_EQ(j["sensors"].size(), 1u) << what;
            EXPECT_EQ(j["sensors"][0]["sensor"], 1) << what;
            EXPECT_EQ(j["sensors"][0]["state"], m.sensor1) << what;
            EXPECT_EQ(j["sensors"][0]["changes"], m.sensor1_changes) << what;
        } else {
            EXPECT_TRUE(j["sensors"].empty()) << what;
        }
        EXPECT_EQ(j["clock"].is_null(), !m.clock) << what;
        EXPECT_EQ(j["power"]["state"], "on") << what;
    }

    // At the end: the switch another node threw, and the clock run on by its rate: 4:1 for
    // the three seconds from its setting to the last message is 12 fast seconds, no minute.
    const auto r = mon_run({"decode", "--state", "--json", file});
    const json j = json::parse(r.out);
    ASSERT_EQ(j["switches"].size(), 1u);
    EXPECT_EQ(j["switches"][0]["switch"], 12);
    EXPECT_EQ(j["switches"][0]["direction"], "thrown");
    EXPECT_EQ(j["switches"][0]["output"], "off");
    EXPECT_EQ(j["switches"][0]["own"], false);
    EXPECT_EQ(j["clock"]["hours"], 14);
    EXPECT_EQ(j["clock"]["minutes"], 35);
    EXPECT_EQ(j["clock"]["rate"], 4);
    EXPECT_EQ(j["clock"]["days"], 2);
}

TEST(mon_state, decode_state_text_tables) {
    const scratch_dir dir;
    const auto file = dir.write("session.rec", session()).string();
    const auto r = mon_run({"decode", "--state", "--at", "+2.6", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("Track power: on (track byte 07) since 2024-05-01T12:00:00.000Z, by OPC_GPON\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Slots in use: 1 of 119\n"), std::string::npos) << r.out;
    // The slot's row: number, loco, status, speed, steps, direction, functions, throttle.
    std::istringstream rows(r.out.substr(r.out.find("Slots in use")));
    std::string line;
    std::getline(rows, line); // the count
    std::getline(rows, line); // the heading
    std::getline(rows, line);
    std::istringstream cells(line);
    std::vector<std::string> c;
    for (std::string cell; cells >> cell;)
        c.push_back(cell);
    const std::vector<std::string> expected = {"4",
                                               "3",
                                               "in_use",
                                               "64",
                                               "128",
                                               "reverse",
                                               "F0",
                                               "369",
                                               "-",
                                               "2024-05-01T12:00:02.500Z",
                                               "OPC_LOCO_DIRF"};
    EXPECT_EQ(c, expected) << line;
}

TEST(mon_state, a_slot_never_read_shows_only_what_was_heard) {
    // After the reset slot 7 is only driven (A0 07 10): its speed is known, its steps and
    // direction are not, whatever defaults the model starts from.
    const scratch_dir dir;
    const auto file = dir.write("session.rec", session()).string();
    const auto r = mon_run({"decode", "--state", "--json", file});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_EQ(j["slots"].size(), 1u) << r.out;
    const json& sl = j["slots"][0];
    EXPECT_EQ(sl["slot"], 7);
    EXPECT_EQ(sl["speed"], 16);
    EXPECT_TRUE(sl["steps"].is_null()) << sl;
    EXPECT_TRUE(sl["direction"].is_null()) << sl;

    const auto text = mon_run({"decode", "--state", file});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream rows(text.out.substr(text.out.find("Slots in use")));
    std::string line;
    std::getline(rows, line);
    std::getline(rows, line);
    std::getline(rows, line);
    std::istringstream cells(line);
    std::vector<std::string> c;
    for (std::string cell; cells >> cell;)
        c.push_back(cell);
    ASSERT_GE(c.size(), 6u) << line;
    EXPECT_EQ((std::vector<std::string>(c.begin(), c.begin() + 6)),
              (std::vector<std::string>{"7", "?", "?", "16", "?", "?"}))
        << line;
}

TEST(mon_state, decode_state_refuses_what_it_cannot_do) {
    const scratch_dir dir;
    const auto hex = dir.write("c.hex", "83 7C\n").string();
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const row rows[] = {
        {{"decode", "--state", "--at", "noon", hex}, 2, "--at takes a time"},
        {{"decode", "--state", "--at"}, 2, "--at needs a TIME"},
        {{"decode", "--at", "+1", hex}, 2, "go with --state"},
        {{"decode", "--state", "--hex", "--at", "+1", hex}, 2, "--at needs a recording"},
        {{"state"}, 2, "no PORT given"},
        {{"state", "SIM", "--for", "soon"}, 2, "--for takes a number of seconds"},
    };
    for (const auto& r : rows) {
        const auto result = mon_run(r.args);
        EXPECT_EQ(result.status, r.status) << testing::PrintToString(r.args);
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
    }
    // Without --at a hex capture has a state too, with no times.
    const auto plain = mon_run({"decode", "--state", "--hex", "--json", hex});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const json j = json::parse(plain.out);
    EXPECT_EQ(j["power"]["state"], "on");
    EXPECT_EQ(j["power"]["changed"], nullptr);
}

TEST(mon_state, scan_of_the_simulated_bus_keeps_to_its_share) {
    const auto r = mon_run({"state", "SIM", "--scan", "--json", "--all-slots"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    // The simulated station's other throttles hold the top ten slots.
    std::vector<int> slots;
    std::map<int, long> read_at; // free slots: when their reply came, in ms of the day
    for (const auto& s : j["slots"]) {
        if (s["status"] == "in_use" && s["throttle"] != 0) slots.push_back(s["slot"]);
        if (s["status"] == "free") read_at[s["slot"]] = ms_of_day(s["changed"]);
    }
    const std::vector<int> expected = {110, 111, 112, 113, 114, 115, 116, 117, 118, 119};
    EXPECT_EQ(slots, expected);
    EXPECT_EQ(j["slots"].back()["address"], 3);
    EXPECT_EQ(j["power"]["trk"], 7);
    EXPECT_FALSE(j["clock"].is_null());
    EXPECT_FALSE(j["option_switches"].is_null());

    // Slots are read in order, each read (4 + 14 bytes on the wire) at most a fifth of the
    // time between them: the replies of free slots 1 and 109, which change only when read,
    // are 108 reads apart.
    ASSERT_EQ(read_at.size(), 109u);
    const double read_ms = 18 * 10 * 1000.0 / 16457;
    const double share = 108 * read_ms / static_cast<double>(read_at[109] - read_at[1]);
    EXPECT_LE(share, 0.2);
    EXPECT_GT(share, 0.05) << "spaced far more than it needs";
}

} // namespace
