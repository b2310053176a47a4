#include "msg/text_format.hpp"

#include <algorithm>
#include <cstring>

namespace ferrovane::msg {
namespace {

// Output that counts nothing beyond its room, as snprintf cuts a text.
class writer {
public:
    explicit writer(std::span<char> out)
        : p_(out.data()), end_(out.empty() ? out.data() : out.data() + out.size() - 1) {}

    void put(char c) {
        if (p_ < end_) *p_++ = c;
    }
    // The pieces are a few characters long: a loop costs less than a call.
    void put(const char* s, std::size_t n) {
        n = std::min(n, static_cast<std::size_t>(end_ - p_));
        if (n >= 16) {
            std::memcpy(p_, s, n);
            p_ += n;
            return;
        }
        for (const char* e = s + n; s != e;)
            *p_++ = *s++;
    }
    void put_string(const char* s) {
        while (*s != '\0' && p_ < end_)
            *p_++ = *s++;
    }
    void fill(char c, std::size_t n) {
        n = std::min(n, static_cast<std::size_t>(end_ - p_));
        std::memset(p_, c, n);
        p_ += n;
    }
    char* end() const { return p_; }

private:
    char* p_;
    char* end_;
};

// The digits of v in the given base, written backwards ending at `end`; their start.
char* digits_of(unsigned long long v, unsigned base, char* end) {
    static constexpr char digit[] = "0123456789ABCDEF";
    do {
        *--end = digit[v % base];
        v /= base;
    } while (v != 0);
    return end;
}

} // namespace

std::size_t format_text_args(std::span<char> out, const char* format,
                             std::initializer_list<text_arg> args) {
    if (out.empty()) return 0;
    writer w(out);
    const text_arg* next = args.begin();
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            // The literal run up to the next conversion, found inline (runs are short) and
            // copied at once.
            const char* stop = f + 1;
            while (*stop != '\0' && *stop != '%')
                ++stop;
            w.put(f, static_cast<std::size_t>(stop - f));
            f = stop - 1;
            continue;
        }
        ++f;
        if (*f == '%') {
            w.put('%');
            continue;
        }
        bool left = false, zeros = false;
        for (;; ++f) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zeros = true;
            else
                break;
        }
        std::size_t width = 0;
        for (; *f >= '0' && *f <= '9'; ++f)
            width = width * 10 + static_cast<std::size_t>(*f - '0');
        const char conv = *f;
        if (conv == '\0') break;
        const text_arg none{0};
        const text_arg& a = next != args.end() ? *next++ : none;

        char buf[24];
        const char* body = buf;
        std::size_t len = 0;
        bool negative = false;
        if (conv == 's') {
            body = a.is_text ? (a.text ? a.text : "(null)") : "";
            if (width == 0) { // the common case needs no length
                w.put_string(body);
                continue;
            }
            len = std::strlen(body);
            zeros = false; // the flag means nothing for strings
        } else {
            const long long v = a.is_text ? 0 : a.number;
            char* const end = buf + sizeof buf;
            if (conv == 'X') {
                body = digits_of(static_cast<unsigned>(v), 16, end);
            } else {
                negative = v < 0;
                const unsigned long long mag = negative ? 0ULL - static_cast<unsigned long long>(v)
                                                        : static_cast<unsigned long long>(v);
                body = digits_of(mag, 10, end);
            }
            len = static_cast<std::size_t>(end - body);
        }
        const std::size_t shown = len + (negative ? 1 : 0);
        const std::size_t pad = width > shown ? width - shown : 0;
        if (left) {
            if (negative) w.put('-');
            w.put(body, len);
            w.fill(' ', pad);
        } else if (zeros) {
            if (negative) w.put('-');
            w.fill('0', pad);
            w.put(body, len);
        } else {
            w.fill(' ', pad);
            if (negative) w.put('-');
            w.put(body, len);
        }
    }
    *w.end() = '\0';
    return static_cast<std::size_t>(w.end() - out.data());
}

} // namespace ferrovane::msg
