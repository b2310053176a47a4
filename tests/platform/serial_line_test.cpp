// The line options as the kernel holds them on a real pseudo-terminal: rate by its standard
// code or as a custom one, RTS/CTS on or off, and the saved line back at close.
#include "platform/serial_port.hpp"
#include "pty_pair.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pf = ferrovane::platform;
using ptytest::pty_pair;

namespace {

termios2 line_of(int fd) {
    termios2 t{};
    EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
    return t;
}

} // namespace

TEST(SerialLine, RateAndFlowControlReachTheLine) {
    struct row {
        pf::serial_line line;
        tcflag_t code; // CBAUD as set
    };
    const row rows[] = {
        {{16457, false, false}, BOTHER}, // the plain adapter, as it always was
        {{19200, true, true}, B19200},     {{57600, true, true}, B57600},
        {{57600, false, true}, B57600}, // --no-flow-control
        {{115200, false, false}, B115200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line.baud);
        pty_pair pty;
        pf::serial_port port(pty.slave_path(), r.line);
        const termios2 t = line_of(port.fd());
        EXPECT_EQ(t.c_cflag & CBAUD, r.code);
        EXPECT_EQ(t.c_ospeed, r.line.baud);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, r.line.rts_cts);
        EXPECT_EQ(port.rts_cts(), r.line.rts_cts);
        EXPECT_EQ(port.baud(), r.line.baud);
        // A pty has no modem lines: raising them is no failure, and CTS is unknown.
        EXPECT_FALSE(port.cts().has_value());
    }
}

TEST(SerialLine, TheOldConstructorKeepsTheCustomRateWithoutFlowControl) {
    pty_pair pty;
    pf::serial_port port(pty.slave_path(), 16457);
    const termios2 t = line_of(port.fd());
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST(SerialLine, CloseRestoresTheLineAsFound) {
    pty_pair pty;
    // A plain handle on the slave keeps its settings readable around the port's life.
    const int plain = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    const termios2 before = line_of(plain);
    {
        pf::serial_port port(pty.slave_path(), pf::serial_line{57600, true, true});
        ASSERT_NE(line_of(plain).c_cflag & CRTSCTS, 0u);
    }
    const termios2 after = line_of(plain);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
    ::close(plain);
}

TEST(SerialLine, StandardRates) {
    for (const std::uint32_t b : {19200u, 57600u, 115200u})
        EXPECT_TRUE(pf::serial_standard_rate(b)) << b;
    for (const std::uint32_t b : {16457u, 16600u, 0u})
        EXPECT_FALSE(pf::serial_standard_rate(b)) << b;
}
