// The console's module programming, in a window of its own: Uhlenbrock LNCV modules and SV
// format 2 devices found, read and written, each request judged by the module's own answer,
// with the verdicts `ferrovane-mon lncv` and `ferrovane-mon sv` print. Every job runs on a
// thread of its own through a context of the window's, so the window stays live while the
// modules answer; its lines come into the window's log as they are made. One job at a time.
//
//   LNCV, Discover article 6312   -> module 6312/3
//   LNCV, Read 6312/3 LNCVs 0,2   -> LNCV 0: 3 / LNCV 2: 500
//   LNCV, Write 6312/3 15 = 1     -> LNCV 15 = 1: refused by the module (read-only)
//   SV2, Read device 5 SVs 7-8    -> SV 7: 0 / SV 8: 12
//   SV2, Change address 5 -> 12   -> device 5 -> 12: done (manufacturer 13 developer 1 ...)
#pragma once

#include "app/hub_job.hpp"

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class vrk_loconet_hub;

namespace ferrovane::app {

class module_job; // a job's side on the worker (module_window.cpp)

class module_window : public QWidget {
    Q_OBJECT

public:
    // The hub must outlive the window.
    explicit module_window(vrk_loconet_hub& hub, QWidget* parent = nullptr);
    ~module_window() override;

    // What the buttons do. Each refuses bad input, a job in hand or a console that is not
    // connected with a line in the window and false, before anything is sent.
    bool lncv_discover(); // the article's modules (every article's with "All articles")
    bool lncv_start();    // a session opened and left open
    bool lncv_end();      // and closed
    bool lncv_read();     // the LNCVs of the list, in a session of their own
    bool lncv_write();    // the value into the one LNCV
    bool sv_discover();
    bool sv_identify();
    bool sv_read();
    bool sv_write();
    bool sv_set_address(); // the device at the address, identified first, to the new one
    bool sv_reconfigure();
    // The job ends before its next request; the one in hand ends with its answer.
    void stop();
    bool busy() const { return job_.busy(); }

    QTabWidget* tabs() const { return tabs_; }
    QLineEdit* article_field() const { return article_; }
    QCheckBox* all_articles_box() const { return all_articles_; }
    QLineEdit* module_field() const { return module_; }
    QLineEdit* lncv_field() const { return lncv_; }
    QLineEdit* lncv_value_field() const { return lncv_value_; }
    QCheckBox* keep_session_box() const { return keep_session_; }
    QLineEdit* device_field() const { return device_; }
    QLineEdit* sv_field() const { return sv_; }
    QLineEdit* sv_value_field() const { return sv_value_; }
    QLineEdit* new_address_field() const { return new_address_; }
    // Writes of either kind read the value back and compare.
    QCheckBox* verify_box() const { return verify_; }
    QPushButton* stop_button() const { return stop_; }
    // The modules and devices the last discovers found; choosing one fills the fields.
    QListWidget* found_list() const { return found_; }
    // Every job's lines, oldest first.
    QPlainTextEdit* log() const { return log_; }
    // The last job's outcome, or why nothing was sent.
    QLabel* status_line() const { return status_; }
    bool status_failed() const { return status_failed_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class module_job;
    using job = std::function<bool(module_job&)>; // true when every request went as asked

    struct lncv_target {
        std::uint16_t article = 0, address = 0;
    };
    std::optional<lncv_target> take_module();
    std::optional<std::uint16_t> take_device();
    // The field's number in lo..hi; otherwise the window says why and focuses it.
    // `part`: a piece of the field's text instead of the whole.
    std::optional<unsigned> take_number(QLineEdit* field, const QString& name, unsigned lo,
                                        unsigned hi, const QString& note = {},
                                        std::optional<QString> part = std::nullopt);
    std::optional<std::vector<std::uint16_t>> take_list(QLineEdit* field, const QString& name);
    bool can_start();
    bool start(const QString& title, job j);
    void run(std::stop_token stop, job j);

    // On the window's thread, posted by the job.
    void add_line(const QString& text, bool ok);
    void add_found(const QString& text, int tab, std::uint16_t first, std::uint16_t second);
    void job_done(bool ok, const QString& why);
    void show_status(const QString& text, bool failure);
    void show_buttons();

    vrk_loconet_hub& hub_;
    QTabWidget* tabs_ = nullptr;
    QLineEdit* article_ = nullptr;
    QCheckBox* all_articles_ = nullptr;
    QLineEdit* module_ = nullptr;
    QLineEdit* lncv_ = nullptr;
    QLineEdit* lncv_value_ = nullptr;
    QCheckBox* keep_session_ = nullptr;
    QLineEdit* device_ = nullptr;
    QLineEdit* sv_ = nullptr;
    QLineEdit* sv_value_ = nullptr;
    QLineEdit* new_address_ = nullptr;
    QCheckBox* verify_ = nullptr;
    std::vector<QPushButton*> job_buttons_; // off while a job runs
    QPushButton* stop_ = nullptr;
    QListWidget* found_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QLabel* status_ = nullptr;
    bool status_failed_ = false;
    QString title_;    // of the job in hand
    int failures_ = 0; // its lines that failed
    QString last_failure_;

    hub_job job_;
};

} // namespace ferrovane::app
