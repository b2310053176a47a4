// The CV sheet's pieces on their own: the range, a sheet to a file and back, and a file that
// cannot be written leaving nothing behind.
#include "tests/tools/program_runner.hpp"
#include "tools/cv_sheet.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ferrovane::tools::parse_cv_range;
using ferrovane::tools::read_sheet;
using ferrovane::tools::sheet_row;
using ferrovane::tools::write_sheet;

// A directory of the test's own, and what it holds.
class CvSheetFile : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    ferrovane::test::scratch_dir dir_;
};

TEST(CvRange, EachCvOnceInTheOrderGiven) {
    const struct {
        const char* text;
        std::vector<int> cvs;
    } cases[] = {
        {"29", {29}},
        {"1-3,29", {1, 2, 3, 29}},
        {"29,1-3,2,3-4", {29, 1, 2, 3, 4}},
        {"1024", {1024}},
    };
    for (const auto& c : cases) {
        std::vector<int> cvs;
        EXPECT_EQ(parse_cv_range(c.text, cvs), std::nullopt) << c.text;
        EXPECT_EQ(cvs, c.cvs) << c.text;
    }
    for (const char* bad : {"", "1-", "-3", "x", "1,,2", "3-1", "0", "1025", "1-1025"}) {
        std::vector<int> cvs;
        EXPECT_NE(parse_cv_range(bad, cvs), std::nullopt) << bad;
    }
}

TEST_F(CvSheetFile, ASheetWrittenReadsBackTheSameFailedRowsIncluded) {
    const std::vector<sheet_row> rows = {{1, 3}, {2, std::nullopt}, {29, 6}, {1024, 255}};
    ASSERT_EQ(write_sheet(path("s.csv"), rows), std::nullopt);
    EXPECT_EQ(ferrovane::test::read_file(path("s.csv")),
              "cv,value,status\n1,3,ok\n2,,failed\n29,6,ok\n1024,255,ok\n");
    EXPECT_EQ(names(), std::vector<std::string>{"s.csv"});
    std::vector<sheet_row> back;
    ASSERT_EQ(read_sheet(path("s.csv"), back), std::nullopt);
    ASSERT_EQ(back.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(back[i].cv, rows[i].cv);
        EXPECT_EQ(back[i].value, rows[i].value);
    }
    // A file with nothing but blank lines has no header.
    std::ofstream(path("blank.csv")) << "\n  \r\n";
    EXPECT_EQ(read_sheet(path("blank.csv"), back),
              path("blank.csv") + ": no header 'cv,value,status'");
}

TEST_F(CvSheetFile, ASheetThatCannotBeWrittenLeavesNothingHalfWritten) {
    // A directory where the file should go: the rename at the end fails, and what was
    // written so far goes with it.
    fs::create_directory(path("taken"));
    EXPECT_EQ(write_sheet(path("taken"), {{1, 3}}), "cannot write " + path("taken"));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::is_empty(path("taken")));
    EXPECT_FALSE(ferrovane::tools::whole_file(path("taken")).is_open());
    EXPECT_EQ(write_sheet("/nonexistent/dir/s.csv", {}), "cannot write /nonexistent/dir/s.csv");
}

} // namespace
