// The console as a client of a LocoNet-over-TCP server: a name typed into the port box,
// connected, remembered, and the server's traffic in the monitor.
#include "platform/socket.hpp"
#include "tests/app/console_fixture.hpp"
#include "tests/platform/line_peer.hpp"

#include <QKeyEvent>
#include <future>
#include <poll.h>

using namespace ferrovane::app;
using namespace ferrovane::app::testing;
namespace pf = ferrovane::platform;

TEST_F(Console, ATypedLbServerNameConnectsAndIsRemembered) {
    pf::tcp_listener listener("127.0.0.1", 0);
    const std::string url = "lbserver://127.0.0.1:" + std::to_string(listener.port());
    open("COM1");
    port_box()->setFocus();
    port_box()->lineEdit()->selectAll();
    QTest::keyClicks(port_box()->lineEdit(), QString::fromStdString(url));
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    EXPECT_EQ(port_box()->count(), 5); // typed, not added to the list

    pollfd p{listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto server = listener.accept();
    ASSERT_TRUE(server);
    ferrovane::test::line_peer peer(std::move(*server));
    ASSERT_TRUE(peer.send("VERSION test\r\nRECEIVE 83 7C\r\n"));
    ASSERT_TRUE(wait_monitored(1));
    QTest::qWait(600); // the monitor timer's tick
    EXPECT_NE(monitor_text().find("OPC_GPON"), std::string::npos) << monitor_text();

    click(IDC_CONNECT);
    window.reset();
    open(""); // the remembered port, as the console starts without --port
    EXPECT_EQ(port_box()->currentText().toStdString(), url);
}

TEST_F(Console, AServerThatGoesAwayAndComesBackIsSaidInTheMonitor) {
    pf::tcp_listener listener("127.0.0.1", 0);
    const std::string url = "lbserver://127.0.0.1:" + std::to_string(listener.port());
    open(url);
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    const auto accept = [&] {
        pollfd p{listener.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        return listener.accept();
    };
    {
        auto first = accept();
        ASSERT_TRUE(first);
    } // closed by the server: the link tries again
    const auto shown = [&](std::string_view what) {
        for (int i = 0; i < 50 && monitor_text().find(what) == std::string::npos; ++i)
            QTest::qWait(100);
        return monitor_text().find(what) != std::string::npos;
    };
    EXPECT_TRUE(shown("LocoNet over TCP: connection to")) << monitor_text();
    EXPECT_NE(monitor_text().find("connecting again"), std::string::npos) << monitor_text();
    auto second = accept();
    ASSERT_TRUE(second);
    ferrovane::test::line_peer peer(std::move(*second));
    ASSERT_TRUE(peer.send("VERSION test\r\n"));
    EXPECT_TRUE(shown("LocoNet over TCP: connected again to")) << monitor_text();
    EXPECT_EQ(caption(), close_caption); // still connected: no port failure
    click(IDC_CONNECT);
}

TEST_F(Console, ServersFoundOnTheNetworkJoinThePortBoxWithoutMovingTheChoice) {
    pf::tcp_listener listener("127.0.0.1", 0);
    const std::string found = "lbserver://127.0.0.1:" + std::to_string(listener.port());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    open("COM2", [released, found] {
        released.wait(); // as a search that takes its time
        return std::vector<std::string>{found + " (layout-pc)", "COM1"};
    });
    EXPECT_EQ(port_box()->count(), 5); // the window is up before the search ends
    release.set_value();
    for (int i = 0; i < 50 && port_box()->count() == 5; ++i)
        QTest::qWait(50);
    ASSERT_EQ(port_box()->count(), 6); // COM1 was listed already
    EXPECT_EQ(port_box()->itemText(5).toStdString(), found + " (layout-pc)");
    EXPECT_EQ(port_box()->currentText().toStdString(), "COM2");
    // Chosen, it connects to the server, without its label.
    port_box()->setCurrentIndex(5);
    click(IDC_CONNECT);
    ASSERT_EQ(caption(), close_caption);
    pollfd p{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(listener.accept());
    click(IDC_CONNECT);
}
