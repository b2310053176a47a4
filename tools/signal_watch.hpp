// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE for the tools that hold a port open.
#pragma once

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ferrovane::tools {

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) as a descriptor: blocked before any thread
// starts, so that no thread takes them, and read by the main loop. SIGPIPE is ignored
// meanwhile: a reader that goes away (`| head`) must end the run through the failed write,
// which closes the port, rather than kill the process with the port still set up for the bus.
class signal_watch {
public:
    signal_watch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
    }
    ~signal_watch() {
        ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
        if (fd_ >= 0) ::close(fd_);
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;
    int fd() const { return fd_; }
    // True when one of them is waiting to be taken.
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Takes the pending signal, so that it is not delivered once unblocked.
    void take() const {
        signalfd_siginfo info;
        [[maybe_unused]] const auto n = ::read(fd_, &info, sizeof info);
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    struct sigaction previous_pipe_ {};
    int fd_ = -1;
};

} // namespace ferrovane::tools
