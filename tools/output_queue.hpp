// The output of a program that must not block on it: entries are queued up to a bound and
// written as the reader takes them, without blocking when the output is a pipe or a
// terminal. An entry that does not fit is dropped and counted, so that a reader who falls
// behind costs bounded memory and a stopped terminal never holds the program.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace ferrovane::tools {

class output_queue {
public:
    static constexpr std::size_t default_limit = 256 * 1024;

    explicit output_queue(int fd, std::size_t limit = default_limit);
    ~output_queue();
    output_queue(const output_queue&) = delete;
    output_queue& operator=(const output_queue&) = delete;

    // Where an entry is written, between begin_entry and end_entry.
    std::ostream& stream() { return stream_; }
    void begin_entry() { mark_ = buf_.size(); }
    // Keeps the entry when the queue has room for it; otherwise drops and counts it: false.
    bool end_entry();
    // The count of entries dropped since the last call, once the queue has room again for
    // the line that reports them; 0 otherwise.
    std::size_t take_dropped_if_room();

    bool pending() const { return head_ < buf_.size(); }
    // The descriptor to wait on for POLLOUT.
    int fd() const { return fd_; }
    // Writes what the output takes now. False when the output failed (its reader went away);
    // errno then says why.
    bool write_some();

private:
    class appender : public std::streambuf {
    public:
        explicit appender(std::string& s) : s_(s) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* p, std::streamsize n) override;

    private:
        std::string& s_;
    };

    int fd_;
    int own_fd_ = -1; // a non-blocking descriptor of our own for the same pipe or terminal
    std::size_t limit_;
    std::string buf_;
    std::size_t head_ = 0; // bytes of buf_ already written
    std::size_t mark_ = 0;
    std::size_t dropped_ = 0;
    appender appender_{buf_};
    std::ostream stream_{&appender_};
};

} // namespace ferrovane::tools
