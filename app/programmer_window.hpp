// The console's programmer, in a window of its own: one CV read or written at a time with the
// verdict `send` would print, and a sheet of CVs read, written and verified as cv-dump and
// cv-load do it, loaded from and saved to their CSV file, in any of --mode's modes (on the
// main to the loco of the Loco field). Every task runs on a thread of its own through a
// context of the window's, so the window stays live while the track works; one job runs at a
// time.
//
//   Read CV 29            -> "Read CV 29: value read 6"
//   Write CV 7 = 2        -> "Write CV 7 = 2: failed on track, PSTAT 0x02: failed on the
//                             programming track"
//   ops, loco 3, CV 3 = 5 -> "Write CV 3 = 5 on loco 3: accepted blind"
//   Read all 1-2, deaf    -> 1  -  failed  failed on the programming track (three tries each)
#pragma once

#include "app/hub_job.hpp"
#include "drv/console_commands.hpp"
#include "tools/cv_sheet.hpp"

#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class vrk_loconet_hub;

namespace ferrovane::app {

class programmer_window : public QWidget {
    Q_OBJECT

public:
    // The sheet's columns.
    enum column { cv_column, value_column, status_column, note_column, column_count };

    // The hub must outlive the window.
    explicit programmer_window(vrk_loconet_hub& hub, QWidget* parent = nullptr);
    ~programmer_window() override;

    // What the buttons do, each refusing bad input or a second job with a line in the
    // window and false, before anything is sent.
    bool read_cv();
    bool write_cv();
    bool read_sheet();   // the CVs of the range field, into a fresh sheet
    bool write_sheet();  // the sheet's rows that hold a value
    bool verify_sheet(); // those rows read back and compared
    void stop();         // the running sheet job ends before its next task
    bool load_sheet(const std::string& file);
    bool save_sheet(const std::string& file);

    bool busy() const { return job_.busy(); }

    QComboBox* mode_box() const { return mode_; }
    QLineEdit* loco_field() const { return loco_; }
    QLineEdit* cv_field() const { return cv_; }
    QLineEdit* value_field() const { return value_; }
    QLineEdit* range_field() const { return range_; }
    QPushButton* read_button() const { return read_; }
    QPushButton* write_button() const { return write_; }
    QPushButton* read_all_button() const { return read_all_; }
    QPushButton* write_all_button() const { return write_all_; }
    QPushButton* verify_button() const { return verify_; }
    QPushButton* stop_button() const { return stop_; }
    // Unchecked, Write all and Verify pass over CV7 and CV8 (tools::identity_cv_reason).
    QCheckBox* identity_box() const { return identity_; }
    QTableWidget* sheet() const { return sheet_; }
    QProgressBar* progress() const { return progress_; }
    // The last single command's verdict, and the sheet's and the window's other news.
    QLabel* verdict_line() const { return verdict_; }
    QLabel* status_line() const { return status_; }
    bool verdict_failed() const { return verdict_failed_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // One CV task of a job and, once done, its outcome.
    struct task {
        console::command what;
        console::values v;
        int row = -1; // the sheet's row; -1 for a single command
        bool compare = false;
    };
    struct single_result {
        vrk_loconet_msg cmd; // as built and sent
        std::optional<vrk_loconet_msg> reply;
        std::optional<std::string> error; // the send's exception text
        std::string_view incomplete;      // and how send says it: "no reply", ...
    };

    console::prog_mode mode() const;
    // The field's value in its range; otherwise the window says why and focuses it.
    std::optional<int> take_field(QLineEdit* field, console::field f);
    // The mode and, on the main, the loco; the CV and value fields too for form_values.
    std::optional<console::values> mode_values();
    std::optional<console::values> form_values(bool with_value);
    bool refused_busy();
    bool can_start();
    bool start_single(console::command c);
    bool start_rows(console::command c, bool compare);
    void start(std::vector<task> tasks);
    void run(std::stop_token stop, std::vector<task> tasks);
    void single_done(const task& t, const single_result& r);
    void row_done(const task& t, const tools::cv_result& r);
    void job_done(const std::string& why, bool stopped);
    void set_row(int row, int cv, std::optional<int> value, const QString& status,
                 const QString& note);
    void show_status(const QString& text, bool failure);
    void show_buttons();

    vrk_loconet_hub& hub_;
    QComboBox* mode_ = nullptr;
    QLineEdit* loco_ = nullptr;
    QLineEdit* cv_ = nullptr;
    QLineEdit* value_ = nullptr;
    QLineEdit* range_ = nullptr;
    QPushButton* read_ = nullptr;
    QPushButton* write_ = nullptr;
    QPushButton* read_all_ = nullptr;
    QPushButton* write_all_ = nullptr;
    QPushButton* verify_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* load_ = nullptr;
    QPushButton* save_ = nullptr;
    QCheckBox* identity_ = nullptr;
    QTableWidget* sheet_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* status_ = nullptr;
    bool verdict_failed_ = false;
    bool filling_ = false; // the window itself sets the sheet's cells
    int failed_rows_ = 0;
    int skipped_rows_ = 0; // CV7/CV8 rows the job passed over
    int job_size_ = 0;
    bool single_job_ = false; // the job is one Read or Write, not the sheet's

    hub_job job_;
};

} // namespace ferrovane::app
