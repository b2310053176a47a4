// The bus's load and message rate over the last minutes, one point per second, drawn with
// QPainter: load in percent of the wire's capacity (left scale, 0 to 100), messages per
// second (right scale, up to the most seen).
#pragma once

#include "app/monitor_history.hpp"

#include <QWidget>
#include <deque>

namespace ferrovane::app {

class monitor_plot : public QWidget {
    Q_OBJECT
public:
    static constexpr int seconds_shown = 300;

    explicit monitor_plot(QWidget* parent = nullptr);
    void set_samples(const std::deque<monitor_sample>& samples);
    const std::deque<monitor_sample>& samples() const { return samples_; }
    QSize sizeHint() const override { return {320, 140}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::deque<monitor_sample> samples_;
};

} // namespace ferrovane::app
