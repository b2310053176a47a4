// Recordings written and read back, bad recordings, and the JSON a script reads.
#include "tools/capture_decoder.hpp"
#include "tools/capture_file.hpp"
#include "tools/monitor_view.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace {

using namespace ferrovane::tools;
using bytes = std::vector<std::uint8_t>;

// What a sink was given, one line per call, so that a round trip compares as text.
class log_sink : public monitor_sink {
public:
    void message(std::span<const std::uint8_t> b, const event_info& info) override {
        add(info.own ? "own" : "msg", b, info);
    }
    void refused(refusal what, std::span<const std::uint8_t> b, const event_info& info) override {
        add(what == refusal::stray      ? "stray"
            : what == refusal::broken   ? "broken"
            : what == refusal::too_long ? "long"
                                        : "cut",
            b, info);
    }
    std::string text;

private:
    void add(const char* kind, std::span<const std::uint8_t> b, const event_info& info) {
        text += info.time ? utc_stamp(*info.time) : std::string("-");
        text += ' ';
        text += kind;
        for (const auto v : b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", unsigned{v});
            text += hex;
        }
        text += '\n';
    }
};

// A pipe's far end as the writer's descriptor, read back whole.
std::string written_by(const std::function<void(capture_writer&)>& write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        capture_writer w(fds[1], "/dev/ttyUSB0");
        write(w);
        EXPECT_EQ(w.failed(), 0);
    }
    ::close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return all;
}

const wall_time t0 = *parse_utc_stamp("2024-05-01T12:02:07.315Z");

TEST(capture_file, writes_the_documented_format_and_reads_it_back) {
    const std::string file = written_by([](capture_writer& w) {
        const std::uint8_t gpon[] = {0x83, 0x7C}, bad[] = {0x83, 0x7D}, stray[] = {0x7F},
                           rq[] = {0xBB, 0x03, 0x00, 0x47}, cut[] = {0xE7, 0x0E, 0x03},
                           broken[] = {0xB4, 0x01, 0x25};
        w.message(gpon, {t0, false});
        w.message(rq, {t0 + std::chrono::milliseconds(87), true});
        w.message(bad, {t0 + std::chrono::milliseconds(104), false});
        w.refused(refusal::stray, stray, {t0 + std::chrono::milliseconds(105), false});
        w.refused(refusal::broken, broken, {t0 + std::chrono::milliseconds(106), false});
        w.refused(refusal::cut_off, cut, {t0 + std::chrono::seconds(3601), false});
    });
    EXPECT_EQ(file, "# ferrovane capture 1\n"
                    "# recorded from /dev/ttyUSB0\n"
                    "2024-05-01T12:02:07.315Z 83 7C\n"
                    "2024-05-01T12:02:07.402Z own BB 03 00 47\n"
                    "2024-05-01T12:02:07.419Z bad 83 7D\n"
                    "2024-05-01T12:02:07.420Z stray 7F\n"
                    "2024-05-01T12:02:07.421Z broken B4 01 25\n"
                    "2024-05-01T13:02:08.315Z cut E7 0E 03\n");
    log_sink sink;
    capture_reader reader(sink);
    // Pieces that split lines and tokens anywhere.
    for (std::size_t i = 0; i < file.size(); i += 7)
        ASSERT_FALSE(reader.feed(std::string_view(file).substr(i, 7)));
    ASSERT_FALSE(reader.finish());
    EXPECT_EQ(sink.text, "2024-05-01T12:02:07.315Z msg 83 7C\n"
                         "2024-05-01T12:02:07.402Z own BB 03 00 47\n"
                         "2024-05-01T12:02:07.419Z msg 83 7D\n"
                         "2024-05-01T12:02:07.420Z stray 7F\n"
                         "2024-05-01T12:02:07.421Z broken B4 01 25\n"
                         "2024-05-01T13:02:08.315Z cut E7 0E 03\n");
}

TEST(capture_file, a_full_disk_stops_the_writer_with_its_error) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    capture_writer w(::fileno(full));
    EXPECT_EQ(w.failed(), ENOSPC);
    const std::uint8_t gpon[] = {0x83, 0x7C};
    w.message(gpon, {t0, false});
    EXPECT_EQ(w.failed(), ENOSPC);
    std::fclose(full);
}

struct bad_case {
    const char* name;
    std::string text;
    std::size_t line;
    std::string what;
};

class bad_recording : public testing::TestWithParam<bad_case> {};

TEST_P(bad_recording, is_an_error_naming_the_line) {
    const auto& c = GetParam();
    log_sink sink;
    capture_reader reader(sink);
    auto error = reader.feed(c.text);
    if (!error) error = reader.finish();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->what, c.what);
}

const std::string head = "# ferrovane capture 1\n";
const bad_case bad_cases[] = {
    {"empty", "", 1, "empty, not a recording"},
    {"other_text", "83 7C\n", 1,
     "not a recording: the first line is not \"# ferrovane capture 1\""},
    {"other_version", "# ferrovane capture 2\n", 1,
     "version '2' is not one this program reads (1)"},
    {"no_time", head + "83 7C\n", 2, "no time at the start of the line"},
    {"garbage", head + "2024-05-01T12:02:07.315Z 83 zz\n", 2,
     "'zz' is neither a mark nor a hex byte"},
    {"mark_after_bytes", head + "2024-05-01T12:02:07.315Z 83 own\n", 2,
     "'own' is neither a mark nor a hex byte"},
    {"no_bytes", head + "# c\n2024-05-01T12:02:07.315Z own\n", 3, "no bytes"},
    {"truncated_last_line", head + "2024-05-01T12:02:07.315Z 83 7C\n2024-05-01T12:0", 3,
     "cut off: the line has no end"},
    {"runaway_line", head + std::string(100000, 'A'), 2, "longer than any line of a recording"},
};

INSTANTIATE_TEST_SUITE_P(cases, bad_recording, testing::ValuesIn(bad_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(capture_file, a_huge_line_is_refused_without_being_held) {
    log_sink sink;
    capture_reader reader(sink);
    ASSERT_FALSE(reader.feed(head));
    const std::string piece(64 * 1024, '7');
    std::optional<capture_error> error;
    std::size_t fed = 0;
    while (!error && fed < (std::size_t{1} << 30)) {
        error = reader.feed(piece);
        fed += piece.size();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 2u);
    EXPECT_LE(fed, 2 * piece.size()); // refused at once, not after a gigabyte
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

TEST(json_lines, parse_back_with_the_documented_keys) {
    std::ostringstream out;
    monitor_view view(out, view_options{.full = true, .json = true, .dropped = true});
    capture_decoder framer(view);
    const std::uint8_t stream[] = {0xB0, 0x04, 0x30, 0x7B,             // switch 5
                                   0x7F,                               // stray
                                   0xD0, 0x20, 0x0F, 0x19, 0x6F, 0x76, // transponding
                                   0xB2, 0x05, 0x50, 0x18};            // sensor 11
    framer.feed(stream, {t0, false});
    framer.finish();
    const auto objects = json_lines(out.str());
    ASSERT_EQ(objects.size(), 4u) << out.str();
    EXPECT_EQ(objects[0]["kind"], "message");
    EXPECT_EQ(objects[0]["time"], "2024-05-01T12:02:07.315Z");
    EXPECT_EQ(objects[0]["hex"], "B0 04 30 7B");
    EXPECT_EQ(objects[0]["opcode"], "OPC_SW_REQ");
    EXPECT_EQ(objects[0]["text"],
              "OPC_SW_REQ      ;req switch function sw#(  5) dir(CLOSED/GREEN) ON");
    EXPECT_EQ(objects[0]["decoded"], true);
    EXPECT_EQ(objects[0]["switch"], 5);
    EXPECT_EQ(objects[0]["direction"], "closed");
    EXPECT_EQ(objects[1]["kind"], "refused");
    EXPECT_EQ(objects[1]["reason"], "stray byte");
    EXPECT_EQ(objects[2]["opcode"], "OPC_MULTI_SENSE");
    EXPECT_EQ(objects[2]["address"], 3311);
    // A text of several lines keeps its line breaks, without the final one.
    EXPECT_EQ(objects[3]["text"],
              "OPC_INPUT_REP   ;general sensor input adr(  5) input(aux) sensor(hi)\n"
              "                sensor 11 (aux input) is hi; BDL16x board 1 input 11, "
              "DS54/DS64/SE8c board 2 input AuxB/A2/DS03");
    // Address 5's aux input: sensor 11 as layout programs number it.
    EXPECT_EQ(objects[3]["sensor"], 11);
}

std::string filtered(const std::vector<std::string>& only, const std::vector<std::string>& hide,
                     std::span<const std::uint8_t> stream) {
    message_filter filter;
    std::string error;
    for (const auto& t : only)
        EXPECT_TRUE(filter.add(t, true, error)) << error;
    for (const auto& t : hide)
        EXPECT_TRUE(filter.add(t, false, error)) << error;
    std::ostringstream out;
    monitor_view view(out, view_options{.hex = true}, std::move(filter));
    capture_decoder framer(view);
    framer.feed(stream);
    framer.finish();
    return out.str();
}

TEST(filters, watch_one_turnout_or_one_loco) {
    const std::uint8_t stream[] = {
        0xB0, 0x04, 0x30, 0x7B,                                                 // switch 5
        0xB0, 0x05, 0x30, 0x7A,                                                 // switch 6
        0xE7, 0x0E, 0x03, 0x33, 0x03, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, // slot 3 holds
        0x00, 0x22,                                                             // loco 3
        0xA0, 0x03, 0x40, 0x1C,                                                 // slot 3 speed
        0xA0, 0x04, 0x40, 0x1B,                                                 // slot 4 speed
        0x83, 0x7C,                                                             // power on
    };
    EXPECT_EQ(filtered({"switch=5"}, {}, stream),
              "B0 04 30 7B  OPC_SW_REQ      ;req switch function sw#(  5) dir(CLOSED/GREEN) ON\n");
    const std::string loco = filtered({"loco=3"}, {}, stream);
    EXPECT_NE(loco.find("E7 0E 03"), std::string::npos) << loco;
    EXPECT_NE(loco.find("A0 03 40 1C"), std::string::npos) << loco; // through its slot
    EXPECT_EQ(loco.find("A0 04"), std::string::npos) << loco;
    EXPECT_EQ(filtered({"OPC_LOCO_SPD,opc_gpon"}, {"slot=4"}, stream),
              "A0 03 40 1C  OPC_LOCO_SPD    ;set slot(  3) speed( 64)\n"
              "83 7C  OPC_GPON        \n");
}

TEST(filters, refuse_what_they_cannot_match) {
    message_filter filter;
    std::string error;
    EXPECT_FALSE(filter.add("OPC_NOPE", true, error));
    EXPECT_EQ(error, "'OPC_NOPE' is neither an opcode name nor KEY=N");
    EXPECT_FALSE(filter.add("train=3", true, error));
    EXPECT_FALSE(filter.add("switch=x", true, error));
    EXPECT_FALSE(filter.add("switch=70000", true, error));
    EXPECT_TRUE(filter.empty());
}

} // namespace
