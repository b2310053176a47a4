// --adapter, --baud and --no-flow-control as a user meets them: ferrovane-mon send against
// ferrovane-sim serving each interface kind, and against SIM in this process.
#include "tests/tools/sim_process.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ferrovane::test::send;
using ferrovane::test::sim_process;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

} // namespace

// The option is taken before PORT, between the commands and after them alike: a kind not
// taken would leave the buffered interfaces' echo unread ("Fail").
TEST(AdapterOption, EachKindSendsThroughItsSimulatedInterface) {
    struct row {
        const char* kind;
        std::vector<std::string> args; // PORT goes first
    };
    const row rows[] = {
        {"ms100", {"--adapter", "ms100", "", "power-on", "read-slot", "3"}},
        {"locobuffer", {"", "power-on", "--adapter", "locobuffer", "read-slot", "3"}},
        {"pr3", {"", "power-on", "read-slot", "3", "--adapter=pr3"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.kind);
        sim_process sim({"--adapter", w.kind});
        std::vector<std::string> args = w.args;
        for (std::string& a : args)
            if (a.empty()) a = sim.port();
        const auto r = send(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("slot(  3)"), std::string::npos) << r.out;
    }
}

TEST(AdapterOption, SimInThisProcessTakesTheKind) {
    const auto r = send({"--adapter=pr3", "--baud", "115200", "SIM", "power-on", "cv-read", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(AdapterOption, NoEchoSaysWhichKindWasUsedAndSuggestsTheOther) {
    struct row {
        const char* sim_kind;
        std::vector<std::string> options;
        const char* advice;
    };
    const row rows[] = {
        {"locobuffer", {"--adapter", "locobuffer"}, "--adapter ms100"},
        {"ms100", {}, "--adapter locobuffer"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.sim_kind);
        sim_process sim({"--adapter", w.sim_kind, "--fault", "no-echo"});
        std::vector<std::string> args = w.options;
        args.insert(args.end(), {sim.port(), "power-on"});
        const auto r = send(args);
        EXPECT_EQ(r.status, 1);
        const auto err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0], "ferrovane-mon send: vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail");
        EXPECT_NE(err[1].find(w.advice), std::string::npos) << err[1];
    }
}

TEST(AdapterOption, BadValuesAreRefusedBeforeAnythingIsSent) {
    struct row {
        std::vector<std::string> args;
        const char* error;
    };
    const row rows[] = {
        {{"--adapter", "ms200", "SIM", "power-on"}, "unknown adapter kind 'ms200'"},
        {{"--baud", "fast", "SIM", "power-on"}, "--baud 'fast' is not a rate"},
        {{"--baud", "0", "SIM", "power-on"}, "--baud '0' is not a rate"},
        {{"SIM", "power-on", "--adapter"}, "--adapter needs a KIND"}, // after PORT as before it
        {{"SIM", "power-on", "--adapter=ms200"}, "unknown adapter kind 'ms200'"},
        {{"--adapter"}, "--adapter needs a KIND"},
    };
    for (const row& w : rows) {
        const auto r = send(w.args);
        EXPECT_EQ(r.status, 2) << w.args[0];
        EXPECT_NE(r.err.find(w.error), std::string::npos) << r.err;
    }
}
