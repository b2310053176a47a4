// The bus state model fed as bus scripts: what each party said, at what time, and what the
// tables say afterwards. Messages are written without their checksum, which the script adds;
// the slot, clock and sensor bytes are the bus notes' published examples.
#include "msg/bus_state.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <initializer_list>

namespace {

using namespace msgtest;
using namespace ferrovane::msg;

struct line {
    state_time at;
    const char* hex; // without the checksum
    bool own = false;
};

bytes with_checksum(const char* hex) {
    bytes b = from_hex(hex);
    std::uint8_t x = 0xFF;
    for (const auto v : b)
        x ^= v;
    b.push_back(x);
    return b;
}

void play(bus_state& s, std::initializer_list<line> script) {
    for (const auto& l : script)
        s.apply(with_checksum(l.hex), l.at, l.own);
}

TEST(BusState, ThrottleTakesRunsAndReleasesALoco) {
    bus_state s;
    play(s, {
                {100, "BF 00 03"},
                {110, "E7 0E 04 03 03 00 00 07 00 00 00 00 00"}, // free, loco 3 loaded
            });
    EXPECT_TRUE(s.slot(4).known);
    EXPECT_EQ(s.slot(4).address, 3);
    EXPECT_EQ(s.slot(4).status, slot_status::free);
    EXPECT_FALSE(s.slot(4).in_use()) << "a slot the station only loaded is not in use";
    EXPECT_EQ(s.power().power, track_power::on);

    play(s, {
                {120, "EF 0E 04 03 03 00 00 07 00 00 00 71 02"}, // the throttle writes its ID
                {125, "B4 6F 7F"},
                {130, "BA 04 04"}, // null move: take it
                {140, "E7 0E 04 33 03 00 00 07 00 00 00 71 02"},
            });
    const slot_state& taken = s.slot(4);
    EXPECT_EQ(taken.status, slot_status::in_use);
    EXPECT_TRUE(taken.in_use());
    EXPECT_EQ(taken.throttle, 0x71 | (0x02 << 7));
    EXPECT_EQ(taken.steps, 128);
    EXPECT_EQ(taken.changed, 140);
    EXPECT_EQ(taken.changed_by, OPC_SL_RD_DATA);

    play(s, {
                {200, "A0 04 20"},       // speed 32
                {210, "A1 04 30"},       // reverse, F0 on
                {220, "A2 04 01"},       // F5
                {230, "A3 04 02"},       // F10
                {240, "D4 20 04 08 01"}, // F13
                {250, "D4 20 04 05 40"}, // F28
                {260, "A0 04 20"},       // the same speed again changes nothing
            });
    EXPECT_EQ(taken.speed, 32);
    EXPECT_FALSE(taken.forward) << "DIRF bit 5 set means reverse";
    for (int f : {0, 5, 10, 13, 28})
        EXPECT_TRUE(taken.function(f)) << "F" << f;
    for (int f : {1, 4, 6, 9, 12, 20, 27})
        EXPECT_FALSE(taken.function(f)) << "F" << f;
    EXPECT_EQ(taken.changed, 250);
    EXPECT_EQ(taken.changed_by, 0xD4);

    play(s, {{300, "B5 04 13", true}}); // released to common, by this program
    EXPECT_EQ(taken.status, slot_status::common);
    EXPECT_TRUE(taken.changed_by_own);
    play(s, {{310, "A1 04 00"}, {320, "B5 04 03"}});
    EXPECT_TRUE(taken.forward);
    EXPECT_EQ(taken.status, slot_status::free);
    EXPECT_EQ(taken.changed, 320);
}

TEST(BusState, ASlotNeverReadKnowsOnlyWhatItsMessagesSaid) {
    bus_state s;
    play(s, {{100, "A0 71 0B"}, {110, "A2 72 01"}, {120, "A1 73 20"}, {130, "B5 74 03"}});
    const struct {
        int slot;
        bool speed, direction, steps;
    } rows[] = {
        {113, true, false, false},  // OPC_LOCO_SPD
        {114, false, false, false}, // OPC_LOCO_SND: functions only
        {115, false, true, false},  // OPC_LOCO_DIRF
        {116, false, false, true},  // OPC_SLOT_STAT1: the decoder type
    };
    for (const auto& r : rows) {
        const slot_state& sl = s.slot(r.slot);
        EXPECT_TRUE(sl.known) << r.slot;
        EXPECT_EQ(sl.speed_known, r.speed) << r.slot;
        EXPECT_EQ(sl.direction_known, r.direction) << r.slot;
        EXPECT_EQ(sl.steps_known, r.steps) << r.slot;
    }
    EXPECT_EQ(s.slot(113).speed, 11);
    EXPECT_FALSE(s.slot(115).forward);
    // A slot image says everything.
    play(s, {{200, "E7 0E 72 03 03 00 00 07 00 00 00 00 00"}});
    EXPECT_TRUE(s.slot(114).speed_known && s.slot(114).direction_known && s.slot(114).steps_known);
}

TEST(BusState, SlotMovesAndLinksFollowTheStationsReplies) {
    bus_state s;
    play(s, {
                {10, "E7 0E 03 13 03 20 00 07 00 00 00 00 00"},
                {20, "E7 0E 05 03 00 00 00 07 00 00 00 00 00"},
                {30, "BA 03 05"},
                {40, "E7 0E 05 13 03 20 00 07 00 00 00 00 00"},
            });
    EXPECT_EQ(s.slot(5).address, 3);
    EXPECT_EQ(s.slot(3).status, slot_status::free) << "a real move frees its source";
    EXPECT_EQ(s.slot(3).changed_by, OPC_MOVE_SLOTS);

    play(s, {
                {50, "E7 0E 06 33 07 00 00 07 00 00 00 00 00"},
                {60, "B9 05 06"},
                {70, "E7 0E 05 73 03 06 00 07 00 00 00 00 00"}, // 5 linked up to 6
            });
    EXPECT_EQ(s.slot(5).linked_to, 6);
    EXPECT_EQ(s.slot(5).speed, 0);
    EXPECT_TRUE(s.slot(6).has_members);
    play(s, {{80, "A0 05 40"}});
    EXPECT_EQ(s.slot(5).speed, 0) << "a linked-up slot runs at its top's speed";

    play(s, {{90, "B8 05 06"}, {100, "E7 0E 05 33 03 00 00 07 00 00 00 00 00"}});
    EXPECT_EQ(s.slot(5).linked_to, 0);
    EXPECT_FALSE(s.slot(6).has_members);

    // A refused move leaves both slots alone.
    play(s,
         {{110, "BA 06 05"}, {120, "B4 3A 00"}, {130, "E7 0E 05 33 03 00 00 07 00 00 00 00 00"}});
    EXPECT_EQ(s.slot(6).status, slot_status::in_use);
}

TEST(BusState, CommandStationResetForgetsTheSlots) {
    bus_state s;
    play(s, {
                {10, "E7 0E 01 33 03 00 00 07 00 00 00 00 00"},
                {20, "A0 02 10"},
                {30, "B2 00 50"},
            });
    ASSERT_TRUE(s.slot(1).in_use());
    ASSERT_TRUE(s.slot(2).in_use()) << "someone drives a slot never read";
    play(s, {{40, "8A"}});
    EXPECT_EQ(s.resets(), 1u);
    EXPECT_EQ(s.last_reset(), 40);
    for (int n = 0; n < 128; ++n)
        EXPECT_FALSE(s.slot(n).known) << n;
    EXPECT_TRUE(s.sensor(1).known) << "the reset is the slots' only";
}

TEST(BusState, SensorsCountAsLayoutProgramsDo) {
    struct row {
        const char* hex;
        int sensor;
        bool high;
    };
    const row rows[] = {
        {"B2 00 50", 1, true},     {"B2 00 40", 1, false},  {"B2 00 70", 2, true},
        {"B2 08 50", 17, true},    {"B2 08 60", 18, false}, {"B2 73 73", 1000, true},
        {"B2 7F 6F", 4096, false},
    };
    for (const auto& r : rows) {
        bus_state s;
        s.apply(with_checksum(r.hex), 5);
        EXPECT_TRUE(s.sensor(r.sensor).known) << r.hex;
        EXPECT_EQ(s.sensor(r.sensor).high, r.high) << r.hex;
        EXPECT_FALSE(s.sensor(r.sensor + 1).known) << r.hex;
    }
}

TEST(BusState, SensorToggleCountsChangesNotReports) {
    bus_state s;
    play(
        s,
        {{10, "B2 00 50"}, {20, "B2 00 50"}, {30, "B2 00 40"}, {40, "B2 00 50"}, {50, "B2 00 50"}});
    const sensor_state& one = s.sensor(1);
    EXPECT_TRUE(one.high);
    EXPECT_EQ(one.changes, 2u);
    EXPECT_EQ(one.changed, 40);
    EXPECT_EQ(one.reported, 50);
}

TEST(BusState, SwitchThrownByAnotherNodeThenReported) {
    bus_state s;
    play(s, {
                {10, "B0 00 10"},  // thrown, on: another node
                {110, "B0 00 00"}, // the pulse ends
            });
    const switch_state& one = s.switch_at(1);
    EXPECT_TRUE(one.requested);
    EXPECT_FALSE(one.request_closed);
    EXPECT_FALSE(one.output_on);
    EXPECT_FALSE(one.request_own);
    EXPECT_EQ(one.request_time, 110);
    EXPECT_EQ(one.reported, switch_position::unknown);

    play(s, {
                {200, "B0 00 30", true}, // closed, on: ours
                {210, "B1 00 20"},       // output report: closed
                {310, "B0 00 00", true}, // the OFF's direction bit does not move it
            });
    EXPECT_TRUE(one.request_closed);
    EXPECT_TRUE(one.request_own);
    EXPECT_EQ(one.reported, switch_position::closed);
    EXPECT_EQ(one.report_time, 210);

    play(s, {{400, "BC 00 00"}, {410, "B4 3C 50"}}); // state query: thrown
    EXPECT_EQ(one.reported, switch_position::thrown);
    play(s, {{420, "B1 00 70"}, {430, "B1 00 40"}}); // feedback inputs: switch high, aux low
    EXPECT_EQ(one.switch_input, true);
    EXPECT_EQ(one.aux_input, false);

    play(s, {{500, "B0 7F 3F"}, {510, "B4 30 00"}}); // switch 2048 refused (power off)
    EXPECT_TRUE(s.switch_at(2048).refused);
    EXPECT_TRUE(s.switch_at(2048).request_closed);

    play(s, {{600, "B0 78 27"}, {610, "B0 79 07"}}); // the interrogate is no switch's
    EXPECT_FALSE(s.switch_at(1017).known);
    EXPECT_FALSE(s.switch_at(1018).known);
}

TEST(BusState, FastClockFromSlotReadsAndWrites) {
    bus_state s;
    play(s, {{1'000, "EF 0E 7B 04 6D 78 66 07 76 02 40 00 00"}}); // 14:35, 4:1, day 2
    const clock_state& c = s.clock();
    ASSERT_TRUE(c.known);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.rate, 4);
    EXPECT_EQ(c.hours, 14);
    EXPECT_EQ(c.minutes, 35);
    EXPECT_EQ(c.days, 2);
    EXPECT_EQ(c.minutes_at(1'000), (2 * 24 + 14) * 60 + 35);
    EXPECT_EQ(c.minutes_at(61'000), (2 * 24 + 14) * 60 + 39) << "a real minute is four fast";
    EXPECT_EQ(s.power().power, track_power::unknown) << "a write's track byte is not the station's";

    play(s, {{2'000, "EF 0E 7B 01 6D 78 43 07 68 00 00 00 00"}}); // no valid bit: ignored
    EXPECT_EQ(c.rate, 4);
    play(s, {{3'000, "E7 0E 7B 00 7F 7F 7F 47 7F 00 70 58 06"}}); // frozen, set by 856
    EXPECT_EQ(c.rate, 0);
    EXPECT_EQ(c.setter, 0x58 | (0x06 << 7));
    EXPECT_EQ(c.minutes_at(100'000), c.minutes_at(3'000));
    EXPECT_EQ(s.power().power, track_power::on);
}

TEST(BusState, TrackPowerFromCommandsAndTrackBytes) {
    struct step {
        const char* hex;
        track_power expected;
    };
    const step steps[] = {
        {"83", track_power::on},
        {"82", track_power::off},
        {"E7 0E 00 00 00 00 00 05 00 00 00 00 00", track_power::idle},
        {"83", track_power::on},
        {"85", track_power::emergency_stop},
        {"E7 0E 00 00 00 00 00 05 00 00 00 00 00", track_power::emergency_stop},
        {"E7 0E 00 00 00 00 00 06 00 00 00 00 00", track_power::off},
        {"E7 0E 00 00 00 00 00 0F 00 00 00 00 00", track_power::on},
    };
    bus_state s;
    state_time t = 0;
    for (const auto& st : steps) {
        s.apply(with_checksum(st.hex), ++t);
        EXPECT_EQ(s.power().power, st.expected) << t << ": " << st.hex;
    }
    EXPECT_TRUE(s.power().programming);
}

TEST(BusState, ProgrammerTaskAndItsAcknowledge) {
    bus_state s;
    play(s, {
                {10, "EF 0E 7C 2B 00 00 00 00 02 1C 7F 7F 7F"}, // direct read CV29
                {20, "B4 6F 01"},
            });
    const programmer_state& p = s.programmer();
    EXPECT_TRUE(p.busy);
    EXPECT_EQ(p.cv, 29);
    EXPECT_EQ(p.ack, 0x01);
    play(s, {{900, "E7 0E 7C 2B 00 00 03 47 00 1C 23 7F 7F"}});
    EXPECT_FALSE(p.busy);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.value, 0x23);
    EXPECT_EQ(p.pstat, 0);
    // An ordinary slot write's acknowledge is not the programmer's.
    play(s, {{950, "EF 0E 03 03 00 00 00 07 00 00 00 00 00"}, {960, "B4 6F 7F"}});
    EXPECT_EQ(p.ack, 0x01);
}

TEST(BusState, TranspondingAndDevices) {
    bus_state s;
    play(s, {
                {10, "D0 20 0F 19 6F"},          // loco 3311 enters reporter 16
                {20, "D0 20 10 00 05"},          // loco 5 enters 17
                {30, "D0 00 0F 19 6F"},          // 3311 leaves 16
                {40, "E0 09 40 01 7D 07 00 00"}, // loco 7 present at 2, with RailCom data
            });
    ASSERT_EQ(s.transponders().size(), 3u);
    EXPECT_EQ(s.transponders()[0].address, 3311);
    EXPECT_EQ(s.transponders()[0].section, 16);
    EXPECT_FALSE(s.transponders()[0].present);
    EXPECT_EQ(s.transponders()[1].address, 5);
    EXPECT_TRUE(s.transponders()[1].present);
    EXPECT_EQ(s.transponders()[2].address, 7);
    EXPECT_EQ(s.transponders()[2].section, 2);
    EXPECT_TRUE(s.transponders()[2].present);

    // An LNCV module answering (the published trace), and an SV node identifying itself.
    s.apply(from_hex("E5 0F 05 49 4B 1F 01 4D 1A 01 00 02 00 00 58"), 40);
    play(s, {{50, "E5 10 01 48 02 10 05 00 0D 01 10 34 12 78 56"}});
    // A DS64 answering the type query, and a PM4x's power report, both board 3.
    play(s, {{60, "D0 62 02 03 01"}, {70, "D0 62 02 10 00"}, {80, "D0 62 02 13 00"}});
    ASSERT_EQ(s.devices().size(), 4u);
    EXPECT_STREQ(s.devices()[2].model, "DS64");
    EXPECT_EQ(s.devices()[2].id, 3);
    EXPECT_STREQ(s.devices()[3].model, "PM4x");
    EXPECT_EQ(s.devices()[3].messages, 2u);
    EXPECT_EQ(s.devices()[0].kind, device_kind::lncv_module);
    EXPECT_EQ(s.devices()[0].id, 6861);
    EXPECT_EQ(s.devices()[1].kind, device_kind::sv_node);
    EXPECT_EQ(s.devices()[1].id, 5);
    EXPECT_EQ(s.devices()[1].manufacturer, 13);
    EXPECT_EQ(s.devices()[1].developer, 1);
    EXPECT_EQ(s.devices()[1].product, 0x1234);
    EXPECT_EQ(s.devices()[1].serial, 0x5678);
}

TEST(BusState, TablesStayBoundedAndBadMessagesAreIgnored) {
    bus_state s;
    for (int loco = 1; loco <= 300; ++loco) {
        bytes m = {0xD0, 0x20, 0x01, static_cast<std::uint8_t>(loco >> 7),
                   static_cast<std::uint8_t>(loco & 0x7F)};
        std::uint8_t x = 0xFF;
        for (auto v : m)
            x ^= v;
        m.push_back(x);
        s.apply(m, loco);
    }
    ASSERT_EQ(s.transponders().size(), bus_state::max_transponders);
    EXPECT_EQ(s.transponders()[0].address, 257) << "the oldest gave way";

    bytes bad = with_checksum("B2 00 50");
    bad.back() ^= 1;
    s.apply(bad, 1);
    s.apply(from_hex("B2 00"), 1);
    EXPECT_FALSE(s.sensor(1).known);
    EXPECT_EQ(s.messages(), 300u);
}

} // namespace
