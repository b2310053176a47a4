// Writes the console's icon as PNG files for the icon theme, from the same drawing the
// window uses, so that the two never differ.
//   icon_png SIZE FILE [SIZE FILE]...
#include "app/app_icon.hpp"

#include <QImage>
#include <QString>
#include <charconv>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fputs("usage: icon_png SIZE FILE [SIZE FILE]...\n", stderr);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view text = argv[i];
        int size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (ec != std::errc{} || end != text.data() + text.size() || size < 16 || size > 1024) {
            std::fprintf(stderr, "icon_png: size '%s' is not a whole number from 16 to 1024\n",
                         argv[i]);
            return 2;
        }
        if (!ferrovane::app::app_icon_image(size).save(QString::fromLocal8Bit(argv[i + 1]),
                                                       "PNG")) {
            std::fprintf(stderr, "icon_png: cannot write '%s'\n", argv[i + 1]);
            return 1;
        }
    }
    return 0;
}
