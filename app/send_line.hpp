// The bus monitor's send line: a message in hex or one of send's commands, read and checked as
// `ferrovane-mon send` reads a script line, sent through a context of its own on a thread of
// its own (so the window never waits), repeated a number of times at an interval, each send's
// verdict in send's words beside the line with its reply's monitor text.
//
//   "B0 05 30"      -> "B0 05 30 7A: confirmed"
//   "read-slot 3"   -> "read-slot 3: answered", and the reply's text below
//   "BB 03 00 00"   -> "raw: ... the checksum is 47" beside the line; nothing sent
//   "read-slot 3", 10 times -> "read-slot 3: 10 of 10: 10 answered"
#pragma once

#include "drv/vrk_loconet_ctx.hpp"
#include "msg/loconet_msg.hpp"
#include "tools/send_plan.hpp"

#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class vrk_loconet_drv;
class vrk_profile;

namespace ferrovane::app {

class send_line : public QWidget {
    Q_OBJECT
public:
    // Sends on `driver`, which must outlive the line.
    explicit send_line(vrk_loconet_drv& driver, QWidget* parent = nullptr);
    // Ends a run, cutting the wait of the send in flight short.
    ~send_line() override;

    // Lines sent, newest first; at most this many, and no more than the settings file reads
    // back as one value.
    static constexpr std::size_t history_limit = 50;
    static constexpr int max_line = 1000;
    static constexpr int max_repeats = 10000;
    static constexpr int max_interval_ms = 60000;

    // Keeps the history in the profile from now on, taking what it holds; it must outlive
    // the line.
    void keep_history(vrk_profile& profile);
    const std::deque<std::string>& history() const { return history_; }

    // Sends what the line holds, repeat-count times; false, with why beside the line, when
    // it does not read, the port is closed or a run is going on.
    bool send();
    // Ends a run: no further repeat, and the send in flight no longer waits for its reply.
    void stop();
    bool running() const;

    // How often each verdict came in the last run, in the order they first came.
    const std::vector<std::pair<std::string, int>>& counts() const { return counts_; }
    int sends_done() const { return done_; }

    QComboBox* line() const { return line_; }
    QSpinBox* repeat_box() const { return repeat_; }
    QSpinBox* interval_box() const { return interval_; }
    QPushButton* send_button() const { return send_; }
    QPushButton* stop_button() const { return stop_; }
    QLabel* verdict_label() const { return verdict_; }
    QLabel* reply_label() const { return reply_; }

Q_SIGNALS:
    // A send's outcome, "B0 05 30 7A: confirmed", for the window's statistics; a run of
    // repeats once, at its end, with its counts.
    void sent(const QString& text, bool failure);
    // A run is over (all sent, stopped, or the port failed).
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // What one send came to, handed from the sending thread to the window.
    struct result {
        std::string verdict; // send's word; empty when the send was cut short by a stop
        bool failure = false;
        std::optional<vrk_loconet_msg> reply;
        std::string error;        // the exception's text, the port's failure first
        bool port_failed = false; // the run ends here
    };

    void run(std::stop_token stop, tools::send_step step, int repeats,
             std::chrono::milliseconds interval);
    result send_once(const tools::send_step& step, std::stop_token stop);
    void take(result r);
    void end_run();
    void finish_thread();
    void refused(const QString& why);
    void show_run();
    void remember(const std::string& line);
    void recall(int step);

    vrk_loconet_drv& driver_;
    vrk_profile* profile_ = nullptr;
    QComboBox* line_ = nullptr;
    QSpinBox* repeat_ = nullptr;
    QSpinBox* interval_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* reply_ = nullptr;

    std::deque<std::string> history_;
    int recalled_ = -1; // the history entry Up and Down show; -1 the line as typed
    std::string draft_; // the line as typed, for Down past the newest entry
    bool unsaved_said_ = false;

    // The run: its label, the counts so far, and the sending thread with its context.
    std::string label_;
    int total_ = 0;
    int done_ = 0;
    int stopped_ = 0; // sends cut short by a stop, without a verdict
    bool stop_asked_ = false;
    bool any_failure_ = false;
    std::string last_error_;
    std::vector<std::pair<std::string, int>> counts_;
    vrk_loconet_ctx ctx_{false};
    bool attached_ = false;
    std::jthread worker_;
    std::mutex wake_lock_;
    std::condition_variable_any wake_; // the interval between sends, cut short by a stop
    std::atomic<bool> over_{true};     // the thread has ended
};

} // namespace ferrovane::app
