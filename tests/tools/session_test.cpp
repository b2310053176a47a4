// The subcommands' session shell: what it takes over while it lives and gives back after.
#include "tools/session.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

using ferrovane::tools::port_session;

bool blocked(int signal) {
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

TEST(port_session, takes_the_signals_and_the_presenter_and_gives_them_back) {
    int outer_calls = 0;
    const vrk_presenter before =
        set_presenter([&outer_calls](const vrk_exception&) { ++outer_calls; });
    ASSERT_FALSE(blocked(SIGTERM));
    {
        port_session s({"ferrovane-test", {}, {}});
        ASSERT_TRUE(s.ready());
        EXPECT_TRUE(blocked(SIGTERM) && blocked(SIGINT) && blocked(SIGHUP));
        EXPECT_FALSE(s.stop_requested());
        // Blocked, so it waits for the run's loop instead of ending the process.
        ::raise(SIGTERM);
        EXPECT_TRUE(s.stop_requested());
        EXPECT_FALSE(s.stop_requested()) << "a signal is taken once";

        ASSERT_TRUE(s.connect("SIM"));
        EXPECT_TRUE(s.hub().connected());
        EXPECT_FALSE(s.port_failed().is_set());
    }
    EXPECT_FALSE(blocked(SIGTERM));
    // The presenter in place again is the one from before the session.
    const vrk_presenter restored = set_presenter(before);
    ASSERT_TRUE(restored);
    restored(vrk_exception("a failure", 5, __FILE__, __LINE__));
    EXPECT_EQ(outer_calls, 1);
}

TEST(port_session, a_port_that_cannot_be_opened_is_told_in_the_programs_words) {
    port_session s({"ferrovane-test", {}, {}});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.connect("/nonexistent/ferrovane-port"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err.rfind("ferrovane-test: vrk_loconet::conn_loconet(/nonexistent/ferrovane-port)", 0), 0u)
        << err;
    EXPECT_FALSE(s.hub().connected());
}

} // namespace
