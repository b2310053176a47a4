// The console program's command line, which works without a display.
#include "tests/tools/program_runner.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

const std::filesystem::path ferrovane =
    std::filesystem::path(FERROVANE_BINARY_DIR) / "bin/ferrovane";

TEST(ConsoleProgram, VersionNamesTheProductAndItsNumbers) {
    auto r = ferrovane::test::run_program(ferrovane, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ferrovane 1.0.0.1\n"
                     "ProductName: Ferrovane ｱﾌﾟﾘｹｰｼｮﾝ\n"
                     "ProductVersion: 1, 0, 0, 1\n"
                     "FileDescription: Ferrovane MFC ｱﾌﾟﾘｹｰｼｮﾝ\n"
                     "FileVersion: 1, 0, 0, 1\n"
                     "InternalName: Ferrovane\n"
                     "OriginalFilename: Ferrovane.EXE\n");
}

TEST(ConsoleProgram, HelpAndBadArguments) {
    auto help = ferrovane::test::run_program(ferrovane, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ferrovane [--port NAME]\n", 0), 0u);
    auto bad = ferrovane::test::run_program(ferrovane, {"--prot", "SIM"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("ferrovane: unknown argument '--prot'\n", 0), 0u);
    for (const char* missing : {"--port", "--port="}) {
        auto r = ferrovane::test::run_program(ferrovane, {missing});
        EXPECT_EQ(r.status, 2) << missing;
        EXPECT_EQ(r.err.rfind("ferrovane: --port needs a port name (COM1..COM4, a device path "
                              "or SIM)\n",
                              0),
                  0u)
            << r.err;
    }
}

TEST(ConsoleProgram, OpenRefusesWhatIsNoRecordingAndSaysWhy) {
    ferrovane::test::scratch_dir dir;
    const std::filesystem::path junk = dir.path() / "notes.txt";
    std::ofstream(junk) << "not a recording\n";
    for (const std::filesystem::path& file : {junk, dir.path() / "missing.rec"}) {
        auto r = ferrovane::test::run_program(
            "/usr/bin/env",
            {"QT_QPA_PLATFORM=offscreen", ferrovane.string(), "--open", file.string()});
        EXPECT_EQ(r.status, 1) << file;
        // The toolkit may say something of its own first.
        const std::size_t at = r.err.find("ferrovane: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(file.filename().string(), at), std::string::npos) << r.err;
    }
    auto bare = ferrovane::test::run_program(ferrovane, {"--open"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err.rfind("ferrovane: --open needs the file of a recording\n", 0), 0u);
}

TEST(ConsoleProgram, WithoutADisplaySaysWhatToDoInstead) {
    auto r = ferrovane::test::run_program("/usr/bin/env",
                                          {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                           "QT_QPA_PLATFORM", ferrovane.string(), "--port", "SIM"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ferrovane: no display to open the console's window on", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ferrovane-mon send --monitor SIM"), std::string::npos);
}

} // namespace
