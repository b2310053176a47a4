// The console's window, on the offscreen platform, with its own settings file, its
// warning boxes recorded, and the port "SIM" served by a simulated bus in this process.
#pragma once

#include "app/console_window.hpp"
#include "app/resources.hpp"
#include "drv/vrk_exception.hpp"
#include "sim/bus.hpp"
#include "tests/app/box_recorder.hpp"
#include "tests/drv/wire_fixture.hpp"
#include "tests/tools/program_runner.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace ferrovane::app::testing {

using bytes = std::vector<std::uint8_t>;

class Console : public ::testing::Test {
protected:
    explicit Console(sim::options options = drvtest::fast()) : bus(options) {}

    void SetUp() override {
        previous_ =
            set_presenter([this](const vrk_exception& e) { boxes.add(e.caption(), e.text()); });
    }
    void TearDown() override {
        window.reset(); // the hub goes before the bus and the presenter
        set_presenter(std::move(previous_));
    }

    void open(const std::string& preselect = "SIM",
              std::function<std::vector<std::string>()> find_servers = {}) {
        window_options o;
        o.find_servers = std::move(find_servers);
        o.settings = ini;
        o.ports = {"COM1", "COM2", "COM3", "COM4", "SIM"};
        o.preselect = preselect;
        o.warn = [this](const std::string& title, const std::string& text) {
            boxes.add(title, text);
        };
        o.resolve = [this](const std::string& name) -> std::optional<std::string> {
            if (name == "SIM") return bus.slave_path();
            return std::nullopt;
        };
        window = std::make_unique<console_window>(std::move(o));
        window->show();
    }

    void open_connected() {
        open("SIM");
        click(IDC_CONNECT);
        ASSERT_EQ(caption(), close_caption);
        ASSERT_EQ(boxes.count(), 0u);
    }

    QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(window->item(id)); }
    QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(window->item(id)); }
    QComboBox* port_box() { return qobject_cast<QComboBox*>(window->item(IDC_PORT)); }
    std::string caption() { return window->item_text(IDC_CONNECT); }
    std::string monitor_text() { return window->monitor()->toPlainText().toStdString(); }

    void click(int id) { QTest::mouseClick(button(id), Qt::LeftButton); }
    void type(int id, const char* text) { edit(id)->setText(QString::fromUtf8(text)); }

    // The commands the console wrote to the bus from log position `from` on. A command
    // written again because its echo came late (a loaded machine) counts once.
    std::vector<bytes> client_messages(std::size_t from) {
        std::vector<bytes> out;
        for (const auto& e : bus.log(from))
            if (e.kind == sim::log_kind::message && e.who == sim::party::client &&
                (out.empty() || out.back() != e.bytes))
                out.push_back(e.bytes);
        return out;
    }

    std::size_t queued(vrk_loconet_ctx& ctx) { return ctx.peek_all().size(); }
    // Waits for the parse thread to queue n records in the monitor context.
    bool wait_monitored(std::size_t n) {
        return drvtest::wait_queued(window->dlg().m_ctxMonitor, n);
    }

    ferrovane::test::scratch_dir dir;
    std::filesystem::path ini = dir.path() / "ferrovane.ini";
    sim::bus bus;
    box_recorder boxes;
    std::unique_ptr<console_window> window;

private:
    vrk_presenter previous_;
};

} // namespace ferrovane::app::testing
