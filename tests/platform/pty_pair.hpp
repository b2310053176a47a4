// A real pseudo-terminal for the port tests: the test plays the far end on the master side
// and hands slave_path() to the code under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace ptytest {

class pty_pair {
public:
    pty_pair() {
        // Not openpty: <pty.h> pulls in <termios.h>, which the tests of termios2 cannot have.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[256] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal to be had");
        path_ = name;
    }
    ~pty_pair() { close_master(); }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    const std::string& slave_path() const { return path_; }
    int master() const { return master_; }

    void send(const std::vector<std::uint8_t>& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to the pty master failed");
    }
    // What the slave side wrote so far.
    std::vector<std::uint8_t> drain() const {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[256];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return out;
            out.insert(out.end(), buf, buf + n);
        }
    }
    // The far end goes away, as an unplugged adapter does.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

} // namespace ptytest
