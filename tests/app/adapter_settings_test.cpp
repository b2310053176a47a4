// The console's adapter choice: saved with the port, taken from the command line before
// the saved one, and the port box's labels left off the port it connects to.
#include "app/console_app.hpp"
#include "app/ports.hpp"
#include "tests/app/console_fixture.hpp"

#include <fstream>

namespace ferrovane::app::testing {
namespace {

class ConsoleAdapter : public Console {
protected:
    ConsoleAdapter() : Console(buffered()) {}
    static sim::options buffered() {
        sim::options o = drvtest::fast();
        o.adapter = sim::adapter_kind::pr3;
        return o;
    }
    const vrk_link_settings& link() { return window->dlg().m_hub.driver().link_settings(); }
};

TEST(PortChoice, TheLabelIsNoPartOfThePort) {
    EXPECT_EQ(port_of_choice("/dev/serial/by-id/usb-X_PR3-if00 (PR3)"),
              "/dev/serial/by-id/usb-X_PR3-if00");
    EXPECT_EQ(port_of_choice("/dev/ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(port_of_choice("SIM"), "SIM");
}

TEST_F(ConsoleAdapter, TheSavedKindIsUsedAndSavedAgainWithThePort) {
    std::ofstream(ini) << "[SETTING]\nCOMMPORT=SIM\nADAPTER=pr3\nBAUD=19200\nFLOWCONTROL=0\n";
    open_connected();
    EXPECT_EQ(window->dlg().m_hub.driver().link_kind(), "pr3");
    EXPECT_EQ(link().baud, 19200u);
    EXPECT_FALSE(link().flow_control);
    // The PR3 got its mode message at connect.
    EXPECT_TRUE(bus.wait_message(sim::party::client, {0xD3, 0x10, 0x00}));
    const std::string saved = ferrovane::test::read_file(ini);
    EXPECT_NE(saved.find("ADAPTER=pr3"), std::string::npos) << saved;
    EXPECT_NE(saved.find("BAUD=19200"), std::string::npos) << saved;
    EXPECT_NE(saved.find("FLOWCONTROL=0"), std::string::npos) << saved;
}

TEST_F(ConsoleAdapter, ABadSavedKindIsSaidAndAutoUsed) {
    std::ofstream(ini) << "[SETTING]\nADAPTER=pr9\n";
    open("SIM");
    EXPECT_EQ(link().adapter, "auto");
    EXPECT_NE(monitor_text().find("unknown adapter kind 'pr9'"), std::string::npos)
        << monitor_text();
}

TEST(ConsoleArgs, AdapterOptionsAreTakenAndBadOnesRefused) {
    char a0[] = "--adapter", a1[] = "locobuffer", a2[] = "--no-flow-control", a3[] = "--port",
         a4[] = "SIM";
    char* ok[] = {a0, a1, a2, a3, a4};
    const app_args good = parse_args(ok);
    ASSERT_TRUE(good.link.has_value());
    EXPECT_EQ(good.link->adapter, "locobuffer");
    EXPECT_FALSE(good.link->flow_control);
    EXPECT_EQ(good.port, "SIM");
    char b0[] = "--baud=fast";
    char* bad[] = {b0};
    const app_args refused = parse_args(bad);
    EXPECT_EQ(refused.error, "--baud=fast");
    EXPECT_NE(refused.error_text.find("not a rate"), std::string::npos);
}

} // namespace
} // namespace ferrovane::app::testing
