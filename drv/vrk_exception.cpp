#include "drv/vrk_exception.hpp"

#include "platform/system_error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

vrk_exception::vrk_exception(const char* text, std::uint32_t error_code, const char* file, int line)
    : text_{}, caption_{}, line_(line), error_code_(error_code) {
    std::snprintf(caption_, sizeof caption_, "%s(%d)", file, line);
    if (error_code == 0) {
        std::snprintf(text_, sizeof text_, "%s", text);
    } else {
        const std::string system = ferrovane::platform::system_message(error_code);
        std::snprintf(text_, sizeof text_, "%s\n[WIN32](%04x)%s", text, error_code, system.c_str());
    }
}

void vrk_exception::add_hint(const char* hint) noexcept {
    const std::size_t end = std::strlen(text_);
    std::snprintf(text_ + end, sizeof text_ - end, "\n%s", hint);
}

vrk_func_scope::vrk_func_scope(const char* label) noexcept : label_{} {
    std::snprintf(label_, sizeof label_, "%s", label);
}

const char* vrk_func_scope::format_message(const char* format, ...) noexcept {
    const std::size_t end = std::strlen(label_);
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(label_ + end, sizeof label_ - end, format, args);
    va_end(args);
    return label_;
}

namespace {

void print_on_stderr(const vrk_exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.caption(), e.text());
}

// The one presenter of the process: show() takes no argument, so it cannot be passed in.
struct presenter_slot {
    std::mutex lock;
    std::shared_ptr<const vrk_presenter> current;
};

presenter_slot& slot() {
    static presenter_slot s;
    return s;
}

} // namespace

vrk_presenter set_presenter(vrk_presenter presenter) {
    auto next = presenter ? std::make_shared<const vrk_presenter>(std::move(presenter)) : nullptr;
    presenter_slot& s = slot();
    std::lock_guard hold(s.lock);
    std::shared_ptr<const vrk_presenter> previous = std::exchange(s.current, std::move(next));
    return previous ? *previous : vrk_presenter{};
}

void vrk_exception::show() const {
    std::shared_ptr<const vrk_presenter> p;
    {
        presenter_slot& s = slot();
        std::lock_guard hold(s.lock);
        p = s.current;
    }
    // Called outside the lock: a presenter blocks until the user has closed its box.
    if (p) {
        (*p)(*this);
    } else {
        print_on_stderr(*this);
    }
}
