// Icon 128, the console's own: a bus trace on a monitor screen above a rail, drawn at
// 32 x 32 and 16 x 16 in the 16 colours of the classic palette.
#pragma once

#include <QIcon>
#include <QImage>

namespace ferrovane::app {

QImage app_icon_image(int size);
QIcon app_icon();

} // namespace ferrovane::app
