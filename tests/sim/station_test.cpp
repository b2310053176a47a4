// The command station's answers, as bus scripts through the pseudo-terminal.
#include "pty_client.hpp"

#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

TEST(station, power_commands_follow_trk_and_refuse_switches_while_off) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      {"82 7D", ""},                                                // power off
                      {"BB 00 00 44", "E7 0E 00 00 00 00 00 06 00 00 00 00 00 10"}, // TRK 06
                      {"B0 00 30 7F", "B4 30 00 7B"}, // refused while off
                      {"83 7C", ""},                  // power on
                      {"BB 00 00 44", "E7 0E 00 00 00 00 00 07 00 00 00 00 00 11"},
                  });
    EXPECT_EQ(b.turnout(1), turnout_state::unknown);
    run_script(c, {
                      {"85 7A", ""}, // idle: power on, emergency stop
                      {"BB 00 00 44", "E7 0E 00 00 00 00 00 05 00 00 00 00 00 13"},
                  });
    EXPECT_EQ(b.trk(), 0x05);
}

// A throttle's log-on and what follows: allocation, null move, driving, slot writes,
// consists, moves and the dispatch stack, with each refusal the station gives.
TEST(station, slot_table_answers_and_refusals) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(
        c, {
               {"BB 03 00 47", "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"}, // free slot 3
               {"BF 00 03 43", "E7 0E 01 03 03 00 00 07 00 00 00 00 00 10"}, // loco 3 gets slot 1
               {"BF 00 03 43", "E7 0E 01 03 03 00 00 07 00 00 00 00 00 10"}, // and finds it again
               {"BA 01 01 45", "E7 0E 01 33 03 00 00 07 00 00 00 00 00 20"}, // null move: IN_USE
               {"A0 01 20 7E", ""},                                          // speed 32
               {"A1 01 31 6E", ""},                                          // dir, light, f1
               {"A2 01 05 59", ""},                                          // f5, f7
               {"BB 01 00 45", "E7 0E 01 33 03 20 31 07 00 00 05 00 00 34"},
               {"BF 09 52 1B", "E7 0E 02 03 52 00 00 07 00 09 00 00 00 4B"}, // loco 1234 in slot 2
               {"EF 0E 05 33 05 00 00 07 00 00 00 00 00 2A", "B4 6F 7F 5B"}, // slot write
               {"B9 05 01 42", "E7 0E 05 73 05 01 00 07 00 00 00 00 00 63"}, // 5 linked under 1
               {"B9 05 01 42", "B4 39 00 72"},                               // already linked
               {"B8 05 01 43", "E7 0E 05 33 05 00 00 07 00 00 00 00 00 22"}, // unlinked again
               {"B8 05 01 43", "B4 38 00 73"},                               // not linked
               {"BA 02 06 41", "E7 0E 06 03 52 00 00 07 00 09 00 00 00 4F"}, // move 2 to 6
               {"BA 06 01 42", "B4 3A 00 71"},                               // into an IN_USE slot
               {"BA 78 78 45", "B4 3A 00 71"},                               // a system slot
               {"BA 06 00 43", "E7 0E 06 13 52 00 00 07 00 09 00 00 00 5F"}, // dispatch put: COMMON
               {"BA 00 00 45", "E7 0E 06 13 52 00 00 07 00 09 00 00 00 5F"}, // dispatch get
               {"BA 00 00 45", "B4 3A 00 71"},                               // nothing dispatched
               {"B5 01 13 58", ""},                                          // slot 1 released
               {"BB 00 00 44", "E7 0E 00 00 00 00 00 07 00 00 00 00 00 11"},
           });
    EXPECT_EQ(b.slot(1), (slot_image{0x13, 0x03, 0x20, 0x31, 0, 0, 0x05, 0, 0}));
    EXPECT_EQ(b.slot(2), slot_image{});
    EXPECT_EQ(b.slot(5), (slot_image{0x33, 0x05, 0, 0, 0, 0, 0, 0, 0}));
}

// An allocated slot stays FREE, and so free to give away, until its throttle takes it.
TEST(station, loco_request_with_no_free_slot_is_refused) {
    options o = unpaced();
    o.loco_slots = 1;
    bus b(o);
    pty_client c(b.slave_path());
    run_script(
        c, {
               {"BF 00 03 43", "E7 0E 01 03 03 00 00 07 00 00 00 00 00 10"},
               {"BF 00 04 44", "E7 0E 01 03 04 00 00 07 00 00 00 00 00 17"}, // still FREE: reused
               {"BA 01 01 45", "E7 0E 01 33 04 00 00 07 00 00 00 00 00 27"}, // taken
               {"BF 00 03 43", "B4 3F 00 74"},
           });
}

TEST(station, turnouts_move_on_the_on_pulse_and_report_their_state) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      {"BC 00 00 43", "B4 3C 50 27"}, // never commanded: thrown
                      {"BD 00 30 72", "B4 3D 7F 09"}, // closed, with acknowledge
                      {"BC 00 00 43", "B4 3C 30 47"},
                      {"B0 00 00 4F", ""}, // thrown, but the OFF pulse moves nothing
                      {"B0 7F 1F 2F", ""}, // turnout 2048 thrown
                      {"B0 7F 0F 3F", ""},
                      {"BC 00 00 43", "B4 3C 30 47"},
                      {"BC 7F 0F 33", "B4 3C 50 27"},
                  });
    EXPECT_EQ(b.turnout(1), turnout_state::closed);
    EXPECT_EQ(b.turnout(2048), turnout_state::thrown);
    EXPECT_EQ(b.turnout(2), turnout_state::unknown);
}

TEST(station, turnout_decoders_can_report_each_move) {
    options o = unpaced();
    o.switch_reports = true;
    bus b(o);
    pty_client c(b.slave_path());
    run_script(c, {{"B0 00 30 7F", "B1 00 20 6E"}, {"B0 00 10 5F", "B1 00 10 5E"}});
}

TEST(station, fast_clock_is_set_by_a_valid_write_and_read_back) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      // 14:35 on day 2, frozen, set by device 12/34
                      {"EF 0E 7B 00 00 00 66 07 76 02 40 12 34 16", "B4 6F 7F 5B"},
                      {"BB 7B 00 3F", "E7 0E 7B 00 6D 78 66 07 76 02 40 12 34 0B"},
                      // without the valid bit a write changes nothing
                      {"EF 0E 7B 05 00 00 43 07 68 00 00 00 00 4C", "B4 6F 7F 5B"},
                      {"BB 7B 00 3F", "E7 0E 7B 00 6D 78 66 07 76 02 40 12 34 0B"},
                  });
    const clock_state k = b.clock();
    EXPECT_EQ(k.rate, 0);
    EXPECT_EQ(k.days, 2);
    EXPECT_EQ(k.hours, 14);
    EXPECT_EQ(k.minutes, 35);
}

TEST(station, absent_station_leaves_the_echo_alone) {
    options o = unpaced();
    o.station = false;
    bus b(o);
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", ""}});
    b.set_station(true);
    run_script(c, {{"BB 00 00 44", "E7 0E 00 00 00 00 00 07 00 00 00 00 00 11"}});
}

TEST(station, injected_node_messages_reach_the_client_and_the_station) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    b.inject(hex("82 7D")); // another throttle's power key
    EXPECT_EQ(text(c.read(2)), "82 7D");
    run_script(c, {{"BB 00 00 44", "E7 0E 00 00 00 00 00 06 00 00 00 00 00 10"}});
}

TEST(station, log_tells_the_story_of_a_request) {
    bus b(unpaced());
    const std::size_t start = b.log_end();
    pty_client c(b.slave_path());
    run_script(c, {{"BB 03 00 47", "E7 0E 03 03 00 00 00 07 00 00 00 00 00 11"}});
    ASSERT_TRUE(b.wait_message(party::station, {0xE7, 0x0E, 0x03}, start));
    EXPECT_EQ(b.transcript(start), (std::vector<std::string>{
                                       "client wrote BB 03 00 47",
                                       "adapter echoed BB 03 00 47",
                                       "station answered E7 0E 03 03 00 00 00 07 00 00 00 00 00 11",
                                   }));
    std::string bytes_in;
    for (const log_entry& e : b.log(start))
        if (e.kind == log_kind::byte_in) bytes_in += to_text(e) + "; ";
    EXPECT_EQ(bytes_in, "client byte BB; client byte 03; client byte 00; client byte 47; ");
}

} // namespace
} // namespace ferrovane::sim::test
