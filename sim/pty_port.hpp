// The pseudo-terminal that stands in for the serial port and its adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ferrovane::sim {

// An owned file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The master side of a pty pair, served by the bus, and what it takes to make the slave
// behave like a serial port across the client's opens and closes:
// - a slave fd held open here for good keeps the tty (and the raw mode set on it) alive,
//   so the master never sees EIO or a hang-up between clients;
// - the exclusive flag a client sets (TIOCEXCL) would outlive its close on a pty, where a
//   real port forgets it at the last close, so it is cleared whenever the client closes.
// Opens and closes are seen through inotify, which merges identical notices still unread:
// two opens in quick succession may count as one. The count is therefore only a hint, and
// nothing meant for a client is ever flushed or dropped on its word; bytes sent while the
// port is closed wait in the pty, as a client purging at open (PurgeComm) expects.
class pty_port {
public:
    enum class change { opened, closed };

    pty_port(); // throws std::system_error

    const std::string& slave_path() const { return path_; }
    int master_fd() const { return master_.get(); }
    int watch_fd() const { return watch_.get(); }
    bool client_open() const { return opens_ > 0; } // as far as the notices tell

    // Takes the open/close notices; reports each time the client arrived or left.
    std::vector<change> take_notices();
    // Non-blocking; return the byte count, 0 when nothing can be moved now.
    std::size_t read(std::uint8_t* buf, std::size_t n);
    std::size_t write(const std::uint8_t* buf, std::size_t n);

private:
    unique_fd master_;
    unique_fd holder_;
    unique_fd watch_;
    std::string path_;
    int opens_ = 0;
};

} // namespace ferrovane::sim
