// Records the warning boxes the console would show, from any thread, without showing them.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct recorded_box {
    std::string title;
    std::string text;
};

class box_recorder {
public:
    void add(const std::string& title, const std::string& text) {
        std::lock_guard g(lock_);
        boxes_.push_back({title, text});
    }
    std::vector<recorded_box> boxes() const {
        std::lock_guard g(lock_);
        return boxes_;
    }
    std::size_t count() const {
        std::lock_guard g(lock_);
        return boxes_.size();
    }
    void clear() {
        std::lock_guard g(lock_);
        boxes_.clear();
    }
    // Waits, keeping the user-interface thread's events flowing, until n boxes are in.
    bool wait_count(std::size_t n,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (count() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::yield();
        }
        return true;
    }

private:
    mutable std::mutex lock_;
    std::vector<recorded_box> boxes_;
};
