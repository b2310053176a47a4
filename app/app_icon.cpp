#include "app/app_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ferrovane::app {

namespace {

const QList<QRgb>& palette16() {
    static const QList<QRgb> colours = {
        qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
        qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
        qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
        qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
    };
    return colours;
}

} // namespace

QImage app_icon_image(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    const qreal u = size / 32.0; // drawn on a 32-unit grid
    p.scale(u, u);

    // screen
    p.setPen(QPen(QColor(0, 0, 0), 1.5));
    p.setBrush(QColor(0, 0, 128));
    p.drawRect(QRectF(2, 2, 28, 19));

    // the trace: a burst of bits as a square wave
    QPainterPath wave;
    const qreal lo = 16, hi = 7;
    wave.moveTo(4, lo);
    const int bits[] = {0, 1, 1, 0, 1, 0, 0, 1, 0};
    qreal x = 4;
    qreal level = lo;
    for (int b : bits) {
        const qreal want = b ? hi : lo;
        if (want != level) wave.lineTo(x, want);
        level = want;
        x += 2.75;
        wave.lineTo(x, level);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(
        QPen(QColor(0, 255, 0), size >= 32 ? 2.0 : 2.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawPath(wave);

    // rail with sleepers
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(128, 128, 0));
    for (qreal s = 3; s < 30; s += 6)
        p.drawRect(QRectF(s, 24, 3, 6));
    p.setBrush(QColor(192, 192, 192));
    p.drawRect(QRectF(1, 25, 30, 1.8));
    p.drawRect(QRectF(1, 28, 30, 1.8));
    p.end();

    // Sixteen colours plus transparency, as a classic icon image holds them.
    QImage indexed = img.convertToFormat(QImage::Format_Indexed8, palette16(), Qt::ThresholdDither);
    QImage out(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y)
        for (int xx = 0; xx < size; ++xx)
            out.setPixel(xx, y,
                         qAlpha(img.pixel(xx, y)) < 128 ? qRgba(0, 0, 0, 0) : indexed.pixel(xx, y));
    return out;
}

QIcon app_icon() {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(app_icon_image(32)));
    icon.addPixmap(QPixmap::fromImage(app_icon_image(16)));
    return icon;
}

} // namespace ferrovane::app
