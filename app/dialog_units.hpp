// Dialog units to pixels from a font, as dialog templates measure their controls: a
// horizontal unit is a quarter of the font's average character width, a vertical one an
// eighth of its height.
#pragma once

#include "app/resources.hpp"

#include <QFont>
#include <QRect>

namespace ferrovane::app {

class dialog_units {
public:
    explicit dialog_units(const QFont& font);
    int x(int units) const { return (units * cx_ + 2) / 4; }
    int y(int units) const { return (units * cy_ + 4) / 8; }
    QRect rect(int x0, int y0, int w, int h) const { return {x(x0), y(y0), x(w), y(h)}; }
    int char_width() const { return cx_; }
    int char_height() const { return cy_; }

private:
    int cx_;
    int cy_;
};

// The template's font: its own family when installed, else the Debian fallback, else the
// system's fixed (or general) font, at the template's point size.
QFont template_font(const dialog_template& t);

} // namespace ferrovane::app
