#include "drv/vrk_exception.hpp"
#include "drv_test_support.hpp"

#include <gtest/gtest.h>

TEST(VrkException, TextAndCaptionLayout) {
    struct row {
        std::uint32_t code;
        int line;
        const char* given;
        const char* text;
        const char* caption;
    };
    const row rows[] = {
        {0, 7, "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail",
         "vrk_loconet_ctx::send_cmdSend(OPC_GPON) Fail", "vrk_loconet_drv.cpp(7)"},
        {2, 120, "vrk_loconet::conn_loconet(COM9) :CreateFile",
         "vrk_loconet::conn_loconet(COM9) :CreateFile\n[WIN32](0002)No such file or directory",
         "vrk_loconet_drv.cpp(120)"},
        {995, 1, "x", "x\n[WIN32](03e3)Unknown error 995", "vrk_loconet_drv.cpp(1)"},
        {65536, 0, "x", "x\n[WIN32](10000)Unknown error 65536", "vrk_loconet_drv.cpp(0)"},
        {16, 33, "x", "x\n[WIN32](0010)Device or resource busy", "vrk_loconet_drv.cpp(33)"},
    };
    for (const row& r : rows) {
        const vrk_exception e(r.given, r.code, "vrk_loconet_drv.cpp", r.line);
        EXPECT_STREQ(e.text(), r.text);
        EXPECT_STREQ(e.caption(), r.caption);
        EXPECT_EQ(e.line(), r.line);
        EXPECT_EQ(e.error_code(), r.code);
    }
}

TEST(VrkException, ACopyShowsTheSameBox) {
    drvtest::recording_presenter shown;
    const vrk_exception original("vrk_loconet_drv::rxproc ClearCommError", 5, "vrk_loconet_drv.cpp",
                                 42);
    const vrk_exception copy(original);
    original.show();
    copy.show();
    const auto boxes = shown.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "vrk_loconet_drv.cpp(42)");
    EXPECT_EQ(boxes[0].text,
              "vrk_loconet_drv::rxproc ClearCommError\n[WIN32](0005)Input/output error");
    EXPECT_EQ(boxes[1].caption, boxes[0].caption);
    EXPECT_EQ(boxes[1].text, boxes[0].text);
}

TEST(VrkException, AHintGoesOnALineOfItsOwn) {
    vrk_exception e("vrk_loconet::conn_loconet(/dev/ttyUSB0) :CreateFile", 13, "f.cpp", 3);
    e.add_hint("Join the group.");
    EXPECT_STREQ(
        e.text(),
        "vrk_loconet::conn_loconet(/dev/ttyUSB0) :CreateFile\n[WIN32](000d)Permission denied\n"
        "Join the group.");
}

TEST(VrkException, OverlongTextIsCutAtItsField) {
    const std::string long_text(5000, 'a');
    const vrk_exception e(long_text.c_str(), 0, std::string(600, 'f').c_str(), 1);
    EXPECT_EQ(std::string(e.text()), std::string(4095, 'a'));
    EXPECT_EQ(std::string(e.caption()).size(), 511u);
}

TEST(VrkException, TheDefaultPresenterPrintsCaptionAndTextOnStderr) {
    const vrk_presenter installed = set_presenter({});
    testing::internal::CaptureStderr();
    vrk_exception("vrk_loconet_ctx::send_cmdSend(OPC_GPON) Timeout Error", 0, "vrk_loconet_drv.cpp",
                  9)
        .show();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vrk_loconet_drv.cpp(9): vrk_loconet_ctx::send_cmdSend(OPC_GPON) Timeout Error\n");
    set_presenter(installed);
}

TEST(VrkFuncScope, DetailsAccumulateAfterTheLabel) {
    vrk_func_scope scope("vrk_loconet::conn_loconet");
    EXPECT_STREQ(scope.format_message("(%s) :CreateFile", "COM3"),
                 "vrk_loconet::conn_loconet(COM3) :CreateFile");
    EXPECT_STREQ(scope.format_message("(rxsize=%d txsize=%d)", 2048, 256),
                 "vrk_loconet::conn_loconet(COM3) :CreateFile(rxsize=2048 txsize=256)");
    EXPECT_STREQ(scope.label(),
                 "vrk_loconet::conn_loconet(COM3) :CreateFile(rxsize=2048 txsize=256)");
}
