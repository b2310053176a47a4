// The programming track: paged and direct tasks on the virtual decoder, its failures, and
// the busy bit while a task runs. Expected replies are the byte strings of the bus notes.
#include "pty_client.hpp"

#include <gtest/gtest.h>

namespace ferrovane::sim::test {
namespace {

constexpr const char* accepted = "B4 6F 01 25";

struct task_case {
    const char* name;
    prog_track track;
    int absent_cv; // 0: every CV present
    const char* request;
    const char* final_reply;
};

// Paged read and write of CV1 in each state of the track; the request's trailing 7F 7F
// come back, as a real station echoes them.
TEST(programmer, task_outcomes_by_track_state) {
    const char* read_cv1 = "EF 0E 7C 23 00 00 00 00 00 00 00 7F 7F 41";
    const char* write_cv1 = "EF 0E 7C 63 00 00 00 00 00 00 05 7F 7F 04";
    const task_case cases[] = {
        {"read ok", prog_track::decoder, 0, read_cv1, "E7 0E 7C 23 00 00 00 07 00 00 03 7F 7F 4D"},
        {"read, no decoder", prog_track::empty, 0, read_cv1,
         "E7 0E 7C 23 01 00 00 07 00 00 00 7F 7F 4F"},
        {"read failed", prog_track::decoder, 1, read_cv1,
         "E7 0E 7C 23 04 00 00 07 00 00 00 7F 7F 4A"},
        {"read, deaf decoder", prog_track::deaf, 0, read_cv1,
         "E7 0E 7C 23 04 00 00 07 00 00 00 7F 7F 4A"},
        {"write ok", prog_track::decoder, 0, write_cv1,
         "E7 0E 7C 63 00 00 00 07 00 00 05 7F 7F 0B"},
        {"write, no ack", prog_track::deaf, 0, write_cv1,
         "E7 0E 7C 63 02 00 00 07 00 00 05 7F 7F 09"},
    };
    for (const task_case& t : cases) {
        SCOPED_TRACE(t.name);
        bus b(unpaced());
        b.set_prog_track(t.track);
        if (t.absent_cv) b.set_cv_present(t.absent_cv, false);
        pty_client c(b.slave_path());
        run_script(c, {{t.request, std::string(accepted) + " " + t.final_reply}});
        EXPECT_FALSE(b.prog_busy());
    }
}

TEST(programmer, paged_write_then_read_returns_the_written_value) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      // CV3 = 42, then read with a guess of 0
                      {"EF 0E 7C 60 00 00 00 00 00 02 2A 00 00 2A",
                       "B4 6F 01 25 E7 0E 7C 60 00 00 00 07 00 02 2A 00 00 25"},
                      {"EF 0E 7C 20 00 00 00 00 00 02 00 00 00 40",
                       "B4 6F 01 25 E7 0E 7C 20 00 00 00 07 00 02 2A 00 00 65"},
                      // CV1024 = 200: the CV's top bits and the data's bit 7 travel in CVH
                      {"EF 0E 7C 60 00 00 00 00 33 7F 48 00 00 06",
                       "B4 6F 01 25 E7 0E 7C 60 00 00 00 07 33 7F 48 00 00 09"},
                      {"EF 0E 7C 20 00 00 00 00 31 7F 00 00 00 0C",
                       "B4 6F 01 25 E7 0E 7C 20 00 00 00 07 33 7F 48 00 00 49"},
                      // the programmer slot reads back the last task
                      {"BB 7C 00 38", "E7 0E 7C 20 00 00 00 07 33 7F 48 00 00 49"},
                  });
    EXPECT_EQ(b.cv(3), 42);
    EXPECT_EQ(b.cv(1024), 200);
}

TEST(programmer, read_only_cvs_refuse_writes_and_cv8_8_restores_the_factory_values) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    b.set_cv(1, 77);
    run_script(c, {
                      // CV7 = 5: not acknowledged, unchanged
                      {"EF 0E 7C 60 00 00 00 00 00 06 05 00 00 01",
                       "B4 6F 01 25 E7 0E 7C 60 02 00 00 07 00 06 05 00 00 0C"},
                      // CV8 = 8: accepted, and the decoder is as new
                      {"EF 0E 7C 60 00 00 00 00 00 07 08 00 00 0D",
                       "B4 6F 01 25 E7 0E 7C 60 00 00 00 07 00 07 08 00 00 02"},
                  });
    EXPECT_EQ(b.cv(7), 1);
    EXPECT_EQ(b.cv(1), 3);
    EXPECT_EQ(b.cv(8), 13);
    EXPECT_EQ(b.cv(29), 6);
}

TEST(programmer, modes_without_a_decoder_to_answer) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      // ops read: no transponder, not implemented
                      {"EF 0E 7C 2F 00 00 03 00 00 00 00 7F 7F 4E", "B4 6F 7F 5B"},
                      // ops write: accepted blind, no final reply
                      {"EF 0E 7C 64 00 00 03 00 00 00 05 7F 7F 00", "B4 6F 40 64"},
                      // ops write awaiting the answer: no detector, so taken blind too
                      {"EF 0E 7C 6C 00 00 03 00 00 03 05 00 00 0B", "B4 6F 40 64"},
                      {"BB 00 00 44", "E7 0E 00 00 00 00 00 07 00 00 00 00 00 11"},
                  });
}

// Decoders on the main, and a detector that reports their answers: loco 1234 with CV3 = 7,
// loco 3 as it came. HOPSA/LOPSA carry the address (1234 = 09 52).
TEST(programmer, ops_mode_answered_by_the_decoders_on_the_main) {
    options o = unpaced();
    o.main_decoders = {{1234, {{3, 7}}}, {3, {}}};
    bus b(o);
    pty_client c(b.slave_path());
    run_script(c, {
                      // read loco 1234's CV3; write 9 there awaiting the answer; read it back
                      {"EF 0E 7C 2C 00 09 52 00 00 02 00 00 00 17",
                       "B4 6F 01 25 E7 0E 7C 2C 00 09 52 07 00 02 07 00 00 1F"},
                      {"EF 0E 7C 6C 00 09 52 00 00 02 09 00 00 5E",
                       "B4 6F 01 25 E7 0E 7C 6C 00 09 52 07 00 02 09 00 00 51"},
                      {"EF 0E 7C 2C 00 09 52 00 00 02 00 00 00 17",
                       "B4 6F 01 25 E7 0E 7C 2C 00 09 52 07 00 02 09 00 00 11"},
                      // a blind write to loco 3 reaches its decoder all the same
                      {"EF 0E 7C 64 00 00 03 00 00 03 05 00 00 03", "B4 6F 40 64"},
                      {"EF 0E 7C 2C 00 00 03 00 00 03 00 00 00 4E",
                       "B4 6F 01 25 E7 0E 7C 2C 00 00 03 07 00 03 05 00 00 44"},
                      // no decoder of address 44: the read's answer is not detected
                      {"EF 0E 7C 2C 00 00 2C 00 00 02 00 00 00 60",
                       "B4 6F 01 25 E7 0E 7C 2C 04 00 2C 07 00 02 00 00 00 6B"},
                      // read-only CV7: no write answer
                      {"EF 0E 7C 6C 00 00 03 00 00 06 05 00 00 0E",
                       "B4 6F 01 25 E7 0E 7C 6C 02 00 03 07 00 06 05 00 00 03"},
                      // bit operations on the main: not implemented
                      {"EF 0E 7C 0C 00 00 03 00 00 03 00 00 00 6E", "B4 6F 7F 5B"},
                  });
    const auto loco = b.main_decoder(1234);
    ASSERT_TRUE(loco);
    EXPECT_EQ(loco->cvs.get(3), 9);
    EXPECT_EQ(loco->cvs.get(29) & 0x20, 0x20); // a long address in use
    EXPECT_FALSE(b.main_decoder(44));
    EXPECT_EQ(b.cv(3), 0); // the programming track's decoder is another
}

// Direct mode by bit operations: the whole byte read and written, as in byte mode.
TEST(programmer, direct_bit_mode_reads_and_writes_the_byte) {
    bus b(unpaced());
    pty_client c(b.slave_path());
    run_script(c, {
                      {"EF 0E 7C 08 00 00 00 00 00 1C 00 00 00 76",
                       "B4 6F 01 25 E7 0E 7C 08 00 00 00 07 00 1C 06 00 00 7F"},
                      {"EF 0E 7C 48 00 00 00 00 00 1C 26 00 00 10",
                       "B4 6F 01 25 E7 0E 7C 48 00 00 00 07 00 1C 26 00 00 1F"},
                      {"EF 0E 7C 08 00 00 00 00 00 1C 00 00 00 76",
                       "B4 6F 01 25 E7 0E 7C 08 00 00 00 07 00 1C 26 00 00 5F"},
                  });
    EXPECT_EQ(b.cv(29), 38);
}

// While a task runs TRK carries the busy bit, a second task is refused, and an abort ends
// the task with "user aborted". The task is made long so that the script fits inside it.
TEST(programmer, busy_while_a_task_runs_then_aborted) {
    options o = unpaced();
    o.programmer = {std::chrono::seconds{30}, std::chrono::milliseconds{1}};
    bus b(o);
    pty_client c(b.slave_path());
    run_script(c, {{"EF 0E 7C 23 00 00 00 00 00 00 00 7F 7F 41", accepted}});
    EXPECT_TRUE(b.prog_busy());
    run_script(c, {
                      {"BB 00 00 44", "E7 0E 00 00 00 00 00 0F 00 00 00 00 00 19"},
                      {"EF 0E 7C 63 00 00 00 00 00 00 05 7F 7F 04", "B4 6F 00 24"},
                      // the main is not the programming track: an ops task is taken
                      {"EF 0E 7C 64 00 00 03 00 00 00 05 7F 7F 00", "B4 6F 40 64"},
                      {"EF 0E 7C 00 00 00 00 00 00 00 00 00 00 62",
                       "E7 0E 7C 23 08 00 00 07 00 00 00 7F 7F 46"},
                  });
    EXPECT_FALSE(b.prog_busy());
    EXPECT_EQ(b.cv(1), 3);
}

} // namespace
} // namespace ferrovane::sim::test
