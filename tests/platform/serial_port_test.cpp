// The serial port on a real pseudo-terminal, the test playing the adapter on the master side.
#include "platform/event.hpp"
#include "platform/serial_port.hpp"
#include "pty_pair.hpp"

#include <asm/termbits.h>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

using namespace std::chrono_literals;
namespace pf = ferrovane::platform;
using pf::serial_port;
using pf::serial_step;
using ptytest::pty_pair;

namespace {

constexpr std::uint32_t loconet = 16457;

termios2 settings_of(int fd) {
    termios2 t{};
    EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
    return t;
}

// Opens and returns the step and errno of the failure, or nothing when the port opened.
std::optional<std::pair<serial_step, int>> open_failure(const std::string& path,
                                                        serial_port::rate_filter filter = {}) {
    try {
        serial_port p(path, loconet, filter);
        return std::nullopt;
    } catch (const pf::serial_open_error& e) {
        return std::pair{e.step(), e.code().value()};
    }
}

// Waits until the port reports `n` bytes waiting (the pty hands them over asynchronously).
std::size_t wait_in_queue(serial_port& p, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    while ((seen = p.status().in_queue) < n && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    return seen;
}

} // namespace

TEST(SerialDevicePath, ByName) {
    struct row {
        const char* name;
        std::optional<std::string> path;
    };
    const row rows[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM3", "/dev/ttyS2"},
        {"com10", "/dev/ttyS9"},
        {"COM256", "/dev/ttyS255"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"COM0", std::nullopt},
        {"COM", std::nullopt},
        {"COM01", std::nullopt},
        {"COM1x", std::nullopt},
        {"COM-1", std::nullopt},
        {"COM12345", std::nullopt},
        {"ttyS0", std::nullopt},
        {"SIM", std::nullopt},
        {"", std::nullopt},
    };
    for (const row& r : rows)
        EXPECT_EQ(pf::serial_device_path(r.name), r.path) << r.name;
}

TEST(SerialPort, OpenFailuresNameTheirStepAndErrno) {
    EXPECT_EQ(open_failure("/dev/ferrovane-no-such-port"), std::pair(serial_step::open, ENOENT));
    // Not a terminal: opens, but has no line settings.
    EXPECT_EQ(open_failure("/dev/null"), std::pair(serial_step::get_line, ENOTTY));
}

TEST(SerialPort, IsExclusiveEvenWithinOneProcessAndFreeAgainAfterClose) {
    pty_pair pty;
    {
        serial_port first(pty.slave_path(), loconet);
        EXPECT_EQ(open_failure(pty.slave_path()), std::pair(serial_step::open, EBUSY));
    }
    EXPECT_EQ(open_failure(pty.slave_path()), std::nullopt);
}

TEST(SerialPort, SetsRaw8N1AtTheCustomRateAndRestoresTheSettingsOnClose) {
    pty_pair pty;
    const int keep = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(keep, 0);
    const termios2 before = settings_of(keep); // a fresh pty: canonical, echoing, 38400
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    {
        serial_port p(pty.slave_path(), loconet);
        const termios2 t = settings_of(p.fd());
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
        EXPECT_NE(t.c_cflag & (CREAD | CLOCAL), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_ospeed, 16457u);
        EXPECT_EQ(t.c_ispeed, 16457u);
        EXPECT_FALSE(p.low_latency()); // a pty has no such mode
    }
    const termios2 after = settings_of(keep);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
    ::close(keep);
}

TEST(SerialPort, RateReadBackMoreThanOnePointFivePercentOffIsRefusedWithoutErrno) {
    pty_pair pty;
    struct row {
        std::uint32_t read_back;
        bool accepted;
    };
    const row rows[] = {
        {16457, true},  {16703, true}, {16704, false},  {16211, true},
        {16210, false}, {9600, false}, {115200, false}, {0, false},
    };
    for (const row& r : rows) {
        const auto failure = open_failure(pty.slave_path(), [&](std::uint32_t got) {
            EXPECT_EQ(got, 16457u); // what the pty really read back
            return r.read_back;
        });
        if (r.accepted)
            EXPECT_EQ(failure, std::nullopt) << r.read_back;
        else
            EXPECT_EQ(failure, std::pair(serial_step::rate, 0)) << r.read_back;
    }
    // A refusal leaves nothing acquired: the port opens at once.
    EXPECT_EQ(open_failure(pty.slave_path()), std::nullopt);
}

TEST(SerialPort, DiscardsInputReceivedBeforeOpening) {
    pty_pair pty;
    {
        // Someone had the port open when a station talked; the bytes sit in its input.
        const int early = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(early, 0);
        termios2 raw = settings_of(early);
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        ASSERT_EQ(::ioctl(early, TCSETS2, &raw), 0);
        pty.send({0x83, 0x7C});
        pollfd arrived{early, POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);
        serial_port p(pty.slave_path(), loconet);
        ::close(early);
        pty.send({0x82, 0x7D});
        ASSERT_EQ(wait_in_queue(p, 2), 2u);
        std::uint8_t buf[16] = {};
        EXPECT_EQ(p.read(buf), 2u);
        EXPECT_EQ(buf[0], 0x82);
        EXPECT_EQ(buf[1], 0x7D);
    }
}

TEST(SerialPort, StatusCountsWaitingBytesAndReadTakesThem) {
    pty_pair pty;
    serial_port p(pty.slave_path(), loconet);
    EXPECT_EQ(p.status().in_queue, 0u);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(p.read(buf), 0u); // nothing waiting: no block, no bytes
    pty.send({0xBB, 0x03, 0x00, 0x47, 0x83});
    ASSERT_EQ(wait_in_queue(p, 5), 5u);
    EXPECT_EQ(p.read(std::span(buf, 3)), 3u);
    EXPECT_EQ(p.status().in_queue, 2u);
    EXPECT_EQ(p.read(buf), 2u);
    EXPECT_EQ(buf[0], 0x47);
    EXPECT_EQ(buf[1], 0x83);
    const pf::serial_status st = p.status();
    EXPECT_EQ(st.frame_errors + st.overruns + st.parity_errors + st.breaks, 0u);
}

TEST(SerialPort, StatusFailsWithEioOnceTheFarEndIsGone) {
    pty_pair pty;
    serial_port p(pty.slave_path(), loconet);
    pty.close_master();
    try {
        (void)p.status();
        ADD_FAILURE() << "status() succeeded on a hung-up port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
    }
}

TEST(SerialPort, WriteCompletesNoSoonerThanTheBytesWireTime) {
    pty_pair pty;
    serial_port p(pty.slave_path(), loconet);
    pf::event stop(pf::reset_mode::manual);
    const std::vector<std::uint8_t> slot_write = {0xEF, 0x0E, 0x03, 0x03, 0x03, 0x00, 0x00,
                                                  0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.write(slot_write, 10ms, stop));
    // 14 bytes of 10 bits at 16457 baud take 8.507 ms on the wire.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 8500us);
    EXPECT_EQ(pty.drain(), slot_write);
}

TEST(SerialPort, WriteWaitEndsWithTheStopEvent) {
    pty_pair pty;
    serial_port p(pty.slave_path(), loconet);
    pf::event stop(pf::reset_mode::manual, true);
    EXPECT_FALSE(p.write(std::vector<std::uint8_t>{0x83, 0x7C}, 10ms, stop));
    EXPECT_EQ(pty.drain(), (std::vector<std::uint8_t>{0x83, 0x7C})); // written all the same
}
