#include "app/dialog_units.hpp"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace ferrovane::app {

dialog_units::dialog_units(const QFont& font) {
    const QFontMetrics fm(font);
    // The average width over the Latin letters, rounded, as dialog managers compute it.
    const int letters =
        fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    cx_ = (letters / 26 + 1) / 2;
    cy_ = fm.height();
}

QFont template_font(const dialog_template& t) {
    const QStringList installed = QFontDatabase::families();
    for (std::string_view family : {t.font, t.font_latin, t.fallback_font}) {
        const QString name =
            QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
        if (installed.contains(name, Qt::CaseInsensitive)) {
            QFont f(name, t.point_size);
            f.setStyleHint(t.fixed_pitch ? QFont::TypeWriter : QFont::AnyStyle);
            return f;
        }
    }
    QFont f = QFontDatabase::systemFont(t.fixed_pitch ? QFontDatabase::FixedFont
                                                      : QFontDatabase::GeneralFont);
    f.setPointSize(t.point_size);
    return f;
}

} // namespace ferrovane::app
