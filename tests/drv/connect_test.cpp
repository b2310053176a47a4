// Opening and closing the port: each failure step that can be provoked, and the states after.
#include "platform/serial_port.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <system_error>

using namespace drvtest;

namespace {

// The exception conn_loconet raises for `port`, or nothing.
std::optional<vrk_exception> connect_failure(vrk_loconet_hub& hub, const std::string& port) {
    try {
        hub.connect(port);
        return std::nullopt;
    } catch (const vrk_exception& e) {
        return e;
    }
}

// Whether nobody holds the port: it can be opened (and is closed again at once).
bool port_free(const std::string& path) {
    try {
        ferrovane::platform::serial_port probe(path, 16457);
        return true;
    } catch (const ferrovane::platform::serial_open_error& e) {
        EXPECT_EQ(e.code().value(), EBUSY);
        return false;
    }
}

} // namespace

using Connect = wire_test;

TEST_F(Connect, NoSuchPortFailsAtTheOpenStepAndLeavesTheDriverClosed) {
    struct row {
        const char* port;
        const char* text;
    };
    const row rows[] = {
        {"COM99",
         "vrk_loconet::conn_loconet(COM99) :CreateFile\n[WIN32](0002)No such file or directory"},
        {"LOCONET",
         "vrk_loconet::conn_loconet(LOCONET) :CreateFile\n[WIN32](0002)No such file or directory"},
        {"/dev/ferrovane-none", "vrk_loconet::conn_loconet(/dev/ferrovane-none) "
                                ":CreateFile\n[WIN32](0002)No such file or directory"},
        {"/dev/null", "vrk_loconet::conn_loconet(/dev/null) "
                      ":GetCommState\n[WIN32](0019)Inappropriate ioctl for device"},
    };
    for (const row& r : rows) {
        const auto e = connect_failure(hub, r.port);
        ASSERT_TRUE(e.has_value()) << r.port;
        EXPECT_STREQ(e->text(), r.text);
        EXPECT_EQ(std::string(e->caption()).rfind("vrk_loconet_drv.cpp(", 0), 0u) << e->caption();
        EXPECT_FALSE(hub.connected());
    }
    hub.close(); // nothing to close: no effect
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
}

TEST_F(Connect, APortOpenElsewhereIsBusyAndTheFirstConnectionGoesOn) {
    connect();
    vrk_loconet_hub second;
    const auto e = connect_failure(second, bus.slave_path());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "vrk_loconet::conn_loconet(" + bus.slave_path() +
                             ") :CreateFile\n[WIN32](0010)Device or resource busy");
    EXPECT_EQ(e->error_code(), 16u);
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
}

TEST_F(Connect, ARateThatReadsBackOffIsRefusedWithoutASystemError) {
    hub.driver().set_rate_filter([](std::uint32_t) { return 19200u; });
    const auto e = connect_failure(hub, bus.slave_path());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(),
              "vrk_loconet::conn_loconet(" + bus.slave_path() + ") :not support BAUD_USER");
    EXPECT_EQ(e->error_code(), 0u);
    EXPECT_FALSE(hub.connected());
    EXPECT_TRUE(port_free(bus.slave_path())); // the port was closed again
    hub.driver().set_rate_filter({});
    connect();
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
}

TEST_F(Connect, CleanConnectCloseTwiceAndReconnect) {
    connect();
    EXPECT_TRUE(hub.connected());
    EXPECT_FALSE(port_free(bus.slave_path()));
    hub.close();
    EXPECT_FALSE(hub.connected());
    EXPECT_TRUE(port_free(bus.slave_path()));
    hub.close();
    EXPECT_FALSE(hub.connected());
    hub.connect(bus.slave_path()); // the contexts stay attached across connections
    EXPECT_EQ(outcome_of(cmd, read_slot(3)), "ok");
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPOFF)), "ok");
}

TEST_F(Connect, ConnectingWhileOpenClosesTheOldPortFirstEvenWhenTheNewOneFails) {
    connect();
    hub.connect(bus.slave_path()); // reopening the same port works: the old one closed first
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_TRUE(connect_failure(hub, "COM99").has_value());
    EXPECT_FALSE(hub.connected());
    EXPECT_TRUE(port_free(bus.slave_path()));
}

TEST_F(Connect, TheResolverProvidesItsOwnNames) {
    std::vector<std::string> asked;
    vrk_loconet_hub sim_hub([&](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        if (name == "SIM") return bus.slave_path();
        if (name == "SIM2") throw std::system_error(ENODEV, std::generic_category());
        return std::nullopt;
    });
    const auto e = connect_failure(sim_hub, "SIM2");
    ASSERT_TRUE(e.has_value());
    EXPECT_STREQ(e->text(),
                 "vrk_loconet::conn_loconet(SIM2) :CreateFile\n[WIN32](0013)No such device");
    const auto other = connect_failure(sim_hub, "COM99");
    ASSERT_TRUE(other.has_value());
    EXPECT_STREQ(
        other->text(),
        "vrk_loconet::conn_loconet(COM99) :CreateFile\n[WIN32](0002)No such file or directory");
    sim_hub.connect("SIM");
    sim_hub.attach(cmd);
    EXPECT_EQ(outcome_of(cmd, command(OPC_GPON)), "ok");
    EXPECT_EQ(asked, (std::vector<std::string>{"SIM2", "COM99", "SIM"}));
    sim_hub.close();
}

TEST_F(Connect, DestroyingAConnectedHubStopsTheThreadsAndClosesThePort) {
    {
        vrk_loconet_ctx local(true);
        vrk_loconet_hub local_hub;
        local_hub.connect(bus.slave_path());
        EXPECT_EQ(local_hub.attach(local), 1);
        EXPECT_FALSE(port_free(bus.slave_path()));
    }
    EXPECT_TRUE(port_free(bus.slave_path()));
}

TEST_F(Connect, AttachCountsEntriesAndCloseOnANeverConnectedHubDoesNothing) {
    vrk_loconet_hub idle;
    idle.close();
    vrk_loconet_ctx a(true), b(false);
    EXPECT_EQ(idle.attach(a), 1);
    EXPECT_EQ(idle.attach(b), 2);
    EXPECT_EQ(a.driver, &idle.driver());
    idle.detach(a);
    EXPECT_EQ(a.driver, &idle.driver()); // detaching leaves the reference
    EXPECT_EQ(idle.attach(a), 2);
    idle.detach(a);
    idle.detach(b);
}
