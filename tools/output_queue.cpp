#include "tools/output_queue.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrovane::tools {

output_queue::output_queue(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
    // A pipe or a terminal gets a descriptor of its own opened non-blocking: setting the flag
    // on the inherited one would change it for the shell and whoever else shares it. Regular
    // files take every write at once; a socket cannot be opened again and stays blocking.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        own_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own_fd_ >= 0) fd_ = own_fd_;
    }
}

output_queue::~output_queue() {
    if (own_fd_ >= 0) ::close(own_fd_);
}

bool output_queue::end_entry() {
    if (buf_.size() - head_ <= limit_) return true;
    buf_.resize(mark_);
    ++dropped_;
    return false;
}

std::size_t output_queue::take_dropped_if_room() {
    if (dropped_ == 0 || buf_.size() - head_ > limit_ / 2) return 0;
    const std::size_t n = dropped_;
    dropped_ = 0;
    return n;
}

bool output_queue::write_some() {
    while (head_ < buf_.size()) {
        const ssize_t n = ::write(fd_, buf_.data() + head_, buf_.size() - head_);
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // Keep the queue from creeping forward through memory.
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    } else if (head_ > buf_.size() / 2) {
        buf_.erase(0, head_);
        head_ = 0;
    }
    return true;
}

output_queue::appender::int_type output_queue::appender::overflow(int_type c) {
    if (c != traits_type::eof()) s_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
}

std::streamsize output_queue::appender::xsputn(const char* p, std::streamsize n) {
    s_.append(p, static_cast<std::size_t>(n));
    return n;
}

} // namespace ferrovane::tools
