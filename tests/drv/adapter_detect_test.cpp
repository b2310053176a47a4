// Detection of the adapter kind from a fake /dev/serial/by-id and sysfs tree in a temporary
// directory, laid out as the kernel lays out a CDC-ACM device (tty under the interface) and
// an FTDI one (tty a level further down).
#include "drv/adapter_detect.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class fake_tree {
public:
    fake_tree() {
        std::string tmpl = (fs::temp_directory_path() / "ferrovane-detect-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary directory");
        root_ = tmpl;
        fs::create_directories(root_ / "dev/serial/by-id");
        fs::create_directories(root_ / "sys/class/tty");
    }
    ~fake_tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

    // A USB serial device: its tty `tty`, the by-id link `id`, and what sysfs says of it.
    // `depth` is how far below the USB device the tty's device directory sits.
    void add(const std::string& tty, const std::string& id, const std::string& vendor,
             const std::string& product, const std::string& name, int depth = 1) {
        const fs::path usb = root_ / "sys/devices/pci0000:00/usb1" / ("1-" + tty);
        fs::path dev = usb;
        for (int i = 0; i < depth; ++i)
            dev /= "1-1:1." + std::to_string(i);
        fs::create_directories(dev);
        write(usb / "idVendor", vendor);
        write(usb / "idProduct", product);
        if (!name.empty()) write(usb / "product", name);
        fs::create_directories(root_ / "sys/class/tty" / tty);
        fs::create_directory_symlink(dev, root_ / "sys/class/tty" / tty / "device");
        std::ofstream(root_ / "dev" / tty).flush();
        fs::create_symlink("../../" + tty, root_ / "dev/serial/by-id" / id);
    }

private:
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p) << text << "\n";
    }
    fs::path root_;
};

} // namespace

TEST(AdapterDetect, KindFromTheUsbIdentity) {
    fake_tree t;
    t.add("ttyUSB0", "usb-RR-CirKits_LocoBuffer-USB_A1-if00-port0", "0403", "6001",
          "LocoBuffer-USB", 2);
    t.add("ttyACM0", "usb-Digitrax_PR3-if00", "04d8", "000a", "", 1);
    t.add("ttyACM1", "usb-Digitrax_PR4_Interface-if00", "16d0", "0f2e", "Digitrax PR4 Interface");
    t.add("ttyUSB1", "usb-FTDI_FT232R_USB_UART_B2-if00-port0", "0403", "6001", "FT232R USB UART",
          2);

    struct row {
        std::string device;
        std::string kind;
        std::string label;
    };
    const row rows[] = {
        {"/dev/serial/by-id/usb-RR-CirKits_LocoBuffer-USB_A1-if00-port0", "locobuffer",
         "LocoBuffer-USB"},
        {"/dev/ttyUSB0", "locobuffer", "LocoBuffer-USB"},
        {"/dev/ttyACM0", "pr3", "PR3"},
        {"/dev/serial/by-id/usb-Digitrax_PR4_Interface-if00", "pr3", "PR4"},
        // An unknown USB serial adapter, the PC's own ports, a pty, a missing device.
        {"/dev/ttyUSB1", "ms100", ""},
        {"/dev/ttyS0", "ms100", ""},
        {"/dev/pts/3", "ms100", ""},
        {"/dev/serial/by-id/gone", "ms100", ""},
    };
    for (const row& r : rows) {
        const vrk_detected_adapter a = vrk_detect_adapter(r.device, t.root());
        EXPECT_EQ(a.kind, r.kind) << r.device;
        EXPECT_EQ(a.label, r.label) << r.device;
    }

    const std::vector<vrk_detected_port> ports = vrk_detect_ports(t.root());
    ASSERT_EQ(ports.size(), 3u); // the plain FTDI adapter is not listed
    EXPECT_EQ(ports[0].path, "/dev/serial/by-id/usb-Digitrax_PR3-if00");
    EXPECT_EQ(ports[1].adapter.label, "PR4");
    EXPECT_EQ(ports[2].adapter.kind, "locobuffer");
}

TEST(AdapterDetect, AnEmptyOrMissingTreeFindsNothing) {
    fake_tree t;
    EXPECT_TRUE(vrk_detect_ports(t.root()).empty());
    EXPECT_TRUE(vrk_detect_ports(t.root() / "nowhere").empty());
    EXPECT_EQ(vrk_detect_adapter("/dev/ttyACM0", t.root() / "nowhere").kind, "ms100");
}
