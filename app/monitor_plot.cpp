#include "app/monitor_plot.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace ferrovane::app {

monitor_plot::monitor_plot(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(100);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void monitor_plot::set_samples(const std::deque<monitor_sample>& samples) {
    const std::size_t n = std::min<std::size_t>(samples.size(), seconds_shown);
    samples_.assign(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end());
    update();
}

void monitor_plot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QFontMetrics fm = fontMetrics();
    const int margin = fm.horizontalAdvance(QStringLiteral("100%")) + 6;
    const QRect area = rect().adjusted(margin, fm.height(), -margin, -fm.height());
    if (area.width() < 10 || area.height() < 10) return;

    // Scales and grid: load on the left, messages per second on the right.
    std::uint32_t most = 10;
    for (const monitor_sample& s : samples_)
        most = std::max(most, s.messages);
    p.setPen(palette().color(QPalette::Mid));
    for (int i = 0; i <= 4; ++i) {
        const int y = area.bottom() - area.height() * i / 4;
        p.drawLine(area.left(), y, area.right(), y);
    }
    const QColor load_colour(0xC0, 0x30, 0x30), rate_colour(0x20, 0x60, 0xC0);
    p.setPen(load_colour);
    p.drawText(QRect(0, area.top() - fm.height() / 2, margin - 3, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("100%"));
    p.drawText(QRect(0, area.bottom() - fm.height() / 2, margin - 3, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0%"));
    p.drawText(QRect(area.left(), 0, area.width(), fm.height()), Qt::AlignLeft, tr("bus load"));
    p.setPen(rate_colour);
    p.drawText(QRect(area.right() + 3, area.top() - fm.height() / 2, margin, fm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QString::number(most));
    p.drawText(QRect(area.left(), 0, area.width(), fm.height()), Qt::AlignRight, tr("messages/s"));
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(area.left(), area.bottom() + 1, area.width(), fm.height()), Qt::AlignHCenter,
               tr("last %1 minutes").arg(seconds_shown / 60));
    if (samples_.empty()) return;

    // The newest second at the right edge.
    const std::int64_t newest = samples_.back().second;
    auto x_of = [&](std::int64_t second) {
        const double age = static_cast<double>(newest - second);
        return area.right() - age * area.width() / (seconds_shown - 1);
    };
    QPainterPath load, rate;
    bool first = true;
    for (const monitor_sample& s : samples_) {
        const double x = x_of(s.second);
        const double l = std::min(monitor_history::load_percent(s), 100.0);
        const double yl = area.bottom() - l * area.height() / 100.0;
        const double yr = area.bottom() - static_cast<double>(s.messages) * area.height() / most;
        if (first) {
            load.moveTo(x, yl);
            rate.moveTo(x, yr);
            first = false;
        } else {
            load.lineTo(x, yl);
            rate.lineTo(x, yr);
        }
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(load_colour, 1.5));
    p.drawPath(load);
    p.setPen(QPen(rate_colour, 1.5));
    p.drawPath(rate);
}

} // namespace ferrovane::app
