// The console as a client of a LocoNet-over-TCP server: a name typed into the port box,
// connected, remembered, and the server's traffic in the monitor.
#include "platform/socket.hpp"
#include "tests/app/console_fixture.hpp"
#include "tests/platform/line_peer.hpp"

#include <QKeyEvent>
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
