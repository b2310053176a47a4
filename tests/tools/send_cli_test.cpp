// `ferrovane-mon send` run as a user runs it, against `ferrovane-sim` serving a port.
#include "tests/tools/program_runner.hpp"
#include "tests/tools/sim_process.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ferrovane::test::run_program;

const std::filesystem::path bin = std::filesystem::path(FERROVANE_BINARY_DIR) / "bin";

using ferrovane::test::send;
using ferrovane::test::sim_process;

TEST(SendCommand, RepliesAreThoseOfTheCommandStation) {
    sim_process sim({});
    ASSERT_FALSE(sim.port().empty());

    auto r = send({sim.port(), "power-on", "read-slot", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "OPC_SL_RD_DATA  ;read slot(  3) conup/condn(00) busy/active(FREE SLOT) \n"
              "                type(send 128 speed mode packets) \n"
              "                adr(  0) spd( 0) dir(forward-->) light(off) f1-f4(0000)\n"
              "                f5-f8(0000) trk (not busy,loconet1.1 Master,idle,power on)\n\n");
    EXPECT_EQ(r.err, "");

    r = send({sim.port(), "sw-ack", "5", "thrown", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OPC_LONG_ACK    ;long acknowledge lopc(3Dh:for OPC_SW_ACK) ack(7Fh:Command "
                     "Accepted!!!)\n\n");

    r = send({sim.port(), "sw-state", "5"});
    EXPECT_EQ(r.out, "OPC_LONG_ACK    ;long acknowledge lopc(3Ch:for OPC_SW_STATE) ack(50h:sw is "
                     "'Thrown/Red')\n\n");

    r = send({sim.port(), "speed", "3", "80", "power-off"}); // echo only: nothing to print
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(SendCommand, OutputThatCannotBeWrittenEndsTheRunWithStatus1) {
    sim_process sim({});
    const auto r =
        run_program(bin / "ferrovane-mon",
                    {"send", "--monitor", sim.port(), "power-on", "power-off"}, {}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ferrovane-mon send: cannot write the output\n");
}

TEST(SendCommand, CvWriteThenCvReadInAnotherRunGivesTheValue) {
    sim_process sim({});
    auto w = send({sim.port(), "cv-write", "17", "42"});
    EXPECT_EQ(w.status, 0) << w.err;
    auto r = send({sim.port(), "cv-read", "17"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
}

// Every byte with bit 7 set begins a message: when bytes are lost or a count byte is read
// wrongly, the broken message is refused at the next opcode and what follows is still read.
TEST(SendCommand, ACvReadIsAnsweredAfterBytesAreLostOrCorrupted) {
    for (const char* fault : {
             "corrupt-echo,count=1",        // the echo's count byte flipped: 0E read as 2E
             "lost-byte,opcode=B4,count=1", // the acknowledgement lost a byte
         }) {
        SCOPED_TRACE(fault);
        sim_process sim({"--fault", fault});
        const auto r = send({sim.port(), "cv-read", "7"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1\n");
    }
}

TEST(SendCommand, MonitorShowsEveryMessageInOrder) {
    sim_process sim({});
    auto r = send({"--monitor", sim.port(), "power-on", "sw-req", "1", "closed", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OPC_GPON        \n"
                     "OPC_SW_REQ      ;req switch function sw#(  1) dir(CLOSED/GREEN) ON\n");
}

struct failure_case {
    const char* name;
    std::vector<std::string> sim_options;
    std::vector<std::string> command;
    const char* error; // standard error's first line
    const char* out = "";
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class SendFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(SendFailure, ExitsWithStatus1AndTheErrorText) {
    sim_process sim(GetParam().sim_options);
    std::vector<std::string> args = {sim.port()};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    auto r = send(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    SendCommand, SendFailure,
    ::testing::Values(
        failure_case{"NoEcho",
                     {"--fault", "no-echo"},
                     {"power-on"},
                     "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail"},
        failure_case{
            "NoStation",
            {"--no-station"},
            {"read-slot", "3"},
            "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) Timeout Error"},
        failure_case{
            "Refused",
            {"--fault", "prog-busy"},
            {"cv-read", "1"},
            "ferrovane-mon send: cv-read refused by the command station",
            // the refusal itself is shown
            "OPC_LONG_ACK    ;long acknowledge lopc(6Fh:for OPC_WR_SL_DATA) ack(00h:)\n\n"},
        // the task's final reply says it failed: no value to print, no success
        failure_case{
            "NoDecoder",
            {"--prog-track", "empty"},
            {"cv-read", "1"},
            "ferrovane-mon send: cv-read failed on the programming track",
            "OPC_SL_RD_DATA  ;read(Paged mode Byte program on svc track)\n"
            "                Service mode programming task empty No decoder detected\n"
            "                adr(  0) cv(#  1) data(  0)\n"
            "                trk (prog_track is not busy,loconet1.1 Master,,power on)\n\n"},
        failure_case{
            "WriteNotAcknowledged",
            {"--prog-track", "deaf"},
            {"cv-write", "1", "5"},
            "ferrovane-mon send: cv-write failed on the programming track",
            "OPC_SL_RD_DATA  ;write(Paged mode Byte program on svc track)\n"
            "                No write ack res from decoder\n"
            "                adr(  0) cv(#  1) data(  5)\n"
            "                trk (prog_track is not busy,loconet1.1 Master,,power on)\n\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SendCommand, APortThatFailsMidCommandEndsTheRunAtOnceCauseFirst) {
    sim_process sim({"--fault", "port-vanish,opcode=83"});
    auto r = send({sim.port(), "power-on", "read-slot", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrovane-mon send: vrk_loconet_drv::rxproc ClearCommError\n"
                     "[WIN32](0005)Input/output error\n"
                     "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail\n");
}

TEST(SendCommand, ASignalDuringACommandThatFailsEndsWithStatus1AndInterrupted) {
    sim_process sim({"--no-station", "--verbose"});
    ferrovane::test::running_program mon(bin / "ferrovane-mon",
                                         {"send", sim.port(), "read-slot", "3"});
    // The port is opened after the signals are taken over.
    ASSERT_TRUE(sim.wait_line_ending("client opened the port"));
    const int status = mon.stop(SIGTERM);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(mon.err(), "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_RQ_SL_DATA) "
                         "Timeout Error\nferrovane-mon send: interrupted\n");
}

TEST(SendCommand, ArgumentsAreCheckedBeforeAnythingIsSent) {
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"SIM"}, "ferrovane-mon send: no COMMAND given"},
        {{"SIM", "jump"}, "ferrovane-mon send: unknown command 'jump'"},
        {{"SIM", "read-slot"}, "ferrovane-mon send: read-slot needs SLOT"},
        {{"SIM", "read-slot", "x"}, "ferrovane-mon send: read-slot: SLOT 'x' is not an integer"},
        {{"SIM", "read-slot", "99999999999999999999"},
         "ferrovane-mon send: read-slot: SLOT '99999999999999999999' is out of range"},
        {{"SIM", "read-slot", "128"},
         "ferrovane-mon send: read-slot: Slot: please enter an integer between 0 and 127."},
        {{"SIM", "sw-req", "3000", "closed", "on"},
         "ferrovane-mon send: sw-req: Switch address: please enter an integer between 1 and 2048."},
        {{"SIM", "sw-req", "3", "left", "on"}, "ferrovane-mon send: sw-req needs closed or thrown"},
    };
    for (const auto& c : cases) {
        auto r = send(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err, std::string(c.error) + "; 'ferrovane-mon send --help' shows the usage\n");
    }
    auto r = send({"/nonexistent/ferrovane-port", "power-on"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.rfind("ferrovane-mon send: vrk_loconet::conn_loconet(/nonexistent/ferrovane-port) "
                    ":CreateFile\n[WIN32](0002)",
                    0),
        0u)
        << r.err;
}

} // namespace
