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
// - a slave fd held open here keeps the tty (and the raw mode set on it) alive, so the
//   master never sees EIO or a hang-up between clients;
// - the exclusive flag a client sets (TIOCEXCL) would outlive its close on a pty, where a
//   real port forgets it at the last close, so it is cleared when the client has gone;
// - what the bus sends while nobody has the port open is dropped, as a closed port would.
// The client's opens and closes are seen through inotify. inotify merges identical notices
// that are still unread, so at every close the held fd is let go for a moment and the
// master asked whether any slave fd is still open; that answer supersedes the notices
// queued before it.
class pty_port {
public:
    enum class change { opened, closed };

    pty_port(); // throws std::system_error

    const std::string& slave_path() const { return path_; }
    int master_fd() const { return master_.get(); }
    int watch_fd() const { return watch_.get(); }
    bool client_open() const { return opens_ > 0; }
    // The pty can no longer be kept like a serial port; the bus replaces it with a new one.
    bool lost() const { return !holder_ || wd_ < 0; }

    // Takes the open/close notices; reports each time the client arrived or left.
    std::vector<change> take_notices();
    // Non-blocking; return the byte count, 0 when nothing can be moved now.
    std::size_t read(std::uint8_t* buf, std::size_t n);
    std::size_t write(const std::uint8_t* buf, std::size_t n);

private:
    bool still_open();
    void watch();

    unique_fd master_;
    unique_fd holder_;
    unique_fd watch_;
    int wd_ = -1;
    std::string path_;
    int opens_ = 0;
};

} // namespace ferrovane::sim
