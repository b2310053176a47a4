// One QApplication for a test program, on the offscreen platform unless told otherwise.
#include <QApplication>
#include <gtest/gtest.h>

namespace {

class qt_environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    static inline char name_[] = "app_test";
    static inline char* argv_[] = {name_, nullptr};
    static inline int argc_ = 1;
    QApplication* app_ = nullptr;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new qt_environment);

} // namespace
