#include "app/console_app.hpp"

#include "app/box_presenter.hpp"
#include "app/console_window.hpp"
#include "app/monitor_window.hpp"
#include "app/ports.hpp"
#include "app/version.hpp"
#include "drv/vrk_exception.hpp"
#include "msg/text.hpp"
#include "sim/port_provider.hpp"
#include "tools/discovery.hpp"
#include "tools/link_options.hpp"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ferrovane::app {

namespace {

constexpr const char* usage =
    "Usage: ferrovane [--port NAME]\n"
    "       ferrovane --open FILE\n"
    "The LocoNet test console: a monitor of the bus and buttons for test commands.\n\n"
    "  --port NAME   select this port in the port box (COM1..COM4 are /dev/ttyS0..3,\n"
    "                a path names a device, SIM is the built-in simulated bus,\n"
    "                lbserver://HOST[:PORT] a bus shared over TCP);\n"
    "                the connection is made with the Connect button\n"
    "  --adapter KIND, --baud N, --no-flow-control\n"
    "                the interface on the port (see ferrovane-mon live --help); saved\n"
    "                with the port when it connects\n"
    "  --open FILE   show a recording (ferrovane-mon live --record, or saved from the\n"
    "                bus monitor window) in a bus monitor window, without the dialog\n"
    "  --version     print the version and exit\n"
    "  and the toolkit's own options, such as -style Fusion or -reverse\n"
    "  --help        print this help and exit\n";

// The console's SIM: real wire timing, a fast programmer (a CV read must finish well within
// its 5000 ms), and a little traffic from other nodes.
sim::options sim_options() {
    sim::options o;
    o.paced = true;
    o.programmer = sim::prog_timing::fast();
    o.background_rate = 0.5;
    o.other_throttles = 10; // slots held elsewhere, for the bus state window to show
    return o;
}

// Restores the previous presenter when the window is gone.
class presenter_scope {
public:
    explicit presenter_scope(vrk_presenter p) : previous_(set_presenter(std::move(p))) {}
    presenter_scope(const presenter_scope&) = delete;
    presenter_scope& operator=(const presenter_scope&) = delete;
    ~presenter_scope() { set_presenter(std::move(previous_)); }

private:
    vrk_presenter previous_;
};

// Qt aborts the program when its platform finds no display; say what to do instead.
bool has_display() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// The toolkit's own options (QApplication and QGuiApplication take them out of the command
// line): those followed by a value, and those that stand alone. One dash or two, and
// "-style=Fusion" with the value joined.
constexpr std::string_view qt_valued[] = {
    "style",         "stylesheet", "platform",        "platformpluginpath",
    "platformtheme", "plugin",     "qwindowgeometry", "qwindowicon",
    "qwindowtitle",  "display",    "geometry",        "title",
    "name",          "session",    "qmljsdebugger"};
constexpr std::string_view qt_flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// How many arguments a toolkit option at args[i] takes up; 0 when it is none of them.
std::size_t qt_option(std::span<char* const> args, std::size_t i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return 0;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    for (std::string_view f : qt_flags)
        if (name == f && eq == std::string_view::npos) return 1;
    for (std::string_view v : qt_valued)
        if (name == v) return eq != std::string_view::npos || i + 1 >= args.size() ? 1 : 2;
    return 0;
}

} // namespace

app_args parse_args(std::span<char* const> args) {
    app_args a;
    const std::vector<std::string_view> views(args.begin(), args.end());
    // The options that take a value, and where it goes.
    auto valued = [&a](std::string_view arg) -> std::string_view* {
        for (auto [name, value] : {std::pair{std::string_view("--port"), &a.port},
                                   std::pair{std::string_view("--open"), &a.open}})
            if (arg == name ||
                (arg.rfind(name, 0) == 0 && arg.size() > name.size() && arg[name.size()] == '='))
                return value;
        return nullptr;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        vrk_link_settings link = a.link.value_or(vrk_link_settings{});
        if (tools::parse_link_option(views, i, link, a.error_text)) {
            a.link = link;
            continue;
        }
        if (!a.error_text.empty()) {
            a.error = arg;
            break;
        }
        if (const std::size_t n = qt_option(args, i)) {
            i += n - 1; // QApplication reads them
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if (arg == "--version") {
            a.version = true;
        } else if (std::string_view* value = valued(arg)) {
            // "--port NAME" or "--port=NAME"; the same for --open.
            if (arg.find('=') != std::string_view::npos)
                *value = arg.substr(arg.find('=') + 1);
            else if (i + 1 < args.size())
                *value = args[++i];
            if (value->empty()) {
                a.error = arg;
                a.error_text = value == &a.port
                                   ? "--port needs a port name (COM1..COM4, a device path or SIM)"
                                   : "--open needs the file of a recording";
                break;
            }
        } else {
            a.error = arg;
            break;
        }
    }
    return a;
}

int CTestApp::run(int argc, char** argv) {
    const app_args args =
        parse_args(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!args.error.empty()) {
        if (!args.error_text.empty())
            std::cerr << "ferrovane: " << args.error_text << '\n' << usage;
        else
            std::cerr << "ferrovane: unknown argument '" << args.error << "'\n" << usage;
        return 2;
    }
    if (args.help) {
        std::cout << usage;
        return 0;
    }
    if (args.version) {
        std::cout << version_text();
        return 0;
    }

    if (!has_display()) {
        std::cerr << "ferrovane: no display to open the console's window on (DISPLAY and "
                     "WAYLAND_DISPLAY are not set).\n"
                     "Run it in a desktop session, or over ssh -X. Without a window, "
                     "ferrovane-mon does the same work\n"
                     "on the terminal, for instance on the simulated bus:\n"
                     "  ferrovane-mon send --monitor SIM power-on read-slot 3 cv-read 1\n";
        return 1;
    }
    QApplication qt(argc, argv);
    QApplication::setApplicationName("ferrovane");
    // Wayland matches the window to its desktop entry and icon by this name.
    QGuiApplication::setDesktopFileName("org.ferrovane.Ferrovane");
    QApplication::setApplicationVersion(
        QString::fromUtf8(version().data(), static_cast<qsizetype>(version().size())));

    if (!args.open.empty()) {
        std::string error;
        std::unique_ptr<monitor_window> w =
            monitor_window::open_file(std::filesystem::path(std::string(args.open)),
                                      static_cast<std::size_t>(default_monitor_lines), error);
        if (!w) {
            std::cerr << "ferrovane: " << error << '\n';
            return 1;
        }
        w->show();
        return QApplication::exec();
    }

    // Declared in the order they must outlive each other: the simulated bus outlives the
    // driver that has its port open; the presenter outlives the I/O thread that may wait on
    // one of its boxes.
    sim::options simulated = sim_options();
    if (args.link) tools::apply_link_settings(*args.link, simulated);
    sim::port_provider sim(simulated);
    box_presenter boxes;
    presenter_scope presenter(
        [&boxes](const vrk_exception& e) { boxes.show(e.caption(), e.text()); });

    window_options options;
    options.ports = port_choices();
    options.preselect = std::string(args.port);
    options.warn = [&boxes](const std::string& title, const std::string& text) {
        boxes.show(title, text);
    };
    options.resolve = sim.resolver();
    options.link = args.link;
    options.find_servers = [] {
        std::vector<std::string> choices;
        for (const tools::found_server& s :
             tools::find_lbservers(std::chrono::seconds(2)).servers) {
            // The name is the network's: shown printable, and without the brackets that end a
            // choice's label.
            std::string name = msg::printable(s.name);
            std::replace(name.begin(), name.end(), '(', '[');
            std::replace(name.begin(), name.end(), ')', ']');
            choices.push_back(s.url() + " (" + name + ")");
        }
        return choices;
    };
    {
        console_window dlg(std::move(options));
        boxes.set_owner(&dlg);
        QObject::connect(&dlg, &QDialog::finished, &boxes, [&boxes] { boxes.release_all(); });
        run_dialog(dlg);
        // A box the I/O thread still waits on is closed before the driver stops it.
        boxes.release_all();
    }
    return 0;
}

void run_dialog(QDialog& dlg) {
    QEventLoop loop;
    QObject::connect(&dlg, &QDialog::finished, &loop, &QEventLoop::quit);
    dlg.show();
    loop.exec();
}

} // namespace ferrovane::app
