// Records the warning boxes the console would show, from any thread, without showing them.
#pragma once

#include <mutex>
#include <string>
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

private:
    mutable std::mutex lock_;
    std::vector<recorded_box> boxes_;
};
