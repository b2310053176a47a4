// `ferrovane-mon send` with messages written as hex and with scripts, against ferrovane-sim.
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ferrovane::test::send;
using ferrovane::test::sim_process;

constexpr const char* slot3_text =
    "OPC_SL_RD_DATA  ;read slot(  3) conup/condn(00) busy/active(FREE SLOT) \n"
    "                type(send 128 speed mode packets) \n"
    "                adr(  0) spd( 0) dir(forward-->) light(off) f1-f4(0000)\n"
    "                f5-f8(0000) trk (not busy,loconet1.1 Master,idle,power on)\n\n";
constexpr const char* refusal_text =
    "OPC_LONG_ACK    ;long acknowledge lopc(6Fh:for OPC_WR_SL_DATA) ack(00h:)\n\n";

struct raw_case {
    const char* name;
    std::vector<std::string> sim_options;
    std::vector<std::string> args; // after PORT
    int status;
    std::string out;
    std::string err_start;
};

void PrintTo(const raw_case& c, std::ostream* os) {
    *os << c.name;
}

class RawSend : public ::testing::TestWithParam<raw_case> {};

TEST_P(RawSend, PrintsTheVerdictAndTheReply) {
    const raw_case& c = GetParam();
    sim_process sim(c.sim_options);
    ASSERT_FALSE(sim.port().empty());
    std::vector<std::string> args = {sim.port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = send(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    if (c.err_start.empty()) {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    SendCommand, RawSend,
    ::testing::Values(
        // No reply is defined for a switch request: its echo confirms it.
        raw_case{"EchoOnly", {}, {"raw", "B0 05 30"}, 0, "B0 05 30 7A: confirmed\n", ""},
        // Unquoted bytes, the checksum given; the slot read's reply follows its verdict.
        raw_case{"Answered",
                 {},
                 {"raw", "BB", "03", "00", "47"},
                 0,
                 std::string("BB 03 00 47: answered\n") + slot3_text,
                 ""},
        // A programmer read gives its value.
        raw_case{"ValueRead",
                 {},
                 {"raw", "EF 0E 7C 28 00 00 00 00 00 06 00 00 00"},
                 0,
                 "EF 0E 7C 28 00 00 00 00 00 06 00 00 00 4C: value read 1\n",
                 ""},
        raw_case{"Refused",
                 {"--fault", "prog-busy"},
                 {"raw", "EF 0E 7C 28 00 00 00 00 00 06 00 00 00"},
                 1,
                 std::string("EF 0E 7C 28 00 00 00 00 00 06 00 00 00 4C: refused\n") + refusal_text,
                 "ferrovane-mon send: EF 0E 7C 28 00 00 00 00 00 06 00 00 00 4C refused by the "
                 "command station\n"},
        // A DCC packet for the station to put on the track (F0 on for loco 3): taken.
        raw_case{"DccPacketTaken",
                 {},
                 {"raw", "ED 0B 7F 24 22 03 10 00 00 00"},
                 0,
                 "ED 0B 7F 24 22 03 10 00 00 00 73: answered\n"
                 "OPC_LONG_ACK    ;long acknowledge lopc(6Dh:for OPC_IMM_PACKET) ack(7Fh:)\n\n",
                 ""},
        // A module's refusal is the module's, not the command station's.
        raw_case{"RefusedByAnSv2Device",
                 {"--sv2-device", "5"},
                 {"raw", "E5 10 01 02 02 10 05 00 41 00 10 00 00 00 00"},
                 1,
                 "E5 10 01 02 02 10 05 00 41 00 10 00 00 00 00 4F: refused\n"
                 "OPC_LONG_ACK    ;long acknowledge lopc(65h:for OPC_PEER_XFER) ack(2Ah:)\n\n",
                 "ferrovane-mon send: E5 10 01 02 02 10 05 00 41 00 10 00 00 00 00 4F refused by "
                 "the module\n"},
        raw_case{"NoReply",
                 {"--no-station"},
                 {"raw", "BB 03 00"},
                 1,
                 "BB 03 00 47: no reply\n",
                 "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) Timeout Error"},
        // --no-reply: the echo alone, for a request that would wait for one.
        raw_case{"NoReplyWanted",
                 {"--no-station"},
                 {"--no-reply", "raw", "BB 03 00", "read-slot", "3"},
                 0,
                 "BB 03 00 47: confirmed\n",
                 ""},
        raw_case{"NotConfirmed",
                 {"--fault", "no-echo"},
                 {"raw", "83"},
                 1,
                 "83 7C: not confirmed\n",
                 "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail"},
        // The request's two address bytes carry a four-digit address; the slot names it.
        raw_case{"LongLocoAddress",
                 {},
                 {"loco-adr", "9983"},
                 0,
                 "OPC_SL_RD_DATA  ;read slot(  1) conup/condn(00) busy/active(FREE SLOT) \n"
                 "                type(send 128 speed mode packets) \n"
                 "                adr(9983) spd( 0) dir(forward-->) light(off) f1-f4(0000)\n"
                 "                f5-f8(0000) trk (not busy,loconet1.1 Master,idle,power on)\n\n",
                 ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SendCommand, AMalformedMessageIsRefusedBeforeAnythingIsSent) {
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"raw"}, "raw needs a message in hex (\"B0 05 30\")"},
        {{"raw", "B0 05 3G"}, "raw needs a message in hex (\"B0 05 30\")"},
        {{"raw", "B0 05 30 4B"},
         "raw: the checksum is 7A, not 4B (leave it out to have it appended)"},
        {{"raw", "B0 05"}, "raw: B0 (OPC_SW_REQ) takes 4 bytes (3 without its checksum), 2 given"},
        {{"raw", "B0 05 30 7A 00"},
         "raw: B0 (OPC_SW_REQ) takes 4 bytes (3 without its checksum), 5 given"},
        {{"raw", "05 30"}, "raw: the first byte, 05, is not an opcode"},
        {{"raw", "B0 85 30"}, "raw: byte 2, 85, has bit 7 set: only the opcode may"},
        {{"raw", "E5"}, "raw: E5 (OPC_PEER_XFER) needs its count byte"},
        {{"raw", "E5 02"}, "raw: E5 (OPC_PEER_XFER): count byte 02 is below 3"},
        {{"raw", "E5 05 01"},
         "raw: E5 (OPC_PEER_XFER) takes 5 bytes (4 without its checksum), 3 given"},
        {{"loco-adr", "9984"},
         "loco-adr: Loco address: please enter an integer between 0 and 9983."},
    };
    for (const auto& c : cases) {
        // A port that cannot be opened: the error comes before the port is tried.
        std::vector<std::string> args = {"/nonexistent/ferrovane-port"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = send(args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, "ferrovane-mon send: " + std::string(c.error) +
                             "; 'ferrovane-mon send --help' shows the usage\n");
    }
}

// A script file in a directory of the test's own.
class script_file {
public:
    explicit script_file(const std::string& text) : path_(dir_.write("script", text)) {}
    std::string path() const { return path_.string(); }

private:
    ferrovane::test::scratch_dir dir_;
    std::filesystem::path path_;
};

TEST(SendScript, StopsAtTheFirstFailureUnlessToldToKeepGoing) {
    const script_file script("# every kind of line\n"
                             "power-on\n"
                             "\n"
                             "raw B0 05 30   # switch 6, closed\n"
                             "BB 03 00\n"
                             "cv-read 1\n"
                             "wait 20\n"
                             "read-slot 3\n");
    const std::string head = std::string("power-on: confirmed\n"
                                         "B0 05 30 7A: confirmed\n"
                                         "BB 03 00 47: answered\n") +
                             slot3_text + "cv-read 1: refused\n" + refusal_text;
    sim_process sim({"--fault", "prog-busy"});
    auto r = send({sim.port(), "--script", script.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head);
    EXPECT_EQ(r.err, "ferrovane-mon send: cv-read 1 refused by the command station\n");

    r = send({sim.port(), "--script", script.path(), "--keep-going"});
    EXPECT_EQ(r.status, 1); // a line failed, though the rest ran
    EXPECT_EQ(r.out, head + "read-slot 3: answered\n" + slot3_text);
    EXPECT_EQ(r.err, "ferrovane-mon send: cv-read 1 refused by the command station\n");

    sim_process good({});
    r = send({good.port(), "-f", script.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cv-read 1: value read "), std::string::npos) << r.out;
}

TEST(SendScript, ALineThatDoesNotParseStopsItBeforeAnythingIsSent) {
    struct {
        const char* text;
        std::string error; // after "FILE:"
    } cases[] = {
        {"power-on\njump 3\n", "2: unknown command 'jump'"},
        {"power-on\nread-slot 3 4\n", "2: unexpected '4' after the command"},
        {"cv-read 0\n", "1: cv-read: CV: please enter an integer between 1 and 1024."},
        {"wait\n", "1: wait needs MS, 0..3600000"},
        {"wait -5\n", "1: wait needs MS, 0..3600000"},
        {"# fine\nB0 05 30 4B\n",
         "2: raw: the checksum is 7A, not 4B (leave it out to have it appended)"},
    };
    for (const auto& c : cases) {
        const script_file script(c.text);
        const auto r = send({"/nonexistent/ferrovane-port", "--script", script.path()});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_EQ(r.err, "ferrovane-mon send: " + script.path() + ":" + c.error +
                             "; 'ferrovane-mon send --help' shows the usage\n");
    }
    auto r = send({"SIM", "--script", "/nonexistent/ferrovane-script"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ferrovane-mon send: cannot read /nonexistent/ferrovane-script; "
                     "'ferrovane-mon send --help' shows the usage\n");
    r = send({"SIM", "--script", "/dev/null", "power-on"});
    EXPECT_EQ(r.status, 2);
}

} // namespace
