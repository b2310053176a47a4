#include "app/module_window.hpp"

#include "drv/console_commands.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_hub.hpp"
#include "msg/lncv.hpp"
#include "msg/sv2.hpp"
#include "tools/module_ask.hpp"
#include "tools/send_plan.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <set>
#include <span>

namespace ferrovane::app {

namespace lncv = msg::lncv;
namespace sv2 = msg::sv2;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using namespace std::chrono_literals;

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const QColor failure_color(0xB0, 0x00, 0x20);

// How long a discover gathers answers: the tools' defaults.
constexpr auto lncv_discover_wait = 1000ms;
constexpr auto sv_discover_wait = 2000ms;
constexpr std::size_t most_in_a_list = 1000;
constexpr int lncv_tab = 0, sv_tab = 1;

std::string module_name(u16 article, u16 address) {
    return std::to_string(article) + "/" + std::to_string(address);
}

std::string numbers(const sv2::identity& id) {
    return "manufacturer " + std::to_string(id.manufacturer) + " developer " +
           std::to_string(id.developer) + " product " + std::to_string(id.product) + " serial " +
           std::to_string(id.serial);
}

} // namespace

// The job's side on the worker: requests through the window's context, and lines posted to
// the window as they are made.
class module_job {
public:
    module_job(module_window& w, std::stop_token stop) : w_(w), stop_(std::move(stop)) {}

    void say(const std::string& line, bool ok) {
        post([&w = w_, text = qs(line), ok] { w.add_line(text, ok); });
    }
    void found(const std::string& text, int tab, u16 first, u16 second = 0) {
        post([&w = w_, t = qs(text), tab, first, second] { w.add_found(t, tab, first, second); });
    }
    void post(std::function<void()> f) {
        QMetaObject::invokeMethod(&w_, std::move(f), Qt::QueuedConnection);
    }
    // A write gave the module (the device) this address: the window's field follows it.
    void module_moved(u16 address) {
        post([&w = w_, address] { w.module_->setText(QString::number(address)); });
    }
    void device_moved(u16 address) {
        post([&w = w_, address] { w.device_->setText(QString::number(address)); });
    }

    // Said once the job has ended, after its lines: what to do about what it met.
    std::string afterword;

    bool port_gone() const { return w_.hub_.driver().io_failure().has_value(); }
    // Nothing more is sent once a stop was asked for or the port failed.
    bool ended() const { return stop_.stop_requested() || port_gone(); }

    // One request, waiting for the answer its module rule takes (or, waits false, for its
    // echo) and a little longer for another module at that address: every distinct answer
    // (none: it completed on its echo), or how send says there is none ("not confirmed",
    // "no reply").
    struct sent {
        std::vector<vrk_loconet_msg> answers;
        std::string incomplete;
    };
    sent ask(std::span<const u8> bytes, bool waits) {
        vrk_loconet_msg cmd = record_of(bytes);
        sent s;
        try {
            s.answers = tools::ask_module(w_.job_.ctx(), cmd, waits);
        } catch (const vrk_exception& e) {
            s.incomplete = std::string(tools::incomplete_verdict(e));
        }
        return s;
    }

    // Sends the request, complete on its echo, and gathers for `wait` (or until a stop) every
    // answer its rule takes: the filter goes on queuing them for the request sent last.
    // Nothing, with the line said, when the request was not confirmed.
    std::optional<std::vector<vrk_loconet_msg>> gather(std::span<const u8> bytes,
                                                       std::chrono::milliseconds wait) {
        vrk_loconet_msg cmd = record_of(bytes);
        w_.job_.ctx().take_all();
        try {
            w_.job_.ctx().send_raw(cmd, false);
        } catch (const vrk_exception& e) {
            say(std::string(tools::incomplete_verdict(e)), false);
            return std::nullopt;
        }
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until && !ended())
            std::this_thread::sleep_for(10ms);
        const std::deque<vrk_loconet_msg> taken = w_.job_.ctx().take_all();
        return std::vector<vrk_loconet_msg>(taken.begin(), taken.end());
    }

private:
    static vrk_loconet_msg record_of(std::span<const u8> bytes) {
        vrk_loconet_msg cmd{};
        std::copy(bytes.begin(), bytes.end(), cmd.raw);
        cmd.len = static_cast<std::int32_t>(bytes.size());
        return cmd;
    }

    module_window& w_;
    std::stop_token stop_;
};

namespace {

std::span<const u8> bytes_of(const vrk_loconet_msg& m) {
    return {m.raw, static_cast<std::size_t>(std::clamp<std::int32_t>(
                       m.len, 0, static_cast<std::int32_t>(msg_raw_size)))};
}

// ---- LNCV, as `ferrovane-mon lncv` says it -------------------------------------------------

struct lncv_answer {
    bool done = false;                  // the answer asked for, not a refusal
    std::string text;                   // the verdict when not done
    std::optional<lncv::message> reply; // a module's reply (a read's value)
    bool silent = false; // "no reply": the module is not there, or has stopped answering
    bool shared = false; // modules that share the address answered, not all alike
};

std::string lncv_refusal_why(const vrk_loconet_msg& m) {
    const u8 code = m.opc == OPC_LONG_ACK ? m.u.long_ack.ack1 : 0;
    return "(" + std::string(lncv::refusal_text(code)) + ")";
}

// What one module's answer says, as the line of several tells it.
std::string lncv_said(const vrk_loconet_msg& m) {
    if (m.failed) return "refused " + lncv_refusal_why(m);
    if (const auto r = lncv::parse(bytes_of(m))) return std::to_string(r->value);
    return "written";
}

// Several answers: "more than one module answered (500; 77)", what each said, sorted.
std::string several(std::string_view who, std::vector<std::string> said) {
    std::sort(said.begin(), said.end());
    std::string text = "more than one " + std::string(who) + " answered (";
    for (std::size_t i = 0; i < said.size(); ++i)
        text += (i ? "; " : "") + said[i];
    return text + ")";
}

lncv_answer ask_lncv(module_job& j, const lncv::frame& f, bool waits = true) {
    const module_job::sent s = j.ask(f, waits);
    lncv_answer a;
    if (!s.incomplete.empty()) {
        a.text = s.incomplete;
        a.silent = a.text == "no reply";
    } else if (s.answers.empty()) {
        a.done = true;
        a.text = "confirmed";
    } else if (s.answers.size() > 1) {
        std::vector<std::string> said;
        for (const vrk_loconet_msg& m : s.answers)
            said.push_back(lncv_said(m));
        a.text = several("module", std::move(said));
        a.shared = true;
    } else if (s.answers.front().failed) {
        a.text = "refused by the module " + lncv_refusal_why(s.answers.front());
    } else {
        a.done = true; // a write's acknowledgement carries no LNCV
        a.reply = lncv::parse(bytes_of(s.answers.front()));
    }
    return a;
}

bool lncv_discover_job(module_job& j, u16 article) {
    const auto replies = j.gather(lncv::prog_on(article, lncv::every), lncv_discover_wait);
    if (!replies) return false;
    std::set<std::pair<u16, u16>> modules;
    for (const vrk_loconet_msg& m : *replies)
        if (const auto r = lncv::parse(bytes_of(m))) modules.emplace(r->article, r->value);
    // Every module that answered is in programming mode now: take them out of it, also when
    // the job was stopped.
    if (!j.port_gone()) ask_lncv(j, lncv::prog_off(article, lncv::every), false);
    for (const auto& [art, address] : modules) {
        j.say("module " + module_name(art, address), true);
        j.found("LNCV module " + module_name(art, address), lncv_tab, art, address);
    }
    if (modules.empty()) {
        j.say(article == lncv::every
                  ? "no module answered"
                  : "no module of article " + std::to_string(article) + " answered",
              false);
        return false;
    }
    return true;
}

// A session of its own: started and left open, or ended, for the one module.
bool lncv_session_job(module_job& j, u16 article, u16 address, bool start) {
    const lncv_answer a = start ? ask_lncv(j, lncv::prog_on(article, address))
                                : ask_lncv(j, lncv::prog_off(article, address), false);
    const std::string verdict = !a.done ? a.text : start ? "session started" : "session ended";
    j.say("module " + module_name(article, address) + ": " + verdict, a.done);
    return a.done;
}

// What a read or a write asks of one module: LNCV and value pairs (the value unused in a read).
struct lncv_plan {
    u16 article = 0, address = 0;
    bool write = false, verify = false, keep_session = false;
    std::vector<std::pair<u16, u16>> lncvs;
};

// The start is sent with a kept session too: a module answers every start for it, in a
// session or not, so it costs one answer and proves the module listens before any LNCV.
bool lncv_program_job(module_job& j, const lncv_plan& p) {
    const std::string name = module_name(p.article, p.address);
    const lncv_answer on = ask_lncv(j, lncv::prog_on(p.article, p.address));
    if (j.ended()) return false;
    if (!on.done) {
        j.say("module " + name + ": " + on.text + " to the start of programming", false);
        return false;
    }
    bool all_good = true, shared = false;
    u16 address = p.address; // a write of LNCV 0 moves the module
    const auto head = [&](std::size_t i) {
        const auto& [n, value] = p.lncvs[i];
        return "LNCV " + std::to_string(n) +
               (p.write ? " = " + std::to_string(value) : std::string()) + ": ";
    };
    for (std::size_t i = 0; i < p.lncvs.size(); ++i) {
        const u16 n = p.lncvs[i].first, value = p.lncvs[i].second;
        std::string line = head(i);
        bool ok = false, silent = false;
        if (!p.write) {
            const lncv_answer a = ask_lncv(j, lncv::read(p.article, address, n));
            ok = a.done && a.reply;
            silent = a.silent;
            shared = shared || a.shared;
            line += ok ? std::to_string(a.reply->value) : a.text;
        } else {
            const lncv_answer a = ask_lncv(j, lncv::write(p.article, n, value));
            silent = a.silent;
            shared = shared || a.shared;
            ok = a.done;
            if (a.done && n == 0) {
                address = value;
                j.module_moved(value);
            }
            if (!a.done) {
                line += a.text;
            } else if (p.verify && !j.ended()) {
                // The acknowledgement says the module took the write, not what it kept.
                const lncv_answer back = ask_lncv(j, lncv::read(p.article, address, n));
                silent = back.silent;
                shared = shared || back.shared;
                ok = back.done && back.reply && back.reply->value == value;
                if (back.shared)
                    line += "written, but more than one module answered the read back" +
                            back.text.substr(back.text.find(" ("));
                else if (!back.done || !back.reply)
                    line += "written, but the read back got " + back.text;
                else if (!ok)
                    line += "written, but it reads back " + std::to_string(back.reply->value);
                else
                    line += "verified";
            } else {
                line += "written";
            }
        }
        all_good = all_good && ok;
        if (j.ended()) break;
        j.say(line, ok);
        // A module that gave no reply will not answer the next request either: the rest
        // are not tried rather than each waiting out its own time-out.
        if (silent) {
            for (std::size_t k = i + 1; k < p.lncvs.size(); ++k)
                j.say(head(k) + "not tried (module " + name + " did not answer)", false);
            break;
        }
    }
    if (shared)
        j.say("more than one module is " + name +
                  ": give each its own address (LNCV 0) while the others are off the bus",
              false);
    // Ends the session even after a failure or a stop, unless the port is gone or the user
    // keeps it for what follows.
    if (!p.keep_session && !j.port_gone()) ask_lncv(j, lncv::prog_off(p.article, address), false);
    return all_good && !j.ended();
}

// ---- SV format 2, as `ferrovane-mon sv` says it --------------------------------------------

struct sv_answer {
    std::optional<sv2::message> reply;
    std::string failure; // "no reply", "not confirmed", "refused (no such SV)"
    bool silent = false; // "no reply": the device is not there, or has stopped answering
    std::string shared;  // devices at one address answered unalike: what each said
};

// What a device's reply says, as the line of several tells it.
std::string value_said(const sv2::message& m) {
    return std::to_string(m.data[0]);
}
std::string numbers_said(const sv2::message& m) {
    return numbers(m.who());
}

sv_answer ask_sv(module_job& j, const sv2::message& request,
                 std::string (*said)(const sv2::message&) = value_said) {
    const auto wire = sv2::encode(request);
    const module_job::sent s = j.ask(wire, true);
    if (!s.incomplete.empty()) return {std::nullopt, s.incomplete, s.incomplete == "no reply", {}};
    sv_answer a;
    std::vector<std::string> told;
    for (const vrk_loconet_msg& m : s.answers) {
        if (m.failed) {
            const u8 code = m.raw[2];
            const char* why = sv2::long_ack_text(code);
            a.failure =
                "refused (" + (why ? std::string(why) : "code " + std::to_string(code)) + ")";
            told.push_back(a.failure);
        } else if (auto d = sv2::decode(bytes_of(m))) {
            a.reply = d;
            told.push_back(said(*d));
        }
    }
    if (told.empty()) return {std::nullopt, "no reply", true, {}};
    if (told.size() == 1) return a;
    a.failure = several("device", told);
    j.afterword = "more than one device is at " + std::to_string(request.dst) +
                  ": give each its own with ferrovane-mon sv PORT set-address "
                  "MFR:DEV:PRODUCT:SERIAL NEW (Discover lists their numbers)";
    a.shared = a.failure.substr(a.failure.find('(') + 1);
    a.shared.pop_back();
    a.reply.reset();
    return a;
}

bool sv_discover_job(module_job& j) {
    const sv2::message request = sv2::discover();
    const auto replies = j.gather(sv2::encode(request), sv_discover_wait);
    if (!replies) return false;
    // A device that answers twice (a repeated request) is listed once.
    std::vector<sv2::message> devices;
    for (const vrk_loconet_msg& r : *replies) {
        const auto m = sv2::decode(bytes_of(r));
        if (!m || sv2::answer_to(request, bytes_of(r)) != msg::module_answer::final) continue;
        if (std::none_of(devices.begin(), devices.end(), [&](const sv2::message& d) {
                return d.dst == m->dst && d.who() == m->who();
            }))
            devices.push_back(*m);
    }
    for (const sv2::message& d : devices) {
        const auto shared = std::count_if(devices.begin(), devices.end(),
                                          [&](const sv2::message& o) { return o.dst == d.dst; });
        j.say("device " + std::to_string(d.dst) + ": " + numbers(d.who()) +
                  (shared > 1
                       ? " (address shared: give each its own with ferrovane-mon sv set-address)"
                       : ""),
              true);
        j.found("SV2 device " + std::to_string(d.dst) + " (product " +
                    std::to_string(d.who().product) + ", serial " + std::to_string(d.who().serial) +
                    ")",
                sv_tab, d.dst);
    }
    if (devices.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "no device answered within %g s",
                      static_cast<double>(sv_discover_wait.count()) / 1000.0);
        j.say(text, false);
        return false;
    }
    j.say(std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices") +
              " answered",
          true);
    return true;
}

bool sv_identify_job(module_job& j, u16 device) {
    const sv_answer a = ask_sv(j, sv2::identify(device), numbers_said);
    j.say("device " + std::to_string(device) + ": " +
              (a.reply ? numbers(a.reply->who()) : a.failure),
          a.reply.has_value());
    return a.reply.has_value();
}

// A device that gave no reply will not answer the next request either: the rest are said as
// not tried rather than each waiting out its own time-out.
void sv_not_tried(module_job& j, u16 device, const std::vector<std::string>& heads) {
    for (const std::string& head : heads)
        j.say(head + "not tried (device " + std::to_string(device) + " did not answer)", false);
}

bool sv_read_job(module_job& j, u16 device, const std::vector<u16>& svs) {
    bool all = true;
    for (std::size_t i = 0; i < svs.size(); ++i) {
        if (j.ended()) return false;
        const sv_answer a = ask_sv(j, sv2::read_one(device, svs[i]));
        const std::string head = "SV " + std::to_string(svs[i]) + ": ";
        j.say(head + (a.reply ? std::to_string(a.reply->data[0]) : a.failure), a.reply.has_value());
        all = all && a.reply.has_value();
        if (a.silent && !j.ended()) {
            std::vector<std::string> rest;
            for (std::size_t k = i + 1; k < svs.size(); ++k)
                rest.push_back("SV " + std::to_string(svs[k]) + ": ");
            sv_not_tried(j, device, rest);
            return false;
        }
    }
    return all;
}

// With a mask, only the mask's bits are written, and only they must read as asked.
bool sv_write_job(module_job& j, u16 device, u16 sv, u8 value, std::optional<u8> mask,
                  bool verify) {
    const u8 bits = mask.value_or(0xFF);
    const auto took = [&](u8 held) { return (held & bits) == (value & bits); };
    const sv_answer a = ask_sv(j, mask ? sv2::write_masked(device, sv, value, *mask)
                                       : sv2::write_one(device, sv, value));
    std::string verdict;
    bool ok = false;
    if (!a.reply) {
        verdict = a.failure;
    } else if (!took(a.reply->data[0])) {
        verdict = "not written, the device holds " + std::to_string(a.reply->data[0]);
    } else if (verify && !j.ended()) {
        const sv_answer back = ask_sv(j, sv2::read_one(device, sv));
        if (!back.shared.empty())
            verdict =
                "written, but more than one device answered the read back (" + back.shared + ")";
        else if (!back.reply)
            verdict = "written, but the read back got " + back.failure;
        else if (!took(back.reply->data[0]))
            verdict = "written, but it reads back " + std::to_string(back.reply->data[0]);
        else
            verdict = "verified", ok = true;
    } else {
        verdict = "written", ok = true;
    }
    if (ok && mask) verdict += ", the SV holds " + std::to_string(a.reply->data[0]);
    j.say("SV " + std::to_string(sv) + " = " + std::to_string(value) +
              (mask ? "/" + std::to_string(*mask) : std::string()) + ": " + verdict,
          ok);
    return ok;
}

bool sv_set_address_job(module_job& j, u16 device, u16 new_address) {
    const std::string name = "device " + std::to_string(device);
    // The format names the device by its identity, which its address gives first.
    const sv_answer who = ask_sv(j, sv2::identify(device), numbers_said);
    if (!who.reply) {
        j.say(name + ": " + who.failure, false);
        return false;
    }
    if (j.ended()) return false;
    const sv_answer a = ask_sv(j, sv2::change_address(who.reply->who(), new_address), numbers_said);
    const std::string head = name + " -> " + std::to_string(new_address) + ": ";
    if (!a.reply) {
        j.say(head + a.failure, false);
        return false;
    }
    if (a.reply->who() == sv2::identity{}) {
        j.say(head + "done; it takes the address once reconfigured (Reconfigure device " +
                  std::to_string(device) + ")",
              true);
        return true;
    }
    j.say(head + "done (" + numbers(a.reply->who()) + ")", true);
    j.device_moved(new_address);
    return true;
}

bool sv_reconfigure_job(module_job& j, u16 device) {
    const sv_answer a = ask_sv(j, sv2::reconfigure(device), numbers_said);
    const std::string head = "device " + std::to_string(device) + ": ";
    j.say(head + (a.reply ? "reconfigured (" + numbers(a.reply->who()) + ")" : a.failure),
          a.reply.has_value());
    return a.reply.has_value();
}

// "0,2-5 15" as numbers in 0..65535, in the order given.
std::optional<std::vector<u16>> number_list(const QString& text, QString& error) {
    std::vector<u16> out;
    QString spaced = text;
    spaced.replace(QLatin1Char(','), QLatin1Char(' '));
    const QStringList words = spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        error = QStringLiteral("is empty");
        return std::nullopt;
    }
    for (const QString& w : words) {
        const qsizetype dash = w.indexOf(QLatin1Char('-'), 1);
        bool ok1 = false, ok2 = true;
        const uint first = (dash < 0 ? w : w.left(dash)).toUInt(&ok1);
        const uint last = dash < 0 ? first : w.mid(dash + 1).toUInt(&ok2);
        if (!ok1 || !ok2 || first > 0xFFFF || last > 0xFFFF || last < first) {
            error =
                QStringLiteral("'%1' is not a number or a range such as 2-5 in 0 to 65535").arg(w);
            return std::nullopt;
        }
        if (out.size() + (last - first + 1) > most_in_a_list) {
            error = QStringLiteral("holds more than %1 numbers").arg(most_in_a_list);
            return std::nullopt;
        }
        for (uint n = first; n <= last; ++n)
            out.push_back(static_cast<u16>(n));
    }
    return out;
}

} // namespace

module_window::module_window(vrk_loconet_hub& hub, QWidget* parent)
    : QWidget(parent, Qt::Window), hub_(hub), job_(hub, [this] { show_buttons(); }) {
    setWindowTitle(tr("Modules"));
    setObjectName(QStringLiteral("module_window"));
    auto* top = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);

    const auto button = [this](QWidget* in, const QString& text, auto action) {
        auto* b = new QPushButton(text, in);
        connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        job_buttons_.push_back(b);
        return b;
    };
    const auto field = [](QWidget* in, const char* text, const QString& tip) {
        auto* f = new QLineEdit(QString::fromLatin1(text), in);
        f->setToolTip(tip);
        return f;
    };

    // LNCV modules.
    auto* lncv_page = new QWidget(tabs_);
    auto* lncv_form = new QFormLayout(lncv_page);
    auto* article_row = new QHBoxLayout;
    article_ = field(lncv_page, "6312", tr("The module's article number, 0 to 65534"));
    all_articles_ = new QCheckBox(tr("All a&rticles"), lncv_page);
    all_articles_->setToolTip(tr("Discover asks the modules of every article"));
    article_row->addWidget(article_, 1);
    article_row->addWidget(all_articles_);
    auto* article_label = new QLabel(tr("&Article:"), lncv_page);
    article_label->setBuddy(article_);
    lncv_form->addRow(article_label, article_row);
    module_ = field(lncv_page, "1", tr("The module address (its LNCV 0), 0 to 65534"));
    lncv_form->addRow(tr("Module a&ddress:"), module_);
    lncv_ = field(lncv_page, "0", tr("Read: LNCVs such as 0,2-5; Write: one LNCV, 0 to 65535"));
    lncv_form->addRow(tr("&LNCVs:"), lncv_);
    lncv_value_ = field(lncv_page, "0",
                        tr("The value Write writes, 0 to 65535; written to LNCV 0 it is the "
                           "module's new address"));
    lncv_form->addRow(tr("Val&ue:"), lncv_value_);
    keep_session_ = new QCheckBox(tr("&Keep the session open after Read and Write"), lncv_page);
    keep_session_->setToolTip(tr("Leaves the module in programming mode for what follows; End "
                                 "session closes it"));
    lncv_form->addRow(keep_session_);
    auto* lncv_bar = new QHBoxLayout;
    lncv_bar->addWidget(button(lncv_page, tr("D&iscover"), &module_window::lncv_discover));
    lncv_bar->addWidget(button(lncv_page, tr("Start &session"), &module_window::lncv_start));
    lncv_bar->addWidget(button(lncv_page, tr("E&nd session"), &module_window::lncv_end));
    lncv_bar->addWidget(button(lncv_page, tr("R&ead"), &module_window::lncv_read));
    lncv_bar->addWidget(button(lncv_page, tr("&Write"), &module_window::lncv_write));
    lncv_form->addRow(lncv_bar);
    tabs_->addTab(lncv_page, tr("LNC&V"));

    // SV format 2 devices.
    auto* sv_page = new QWidget(tabs_);
    auto* sv_form = new QFormLayout(sv_page);
    device_ = field(sv_page, "1", tr("The device's address, 0 to 65535"));
    sv_form->addRow(tr("&Device address:"), device_);
    sv_ = field(sv_page, "1-6", tr("Read: SVs such as 1-6,7; Write: one SV, 0 to 65535"));
    sv_form->addRow(tr("&SVs:"), sv_);
    sv_value_ = field(sv_page, "0", tr("The value Write writes, 0 to 255"));
    sv_form->addRow(tr("Val&ue:"), sv_value_);
    new_address_ = field(sv_page, "", tr("Change address: the device's new address, 1 to 65535"));
    sv_form->addRow(tr("&New address:"), new_address_);
    auto* sv_bar = new QHBoxLayout;
    sv_bar->addWidget(button(sv_page, tr("D&iscover"), &module_window::sv_discover));
    sv_bar->addWidget(button(sv_page, tr("Identi&fy"), &module_window::sv_identify));
    sv_bar->addWidget(button(sv_page, tr("R&ead"), &module_window::sv_read));
    sv_bar->addWidget(button(sv_page, tr("&Write"), &module_window::sv_write));
    sv_bar->addWidget(button(sv_page, tr("&Change address"), &module_window::sv_set_address));
    sv_bar->addWidget(button(sv_page, tr("Reconfi&gure"), &module_window::sv_reconfigure));
    sv_form->addRow(sv_bar);
    tabs_->addTab(sv_page, tr("SV&2"));
    top->addWidget(tabs_);

    auto* bar = new QHBoxLayout;
    verify_ = new QCheckBox(tr("Verif&y writes"), this);
    verify_->setToolTip(tr("Reads each value written back and compares: the module's answer to "
                           "a write says it took it, not what it kept"));
    stop_ = new QPushButton(tr("S&top"), this);
    stop_->setToolTip(tr("Ends the job after the request in hand"));
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
    bar->addWidget(verify_);
    bar->addStretch(1);
    bar->addWidget(stop_);
    top->addLayout(bar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    found_ = new QListWidget(split);
    found_->setToolTip(tr("What Discover found; choose one to fill in its fields"));
    log_ = new QPlainTextEdit(split);
    log_->setObjectName(QStringLiteral("moduleLog"));
    log_->setReadOnly(true);
    log_->setUndoRedoEnabled(false);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    log_->setMaximumBlockCount(10'000); // a long session stays in bounded memory
    split->addWidget(found_);
    split->addWidget(log_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    top->addWidget(split, 1);
    connect(found_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (!item) return;
        const int tab = item->data(Qt::UserRole).toInt();
        const int first = item->data(Qt::UserRole + 1).toInt();
        if (tab == lncv_tab) {
            article_->setText(QString::number(first));
            module_->setText(item->data(Qt::UserRole + 2).toString());
        } else {
            device_->setText(QString::number(first));
        }
        tabs_->setCurrentIndex(tab);
    });

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->setWordWrap(true);
    top->addWidget(status_);

    show_buttons();
    resize(720, 520);
}

module_window::~module_window() {
    // A request waiting for its module ends with its answer or its time-out; nothing after.
    job_.end();
}

void module_window::closeEvent(QCloseEvent* event) {
    // Closed, it finishes the request in hand, but sends none after it.
    stop();
    QWidget::closeEvent(event);
}

void module_window::stop() {
    if (!busy()) return;
    job_.request_stop();
    show_status(tr("Stopping after the request in hand..."), false);
    show_buttons();
}

// ---- Input -----------------------------------------------------------------------------------

std::optional<unsigned> module_window::take_number(QLineEdit* field, const QString& name,
                                                   unsigned lo, unsigned hi, const QString& note,
                                                   std::optional<QString> part) {
    bool ok = false;
    const QString text = part ? part->trimmed() : field->text().trimmed();
    // Decimal, or hexadecimal after 0x; a leading 0 is no octal here.
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const unsigned v = (hex ? text.mid(2) : text).toUInt(&ok, hex ? 16 : 10);
    if (ok && v >= lo && v <= hi) return v;
    QString why = tr("%1 must be a number from %2 to %3").arg(name).arg(lo).arg(hi);
    if (!note.isEmpty()) why += QStringLiteral(" (") + note + QStringLiteral(")");
    show_status(why + tr(", not '%1'; nothing was sent.").arg(text), true);
    field->setFocus();
    field->selectAll();
    return std::nullopt;
}

std::optional<std::vector<u16>> module_window::take_list(QLineEdit* field, const QString& name) {
    QString error;
    auto list = number_list(field->text(), error);
    if (!list) {
        show_status(tr("%1 %2; nothing was sent.").arg(name, error), true);
        field->setFocus();
        field->selectAll();
    }
    return list;
}

std::optional<module_window::lncv_target> module_window::take_module() {
    const auto article = take_number(article_, tr("The article"), 0, lncv::every - 1);
    if (!article) return std::nullopt;
    const auto address = take_number(module_, tr("The module address"), 0, lncv::every - 1);
    if (!address) return std::nullopt;
    return lncv_target{static_cast<u16>(*article), static_cast<u16>(*address)};
}

std::optional<u16> module_window::take_device() {
    const auto d = take_number(device_, tr("The device address"), 0, 0xFFFF);
    if (!d) return std::nullopt;
    return static_cast<u16>(*d);
}

bool module_window::can_start() {
    if (busy()) {
        show_status(tr("A job is running: wait for it, or Stop it."), true);
        return false;
    }
    if (!hub_.connected()) {
        show_status(tr("Not connected: connect the console to the bus first; nothing was sent."),
                    true);
        return false;
    }
    return true;
}

// ---- The buttons ---------------------------------------------------------------------------

bool module_window::lncv_discover() {
    if (!can_start()) return false;
    u16 article = lncv::every;
    if (!all_articles_->isChecked()) {
        const auto a = take_number(article_, tr("The article"), 0, lncv::every - 1);
        if (!a) return false;
        article = static_cast<u16>(*a);
    }
    const QString title = article == lncv::every
                              ? tr("Discover LNCV modules of every article")
                              : tr("Discover LNCV modules of article %1").arg(article);
    return start(title, [article](module_job& j) { return lncv_discover_job(j, article); });
}

bool module_window::lncv_start() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    return start(
        tr("Start a session with module %1/%2").arg(m->article).arg(m->address),
        [m = *m](module_job& j) { return lncv_session_job(j, m.article, m.address, true); });
}

bool module_window::lncv_end() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    return start(
        tr("End the session with module %1/%2").arg(m->article).arg(m->address),
        [m = *m](module_job& j) { return lncv_session_job(j, m.article, m.address, false); });
}

bool module_window::lncv_read() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    const auto list = take_list(lncv_, tr("The LNCV list"));
    if (!list) return false;
    lncv_plan p{m->article, m->address, false, false, keep_session_->isChecked(), {}};
    for (u16 n : *list)
        p.lncvs.emplace_back(n, 0);
    return start(tr("Read LNCVs %1 of module %2/%3")
                     .arg(lncv_->text().trimmed())
                     .arg(m->article)
                     .arg(m->address),
                 [p](module_job& j) { return lncv_program_job(j, p); });
}

bool module_window::lncv_write() {
    if (!can_start()) return false;
    const auto m = take_module();
    if (!m) return false;
    const auto n = take_number(lncv_, tr("Write's LNCV"), 0, 0xFFFF, tr("one LNCV"));
    if (!n) return false;
    // All ones in LNCV 0 would name every module, not give this one an address.
    const auto value =
        *n == 0 ? take_number(lncv_value_, tr("LNCV 0, the module address,"), 0, lncv::every - 1)
                : take_number(lncv_value_, tr("The value"), 0, 0xFFFF);
    if (!value) return false;
    lncv_plan p{m->article,
                m->address,
                true,
                verify_->isChecked(),
                keep_session_->isChecked(),
                {{static_cast<u16>(*n), static_cast<u16>(*value)}}};
    return start(tr("Write LNCV %1 = %2 of module %3/%4")
                     .arg(*n)
                     .arg(*value)
                     .arg(m->article)
                     .arg(m->address),
                 [p](module_job& j) { return lncv_program_job(j, p); });
}

bool module_window::sv_discover() {
    if (!can_start()) return false;
    return start(tr("Discover SV2 devices"), [](module_job& j) { return sv_discover_job(j); });
}

bool module_window::sv_identify() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    return start(tr("Identify device %1").arg(*d),
                 [d = *d](module_job& j) { return sv_identify_job(j, d); });
}

bool module_window::sv_read() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto list = take_list(sv_, tr("The SV list"));
    if (!list) return false;
    return start(tr("Read SVs %1 of device %2").arg(sv_->text().trimmed()).arg(*d),
                 [d = *d, svs = *list](module_job& j) { return sv_read_job(j, d, svs); });
}

bool module_window::sv_write() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto sv = take_number(sv_, tr("Write's SV"), 0, 0xFFFF, tr("one SV"));
    if (!sv) return false;
    // VALUE, or VALUE/MASK for the mask's bits alone.
    const QString text = sv_value_->text().trimmed();
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QString either = tr("alone or as VALUE/MASK");
    const auto value = take_number(sv_value_, tr("The value"), 0, 255, either,
                                   slash < 0 ? text : text.left(slash));
    if (!value) return false;
    std::optional<u8> mask;
    if (slash >= 0) {
        const auto m = take_number(sv_value_, tr("The mask"), 0, 255, either, text.mid(slash + 1));
        if (!m) return false;
        mask = static_cast<u8>(*m);
    }
    const bool verify = verify_->isChecked();
    return start(tr("Write SV %1 = %2 of device %3").arg(*sv).arg(text).arg(*d),
                 [d = *d, sv = static_cast<u16>(*sv), v = static_cast<u8>(*value), mask,
                  verify](module_job& j) { return sv_write_job(j, d, sv, v, mask, verify); });
}

bool module_window::sv_set_address() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    const auto to = take_number(new_address_, tr("The new address"), 1, 0xFFFF,
                                tr("0 is the broadcast address Discover uses"));
    if (!to) return false;
    return start(tr("Change the address of device %1 to %2").arg(*d).arg(*to),
                 [d = *d, to = static_cast<u16>(*to)](module_job& j) {
                     return sv_set_address_job(j, d, to);
                 });
}

bool module_window::sv_reconfigure() {
    if (!can_start()) return false;
    const auto d = take_device();
    if (!d) return false;
    return start(tr("Reconfigure device %1").arg(*d),
                 [d = *d](module_job& j) { return sv_reconfigure_job(j, d); });
}

// ---- The job -------------------------------------------------------------------------------

bool module_window::start(const QString& title, job j) {
    failures_ = 0;
    last_failure_.clear();
    title_ = title;
    log_->appendHtml(QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b>"));
    show_status(title + QStringLiteral("..."), false);
    job_.start([this, j = std::move(j)](std::stop_token stop) { run(stop, j); });
    show_buttons();
    return true;
}

// On the worker: lines go to the window's thread as they come; the window joins the worker
// once its last word (job_done) has arrived.
void module_window::run(std::stop_token stop, job j) {
    module_job io(*this, stop);
    const bool ok = j(io);
    if (!io.afterword.empty()) io.say(io.afterword, false);
    QString why;
    if (const auto gone = hub_.driver().io_failure())
        why = tr("the port is gone: %1").arg(qs(gone->text()).simplified());
    else if (stop.stop_requested())
        why = tr("stopped");
    QMetaObject::invokeMethod(
        this, [this, ok, why] { job_done(ok, why); }, Qt::QueuedConnection);
}

void module_window::add_line(const QString& text, bool ok) {
    if (ok) {
        log_->appendPlainText(text);
    } else {
        log_->appendHtml(QStringLiteral("<span style=\"color:%1\">%2</span>")
                             .arg(failure_color.name(), text.toHtmlEscaped()));
        ++failures_;
        last_failure_ = text;
    }
}

void module_window::add_found(const QString& text, int tab, u16 first, u16 second) {
    for (int i = 0; i < found_->count(); ++i)
        if (found_->item(i)->text() == text) return;
    auto* item = new QListWidgetItem(text, found_);
    item->setData(Qt::UserRole, tab);
    item->setData(Qt::UserRole + 1, static_cast<int>(first));
    item->setData(Qt::UserRole + 2, static_cast<int>(second));
}

void module_window::job_done(bool ok, const QString& why) {
    job_.finish();
    if (job_.disconnected())
        show_status(title_ + tr(": stopped, the console's connection was closed."), true);
    else if (!why.isEmpty())
        show_status(title_ + QStringLiteral(": ") + why + QStringLiteral("."), true);
    else if (!ok) // the line that says why; the log holds the rest
        show_status(failures_ > 1 ? tr("%1 failed; the last: %2").arg(failures_).arg(last_failure_)
                                  : last_failure_,
                    true);
    else
        show_status(title_ + tr(": done."), false);
    show_buttons();
}

void module_window::show_status(const QString& text, bool failure) {
    status_->setText(text);
    status_->setToolTip(text);
    QPalette p = palette();
    if (failure) p.setColor(QPalette::WindowText, failure_color);
    status_->setPalette(p);
    status_failed_ = failure;
}

void module_window::show_buttons() {
    const bool running = busy();
    for (QPushButton* b : job_buttons_)
        b->setEnabled(!running);
    stop_->setEnabled(running && !job_.stopping());
}

} // namespace ferrovane::app
