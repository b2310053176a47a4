// The one error type of the driver, the label an operation builds its error text from, and
// the presenter through which an error reaches the user.
//
//   vrk_func_scope scope("vrk_loconet::conn_loconet");
//   vrk_exception e(scope.format_message("(%s) :CreateFile", "COM3"), 2, "vrk_loconet_drv.cpp",
//   90); e.text()    -> "vrk_loconet::conn_loconet(COM3) :CreateFile\n[WIN32](0002)No such file or
//   directory" e.caption() -> "vrk_loconet_drv.cpp(90)"
#pragma once

#include <cstdint>
#include <functional>

class vrk_exception {
public:
    // A non-zero error_code (an errno value) adds a line: "[WIN32](%04x)" and the system's
    // text for the code.
    vrk_exception(const char* text, std::uint32_t error_code, const char* file, int line);
    vrk_exception(const vrk_exception&) = default;
    vrk_exception& operator=(const vrk_exception&) = default;
    virtual ~vrk_exception() = default;

    const char* text() const noexcept { return text_; }
    const char* caption() const noexcept { return caption_; } // "file(line)"
    int line() const noexcept { return line_; }
    std::uint32_t error_code() const noexcept { return error_code_; }

    // Adds a line of advice below the text (as far as the text field holds it).
    void add_hint(const char* hint) noexcept;

    // Hands the exception to the process's presenter; returns when the user has seen it.
    void show() const;

private:
    char text_[4096];
    char caption_[512];
    std::int32_t line_;
    std::uint32_t error_code_;
};

// An operation's label; the detail of a failure is appended to it.
class vrk_func_scope {
public:
    explicit vrk_func_scope(const char* label) noexcept;
    virtual ~vrk_func_scope() = default;
    vrk_func_scope(const vrk_func_scope&) = delete;
    vrk_func_scope& operator=(const vrk_func_scope&) = delete;

    // Appends the printf-formatted detail directly after what the label holds and returns
    // the whole label; valid while the scope lives. Details accumulate.
    [[gnu::format(printf, 2, 3)]] const char* format_message(const char* format, ...) noexcept;
    const char* label() const noexcept { return label_; }

private:
    char label_[4096];
};

// Shows an exception to the user: the console a warning box on its user-interface thread
// (blocking the calling thread until it is closed), the command-line tools standard error,
// tests a recorder. May be called from any thread, and from several at once. The driver lets
// an I/O thread that waits in its box go when the port is closed, so a presenter must not
// rely on the driver and must stay usable for as long as such a box can be open.
using vrk_presenter = std::function<void(const vrk_exception&)>;

// Installs the process's presenter and returns the one it replaces; an empty one restores the
// default, which prints the caption and the text on standard error.
vrk_presenter set_presenter(vrk_presenter presenter);
