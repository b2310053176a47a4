// The settings file, on real files in a fresh directory per test.
#include "app/vrk_profile.hpp"
#include "tests/tools/program_runner.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void spit(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

class ProfileFile : public ::testing::Test {
protected:
    ferrovane::test::scratch_dir dir;
    fs::path ini = dir.path() / "ferrovane.ini";
    vrk_profile profile{ini};
};

TEST_F(ProfileFile, MissingFileGivesTheDefaultAndReadingCreatesNothing) {
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", "COM1"), "COM1");
    EXPECT_FALSE(fs::exists(ini));
}

TEST_F(ProfileFile, FirstWriteCreatesFileSectionAndKey) {
    EXPECT_TRUE(profile.put_string("SETTING", "COMMPORT", "COM2"));
    EXPECT_EQ(ferrovane::test::read_file(ini), "[SETTING]\nCOMMPORT=COM2\n");
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", "COM1"), "COM2");
    EXPECT_EQ(vrk_profile(ini).get_string("SETTING", "COMMPORT", "COM1"), "COM2");
}

TEST_F(ProfileFile, LineBreaksAreStoredEscapedOnOneLine) {
    ASSERT_TRUE(profile.put_string("SETTING", "COMMPORT", "a\r\nb"));
    EXPECT_EQ(ferrovane::test::read_file(ini), "[SETTING]\nCOMMPORT=a\\r\\nb\n");
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", ""), "a\r\nb");
}

struct read_case {
    const char* name;
    std::string content;
    std::string expected;
};
void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.name;
}

class ProfileRead : public ProfileFile, public ::testing::WithParamInterface<read_case> {};

TEST_P(ProfileRead, Reads) {
    spit(ini, GetParam().content);
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", "COM1"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    ::testing::Values(
        read_case{"Plain", "[SETTING]\nCOMMPORT=COM3\n", "COM3"},
        read_case{"NamesIgnoreCase", "[setting]\r\ncommPort = COM4 \r\n", "COM4"},
        read_case{"HandWrittenEscapes", "[SETTING]\nCOMMPORT=x\\ny\\rz\n", "x\ny\rz"},
        read_case{"BackslashAloneStays", "[SETTING]\nCOMMPORT=C:\\dev\\x\n", "C:\\dev\\x"},
        read_case{"QuotesDropped", "[SETTING]\nCOMMPORT=\"COM2\"\n", "COM2"},
        read_case{"KeyInOtherSection", "[OTHER]\nCOMMPORT=COM2\n[SETTING]\nX=1\n", "COM1"},
        read_case{"FirstSectionOnly", "[SETTING]\nX=1\n[SETTING]\nCOMMPORT=COM2\n", "COM1"},
        read_case{"EmptyValue", "[SETTING]\nCOMMPORT=\n", ""},
        read_case{"NoFinalLineBreak", "[SETTING]\nCOMMPORT=COM2", "COM2"},
        read_case{"CommentedOut", "[SETTING]\n;COMMPORT=COM2\n", "COM1"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProfileFile, LongValueIsCutTo2047CharactersBeforeUnescaping) {
    spit(ini, "[SETTING]\nCOMMPORT=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", ""), std::string(2047, 'x'));
    // the cut falls between the two characters of an escape, which then stays undone
    spit(ini, "[SETTING]\nCOMMPORT=" + std::string(2046, 'y') + "\\n\n");
    EXPECT_EQ(profile.get_string("SETTING", "COMMPORT", ""), std::string(2046, 'y') + "\\");
}

TEST_F(ProfileFile, WritingKeepsEveryOtherLine) {
    spit(ini, "; ferrovane\r\n"
              "[Window]\r\n"
              "x=10\r\n"
              "not a key line\r\n"
              "\r\n"
              "[setting]\r\n"
              "Other = kept  as is\r\n"
              "CommPort=COM1\r\n"
              "\r\n"
              "[Tail]\r\n"
              "z=1");
    ASSERT_TRUE(profile.put_string("SETTING", "COMMPORT", "SIM"));
    ASSERT_TRUE(profile.put_string("SETTING", "NEWKEY", "v"));
    ASSERT_TRUE(profile.put_string("Tail", "y", "2"));
    ASSERT_TRUE(profile.put_string("Fresh", "k", "w"));
    EXPECT_EQ(ferrovane::test::read_file(ini), "; ferrovane\r\n"
                                               "[Window]\r\n"
                                               "x=10\r\n"
                                               "not a key line\r\n"
                                               "\r\n"
                                               "[setting]\r\n"
                                               "Other = kept  as is\r\n"
                                               "CommPort=SIM\r\n"
                                               "NEWKEY=v\r\n"
                                               "\r\n"
                                               "[Tail]\r\n"
                                               "z=1\r\n"
                                               "y=2\r\n"
                                               "[Fresh]\r\n"
                                               "k=w\r\n");
}

TEST_F(ProfileFile, FailedWriteReturnsFalseAndLeavesNothing) {
    vrk_profile nowhere(dir.path() / "missing-dir" / "ferrovane.ini");
    EXPECT_FALSE(nowhere.put_string("SETTING", "COMMPORT", "COM2"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing-dir"));

    // names that would break the line structure are refused, and the file stays as it was
    ASSERT_TRUE(profile.put_string("SETTING", "COMMPORT", "COM2"));
    EXPECT_FALSE(profile.put_string("SET]TING", "COMMPORT", "x"));
    EXPECT_FALSE(profile.put_string("SETTING", "COMM=PORT", "x"));
    EXPECT_FALSE(profile.put_string("SETTING", "", "x"));
    EXPECT_EQ(ferrovane::test::read_file(ini), "[SETTING]\nCOMMPORT=COM2\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ProfilePath, IsTheExecutableWithItsExtensionReplaced) {
    EXPECT_EQ(profile_path_for("/opt/fv/bin/ferrovane"), fs::path("/opt/fv/bin/ferrovane.ini"));
    EXPECT_EQ(profile_path_for("/opt/fv.d/Ferrovane.exe"), fs::path("/opt/fv.d/Ferrovane.ini"));
    EXPECT_EQ(vrk_profile().path(), fs::path(FERROVANE_BINARY_DIR) / "tests/app/profile_test.ini");
}

// A copy of a program under another name, in another directory, uses the file of its new name.
TEST(ProfilePath, CopiedExecutableUsesItsOwnName) {
    ferrovane::test::scratch_dir dir;
    fs::path copy = dir.path() / "renamed-console";
    fs::copy_file(FERROVANE_PROFILE_PROBE, copy);
    const auto run = ferrovane::test::run_program(copy, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, (dir.path() / "renamed-console.ini").string() + "\n");
}

// Where a copy of the program keeps its settings, run as a user who cannot write a directory
// that is read-only (root could: then the copy runs as nobody).
class SettingsPlace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(tree.path(), fs::perms::all, fs::perm_options::add);
        fs::create_directories(program_dir);
        fs::create_directories(home);
        fs::permissions(home, fs::perms::all);
        fs::copy_file(FERROVANE_PROFILE_PROBE, program);
    }
    void TearDown() override {
        fs::permissions(program_dir, fs::perms::owner_all, fs::perm_options::add);
    }
    // Runs the copy with only the given environment and asks it to store a port.
    ferrovane::test::program_result run(const std::vector<std::string>& env) {
        std::vector<std::string> args;
        if (::geteuid() == 0)
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        args.insert(args.end(), {"/usr/bin/env", "-i"});
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {program.string(), "put", "COM3"});
        const std::string first = args.front();
        args.erase(args.begin());
        return ferrovane::test::run_program(first, args);
    }

    ferrovane::test::scratch_dir tree;
    fs::path program_dir = tree.path() / "bin";
    fs::path program = program_dir / "ferrovane";
    fs::path home = tree.path() / "home";
};

TEST_F(SettingsPlace, WritableProgramDirectoryKeepsTheFileBesideTheProgram) {
    fs::permissions(program_dir, fs::perms::all);
    const auto r = run({"HOME=" + home.string()});
    EXPECT_EQ(r.out, "stored\n" + (program_dir / "ferrovane.ini").string() + "\n") << r.err;
    EXPECT_EQ(ferrovane::test::read_file(program_dir / "ferrovane.ini"),
              "[SETTING]\nCOMMPORT=COM3\n");
}

TEST_F(SettingsPlace, ReadOnlyProgramDirectoryUsesTheUsersConfigDirectory) {
    fs::permissions(program_dir, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path xdg = home / "xdg";
    const std::pair<std::vector<std::string>, fs::path> cases[] = {
        {{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + xdg.string()}, xdg},
        {{"HOME=" + home.string()}, home / ".config"},
        {{"HOME=" + home.string(), "XDG_CONFIG_HOME=relative/dir"}, home / ".config"},
    };
    for (const auto& [env, config] : cases) {
        const fs::path file = config / "ferrovane" / "ferrovane.ini";
        const auto r = run(env);
        EXPECT_EQ(r.out, "stored\n" + file.string() + "\n") << r.err;
        EXPECT_EQ(ferrovane::test::read_file(file), "[SETTING]\nCOMMPORT=COM3\n");
        EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all,
                  fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(program_dir / "ferrovane.ini"));
    }
}

TEST(SettingsPlaceOfAnInstalledProgram, IsTheUsersConfigDirectoryEvenWhereItCouldWrite) {
    // /usr/bin can be written by root, who runs these tests here: still no settings there.
    const ferrovane::test::scratch_dir xdg;
    ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
    for (const char* program : {"/usr/bin/ferrovane", "/usr/local/bin/ferrovane"}) {
        const auto where = settings_location_for(program);
        EXPECT_EQ(where.file, xdg.path() / "ferrovane" / "ferrovane.ini") << program;
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
