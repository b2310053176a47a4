#include "platform/system_error.hpp"

#include <gtest/gtest.h>

using ferrovane::platform::system_message;

TEST(SystemMessage, IsTheSystemsTextForTheCode) {
    EXPECT_EQ(system_message(2), "No such file or directory");
    EXPECT_EQ(system_message(13), "Permission denied");
    EXPECT_EQ(system_message(16), "Device or resource busy");
    EXPECT_EQ(system_message(65536), "Unknown error 65536");
}
