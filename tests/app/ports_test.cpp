// The port box's choices, from a device tree made for the test.
#include "app/ports.hpp"
#include "tests/tools/program_runner.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(PortChoices, ComPortsThenAdaptersByStableNameThenSim) {
    ferrovane::test::scratch_dir dev;
    fs::create_directories(dev.path() / "serial" / "by-id");
    for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "null"})
        std::ofstream(dev.path() / n).put('\0');
    fs::create_symlink("../../ttyUSB0",
                       dev.path() / "serial/by-id/usb-FTDI_LocoBuffer_A1-if00-port0");
    const std::string d = dev.path().string();
    EXPECT_EQ(ferrovane::app::port_choices(dev.path()),
              (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4",
                                        d + "/serial/by-id/usb-FTDI_LocoBuffer_A1-if00-port0",
                                        d + "/ttyACM0", d + "/ttyUSB1", "SIM"}));
}

TEST(PortChoices, NoAdaptersLeavesComPortsAndSim) {
    ferrovane::test::scratch_dir dev;
    EXPECT_EQ(ferrovane::app::port_choices(dev.path()),
              (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "SIM"}));
}
