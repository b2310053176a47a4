#include "tools/module_jobs.hpp"

#include "drv/vrk_exception.hpp"
#include "msg/lncv.hpp"
#include "tools/module_ask.hpp"
#include "tools/send_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>

namespace ferrovane::tools {
namespace {

namespace lncv = msg::lncv;
namespace sv2 = msg::sv2;
using u8 = std::uint8_t;
using u16 = std::uint16_t;

template <class Bytes>
vrk_loconet_msg record_of(const Bytes& bytes) {
    vrk_loconet_msg cmd{};
    std::copy(bytes.begin(), bytes.end(), cmd.raw);
    cmd.len = static_cast<std::int32_t>(bytes.size());
    return cmd;
}

job_outcome finish(job_link& l, bool ok) {
    if (l.ended()) return job_outcome::stopped;
    return ok ? job_outcome::good : job_outcome::failed;
}

// Several answers: "more than one module answered (500; 77)", what each said, sorted.
std::string sorted_list(std::vector<std::string> said) {
    std::sort(said.begin(), said.end());
    std::string text;
    for (std::size_t i = 0; i < said.size(); ++i)
        text += (i ? "; " : "") + said[i];
    return text;
}

// ---- LNCV ----------------------------------------------------------------------------------

struct lncv_answer {
    bool done = false;     // a reply that is the answer, not a refusal
    std::string text;      // the verdict when not done
    bool silent = false;   // "no reply": the module is not there, or has stopped answering
    bool shared = false;   // modules that share the address answered, not all alike
    std::size_t heard = 0; // answers, those alike included
    std::optional<lncv::message> reply;
};

u8 lncv_ack_code(const vrk_loconet_msg& m) {
    return m.raw[0] == OPC_LONG_ACK ? m.raw[2] : 0;
}

// What one module's answer says: a value, or its verdict on a write.
std::string lncv_said(const vrk_loconet_msg& m) {
    if (m.failed) return "refused (" + std::string(lncv::refusal_text(lncv_ack_code(m))) + ")";
    if (const auto r = lncv::parse(bytes_of(m))) return std::to_string(r->value);
    return "written";
}

// Sends the request and waits for its answer (or, waits false, for its echo), and `settle`
// longer for another module's.
lncv_answer lncv_ask(job_link& l, const lncv::frame& f, bool waits = true,
                     std::chrono::milliseconds settle = another_answer) {
    vrk_loconet_msg cmd = record_of(f);
    lncv_answer a;
    std::vector<vrk_loconet_msg> answers;
    try {
        answers = ask_module(l.ctx, cmd, waits, settle, &a.heard);
    } catch (const vrk_exception& e) {
        a.text = std::string(incomplete_verdict(e));
        a.silent = a.text == "no reply";
        return a;
    }
    if (answers.empty()) {
        a.done = true;
        a.text = "confirmed";
        return a;
    }
    if (answers.size() > 1) {
        std::vector<std::string> said;
        for (const vrk_loconet_msg& m : answers)
            said.push_back(lncv_said(m));
        a.text = "more than one module answered (" + sorted_list(std::move(said)) + ")";
        a.shared = true;
        return a;
    }
    const vrk_loconet_msg& reply = answers.front();
    if (reply.failed) {
        a.text =
            "refused by the module (" + std::string(lncv::refusal_text(lncv_ack_code(reply))) + ")";
        return a;
    }
    a.done = true; // a write's acknowledgement carries no LNCV
    a.reply = lncv::parse(bytes_of(reply));
    return a;
}

std::string module_name(u16 article, u16 address) {
    return std::to_string(article) + "/" + std::to_string(address);
}

// ---- SV ------------------------------------------------------------------------------------

// One request's outcome: the device's reply, or why there is none.
struct sv_answer {
    std::optional<sv2::message> reply;
    std::string failure; // "no reply", "not confirmed", "refused (no such SV)"
    bool silent = false; // "no reply": the device is not there, or has stopped answering
    std::string shared;  // devices at one address answered unalike: what each said
};

std::string value_said(const sv2::message& m) {
    return std::to_string(m.data[0]);
}
std::string numbers_said(const sv2::message& m) {
    return sv_numbers(m.who());
}
std::string four_said(const sv2::message& m) {
    return std::to_string(m.data[0]) + " " + std::to_string(m.data[1]) + " " +
           std::to_string(m.data[2]) + " " + std::to_string(m.data[3]);
}

// Sends the request and waits for the reply the filter's SV rule takes for it, and a little
// longer for another device at that address; `said` tells what a reply says.
sv_answer sv_ask(job_link& l, sv_state& run, const sv2::message& request,
                 std::string (*said)(const sv2::message&)) {
    vrk_loconet_msg cmd = record_of(sv2::encode(request));
    std::vector<vrk_loconet_msg> answers;
    try {
        answers = ask_module(l.ctx, cmd, true);
    } catch (const vrk_exception& e) {
        const std::string_view why = incomplete_verdict(e);
        return {std::nullopt, std::string(why), why == "no reply", {}};
    }
    std::vector<std::string> told;
    sv_answer o;
    for (const vrk_loconet_msg& a : answers) {
        if (a.failed) {
            const u8 code = a.raw[2];
            const char* why = sv2::long_ack_text(code);
            o.failure =
                "refused (" + (why ? std::string(why) : "code " + std::to_string(code)) + ")";
            told.push_back(o.failure);
        } else if (auto m = sv2::decode(bytes_of(a))) {
            o.reply = m;
            told.push_back(said(*m));
        }
    }
    if (told.empty()) return {std::nullopt, "no reply", true, {}};
    run.answered = true;
    if (told.size() == 1) return o;
    o.shared = sorted_list(std::move(told));
    o.reply.reset();
    o.failure = "more than one device answered (" + o.shared + ")";
    run.shared_at = request.dst;
    return o;
}

// A device that gave no reply will not answer the next request either: rather than let each
// of the rest wait out its own time-out, the run ends there and says which were not tried.
// So it does after a write that more than one device took.
void not_tried(job_link& l, u16 device, const std::vector<std::string>& heads, bool silent) {
    if (heads.empty()) return;
    const std::string at = std::to_string(device);
    const std::string why =
        silent ? "device " + at + " did not answer" : "more than one device is at " + at;
    for (const std::string& head : heads)
        l.say(head + "not tried (" + why + ")", line::untried);
    l.say(why + ": " + std::to_string(heads.size()) +
              (heads.size() == 1 ? " more SV" : " more SVs") + " not tried",
          line::tally);
}

template <class T, class Head>
void rest_not_tried(job_link& l, u16 device, const std::vector<T>& list, std::size_t from,
                    Head head, bool silent) {
    std::vector<std::string> rest;
    for (std::size_t k = from; k < list.size(); ++k)
        rest.push_back(head(list[k]));
    not_tried(l, device, rest, silent);
}

// Four SVs in a row from i on, in the order given: one four-SV request carries them.
template <class T, class Sv>
bool four_in_a_row(const std::vector<T>& list, std::size_t i, Sv sv_of) {
    if (i + 4 > list.size() || sv_of(list[i]) > 0xFFFF - 3) return false;
    for (int k = 1; k < 4; ++k)
        if (sv_of(list[i + static_cast<std::size_t>(k)]) != sv_of(list[i]) + k) return false;
    return true;
}

std::string read_head(u16 sv) {
    return "SV " + std::to_string(sv) + ": ";
}

std::string write_head(const sv_value& w) {
    std::string head = "SV " + std::to_string(w.sv) + " = " + std::to_string(w.value);
    if (w.mask) head += "/" + std::to_string(*w.mask);
    return head + ": ";
}

// The verdict on one SV's write from what the write's reply says the SV holds and, verified,
// from the read back (the SV's value at `at` of its reply). ok when it took.
std::string write_verdict(const sv_value& w, u8 held, const sv_answer* back, std::size_t at,
                          bool& ok) {
    // What the write must leave: every bit, or the masked ones.
    const u8 bits = w.mask.value_or(0xFF);
    const auto took = [&](u8 v) { return (v & bits) == (w.value & bits); };
    ok = false;
    if (!took(held)) return "not written, the device holds " + std::to_string(held);
    if (back && !back->shared.empty())
        return "written, but more than one device answered the read back (" + back->shared + ")";
    if (back && !back->reply) return "written, but the read back got " + back->failure;
    if (back && !took(back->reply->data[at]))
        return "written, but it reads back " + std::to_string(back->reply->data[at]);
    ok = true;
    std::string verdict = back ? "verified" : "written";
    if (w.mask) verdict += ", the SV holds " + std::to_string(held);
    return verdict;
}

line verdict(bool ok) {
    return ok ? line::ok : line::failed;
}

} // namespace

// ---- LNCV ----------------------------------------------------------------------------------

job_outcome lncv_discover(job_link& l, u16 article, std::chrono::milliseconds wait,
                          const std::function<void(u16, u16)>& found) {
    // Sent complete on its echo: the filter goes on queuing every answer its rule takes for
    // the request sent last.
    vrk_loconet_msg cmd = record_of(lncv::prog_on(article, lncv::every));
    l.ctx.take_all();
    bool sent = true;
    try {
        l.ctx.send_raw(cmd, false);
    } catch (const vrk_exception& e) {
        l.say(std::string(incomplete_verdict(e)), line::trouble);
        sent = false;
    }
    std::set<std::pair<u16, u16>> modules;
    if (sent) {
        l.wait(wait);
        if (!l.ended())
            for (const vrk_loconet_msg& m : l.ctx.take_all())
                if (const auto r = lncv::parse(bytes_of(m))) modules.emplace(r->article, r->value);
    }
    // Every module that answered is in programming mode now: take them out of it, also when
    // the run was stopped.
    if (!l.port_gone()) lncv_ask(l, lncv::prog_off(article, lncv::every), false);
    if (l.ended()) return job_outcome::stopped;
    if (!sent) return job_outcome::failed;
    for (const auto& [art, address] : modules) {
        l.say("module " + module_name(art, address), line::ok);
        if (found) found(art, address);
    }
    if (modules.empty()) {
        l.say(article == lncv::every
                  ? "no module answered"
                  : "no module of article " + std::to_string(article) + " answered",
              line::trouble);
        return job_outcome::failed;
    }
    return job_outcome::good;
}

job_outcome lncv_session(job_link& l, u16 article, u16 address, bool start) {
    const lncv_answer a = start ? lncv_ask(l, lncv::prog_on(article, address))
                                : lncv_ask(l, lncv::prog_off(article, address), false);
    if (l.ended()) return job_outcome::stopped;
    const std::string said = !a.done ? a.text : start ? "session started" : "session ended";
    l.say("module " + module_name(article, address) + ": " + said, verdict(a.done));
    return a.done ? job_outcome::good : job_outcome::failed;
}

// The start is sent with a kept session too: a module answers every start for it, in a
// session or not, so it costs one answer and proves the module listens before any LNCV.
job_outcome lncv_program(job_link& l, const lncv_request& p,
                         const std::function<void(u16)>& moved) {
    const std::string name = module_name(p.article, p.address);
    const lncv_answer on = lncv_ask(l, lncv::prog_on(p.article, p.address));
    if (l.ended()) return job_outcome::stopped;
    if (!on.done) {
        l.say("module " + name + ": " + on.text + " to the start of programming", line::trouble);
        // Whoever answered is in programming now.
        if (on.shared && !l.port_gone()) lncv_ask(l, lncv::prog_off(p.article, p.address), false);
        return job_outcome::failed;
    }
    // A session that one module alone answered needs no watch for another's answer: a module
    // outside a session answers nothing.
    const auto settle = on.heard == 1 ? std::chrono::milliseconds{0} : another_answer;
    bool all_good = true;
    u16 address = p.address; // a write of LNCV 0 moves the module
    const auto head = [&](std::size_t i) {
        const u16 n = p.lncvs[i].first, value = p.lncvs[i].second;
        return "LNCV " + std::to_string(n) +
               (p.write ? " = " + std::to_string(value) : std::string()) + ": ";
    };
    bool shared = false; // modules alike in article and address answered unalike
    for (std::size_t i = 0; i < p.lncvs.size(); ++i) {
        const u16 n = p.lncvs[i].first, value = p.lncvs[i].second;
        std::string text = head(i);
        bool ok = false, silent = false;
        if (!p.write) {
            const lncv_answer a = lncv_ask(l, lncv::read(p.article, address, n), true, settle);
            ok = a.done && a.reply;
            text += ok ? std::to_string(a.reply->value) : a.text;
            silent = a.silent;
            shared = shared || a.shared;
        } else {
            const lncv_answer a = lncv_ask(l, lncv::write(p.article, n, value), true, settle);
            silent = a.silent;
            shared = shared || a.shared;
            ok = a.done;
            if (a.done && n == 0) {
                address = value;
                if (moved) moved(value);
            }
            if (!a.done) {
                text += a.text;
            } else if (p.verify && !l.ended()) {
                // The acknowledgement says the module took the write, not what it kept.
                const lncv_answer back =
                    lncv_ask(l, lncv::read(p.article, address, n), true, settle);
                silent = back.silent;
                shared = shared || back.shared;
                ok = back.done && back.reply && back.reply->value == value;
                if (back.shared)
                    text += "written, but more than one module answered the read back" +
                            back.text.substr(back.text.find(" ("));
                else if (!back.done || !back.reply)
                    text += "written, but the read back got " + back.text;
                else if (!ok)
                    text += "written, but it reads back " + std::to_string(back.reply->value);
                else
                    text += "verified";
            } else {
                text += "written";
            }
        }
        all_good = all_good && ok;
        if (l.ended()) break;
        l.say(text, verdict(ok));
        // A module that gave no reply will not answer the next request either: the rest
        // are not tried rather than each waiting out its own time-out. Nor is a write that
        // would go to more than one module.
        if ((silent || (shared && p.write)) && i + 1 < p.lncvs.size()) {
            const std::size_t left = p.lncvs.size() - i - 1;
            const std::string why =
                silent ? "module " + name + " did not answer" : "more than one module is " + name;
            for (std::size_t k = i + 1; k < p.lncvs.size(); ++k)
                l.say(head(k) + "not tried (" + why + ")", line::untried);
            l.say(why + ": " + std::to_string(left) + (left == 1 ? " more LNCV" : " more LNCVs") +
                      " not tried",
                  line::tally);
            break;
        }
    }
    if (shared)
        l.say("more than one module is " + name +
                  ": give each its own address (LNCV 0) while the others are off the bus",
              line::trouble);
    // Ends the session even after a failure or a stop, unless the port is gone or the user
    // keeps it for what follows.
    if (!p.keep_session && !l.port_gone()) lncv_ask(l, lncv::prog_off(p.article, address), false);
    return finish(l, all_good);
}

// ---- SV format 2 ---------------------------------------------------------------------------

std::string sv_numbers(const sv2::identity& id) {
    return "manufacturer " + std::to_string(id.manufacturer) + " developer " +
           std::to_string(id.developer) + " product " + std::to_string(id.product) + " serial " +
           std::to_string(id.serial);
}

job_outcome sv_discover(job_link& l, sv_state&, std::chrono::milliseconds wait,
                        const sv_wording& words,
                        const std::function<void(const sv2::message&)>& found) {
    const sv2::message request = sv2::discover();
    vrk_loconet_msg cmd = record_of(sv2::encode(request));
    l.ctx.take_all();
    try {
        l.ctx.send_raw(cmd, false);
    } catch (const vrk_exception& e) {
        l.say(e.text(), line::trouble);
        return finish(l, false);
    }
    l.wait(wait);
    // A device that answers twice (a repeated request) is listed once.
    std::vector<sv2::message> devices;
    for (const vrk_loconet_msg& r : l.ctx.take_all()) {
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
        l.say("device " + std::to_string(d.dst) + ": " + sv_numbers(d.who()) +
                  (shared > 1 ? words.discover_shared : std::string()),
              line::ok);
        if (found) found(d);
    }
    if (devices.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "no device answered within %g s",
                      static_cast<double>(wait.count()) / 1000.0);
        l.say(text, line::failed);
        return finish(l, false);
    }
    l.say(std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices") +
              " answered",
          line::ok);
    return finish(l, true);
}

job_outcome sv_identify(job_link& l, sv_state& run, u16 device) {
    const sv_answer o = sv_ask(l, run, sv2::identify(device), numbers_said);
    l.say("device " + std::to_string(device) + ": " +
              (o.reply ? sv_numbers(o.reply->who()) : o.failure),
          verdict(o.reply.has_value()));
    return finish(l, o.reply.has_value());
}

job_outcome sv_read(job_link& l, sv_state& run, u16 device, const std::vector<u16>& svs) {
    bool all = true;
    for (std::size_t i = 0; i < svs.size();) {
        if (l.ended()) return job_outcome::stopped;
        if (run.four && run.answered && four_in_a_row(svs, i, [](u16 sv) { return int{sv}; })) {
            const sv_answer o = sv_ask(l, run, sv2::read_four(device, svs[i]), four_said);
            if (o.reply) {
                for (std::size_t k = 0; k < 4; ++k)
                    l.say(read_head(svs[i + k]) + std::to_string(o.reply->data[k]), line::ok);
                i += 4;
                continue;
            }
            // Asked one by one, each SV says why it was not answered.
            run.four = false;
        }
        const sv_answer o = sv_ask(l, run, sv2::read_one(device, svs[i]), value_said);
        l.say(read_head(svs[i]) + (o.reply ? std::to_string(o.reply->data[0]) : o.failure),
              verdict(o.reply.has_value()));
        all = all && o.reply.has_value();
        ++i;
        if (o.silent && !l.ended()) {
            rest_not_tried(l, device, svs, i, read_head, true);
            return job_outcome::failed;
        }
    }
    return finish(l, all);
}

job_outcome sv_write(job_link& l, sv_state& run, u16 device, const std::vector<sv_value>& values,
                     bool verify) {
    bool all = true;
    const auto sv_of = [](const sv_value& w) { return w.mask ? 0x10000 : int{w.sv}; };
    for (std::size_t i = 0; i < values.size();) {
        if (l.ended()) return job_outcome::stopped;
        const std::size_t n = run.four && run.answered && four_in_a_row(values, i, sv_of) ? 4 : 1;
        const sv_value& w = values[i];
        sv_answer o;
        if (n == 4) {
            o = sv_ask(l, run,
                       sv2::write_four(device, w.sv,
                                       {w.value, values[i + 1].value, values[i + 2].value,
                                        values[i + 3].value}),
                       four_said);
            // Written one by one, each SV says why it was not taken.
            if (!o.reply) {
                run.four = false;
                continue;
            }
        } else {
            o = sv_ask(l, run,
                       w.mask ? sv2::write_masked(device, w.sv, w.value, *w.mask)
                              : sv2::write_one(device, w.sv, w.value),
                       value_said);
        }
        bool silent = o.silent;
        bool shared = !o.shared.empty();
        std::optional<sv_answer> back;
        if (o.reply && verify) {
            bool took = false;
            for (std::size_t k = 0; k < n && !took; ++k)
                write_verdict(values[i + k], o.reply->data[k], nullptr, k, took);
            if (took)
                back = n == 4 ? sv_ask(l, run, sv2::read_four(device, w.sv), four_said)
                              : sv_ask(l, run, sv2::read_one(device, w.sv), value_said);
            if (back) {
                silent = back->silent;
                shared = !back->shared.empty();
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            bool ok = false;
            const std::string said = o.reply ? write_verdict(values[i + k], o.reply->data[k],
                                                             back ? &*back : nullptr, k, ok)
                                             : o.failure;
            l.say(write_head(values[i + k]) + said, verdict(ok));
            all = all && ok;
        }
        i += n;
        if ((silent || shared) && !l.ended()) {
            rest_not_tried(l, device, values, i, write_head, silent);
            return job_outcome::failed;
        }
    }
    return finish(l, all);
}

job_outcome sv_set_address(job_link& l, sv_state& run, std::optional<u16> device, sv2::identity who,
                           u16 to, const sv_wording& words, const std::function<void(u16)>& moved) {
    std::string name;
    if (device) {
        // The format names the device by its identity, which its address gives first.
        const sv_answer o = sv_ask(l, run, sv2::identify(*device), numbers_said);
        if (!o.reply) {
            l.say("device " + std::to_string(*device) + ": " + o.failure, line::failed);
            return finish(l, false);
        }
        who = o.reply->who();
        name = "device " + std::to_string(*device);
    } else {
        name = "device " + sv_numbers(who);
    }
    if (l.ended()) return job_outcome::stopped;
    const sv_answer o = sv_ask(l, run, sv2::change_address(who, to), numbers_said);
    const std::string head = name + " -> " + std::to_string(to) + ": ";
    if (!o.reply) {
        l.say(head + o.failure, line::failed);
        return finish(l, false);
    }
    if (o.reply->who() == sv2::identity{}) {
        l.say(head + "done; it takes the address once reconfigured (" +
                  words.reconfigure(device.value_or(o.reply->dst)) + ")",
              line::ok);
        return finish(l, true);
    }
    l.say(head + "done (" + sv_numbers(o.reply->who()) + ")", line::ok);
    if (moved) moved(to);
    return finish(l, true);
}

job_outcome sv_reconfigure(job_link& l, sv_state& run, u16 device) {
    const sv_answer o = sv_ask(l, run, sv2::reconfigure(device), numbers_said);
    const std::string head = "device " + std::to_string(device) + ": ";
    l.say(head + (o.reply ? "reconfigured (" + sv_numbers(o.reply->who()) + ")" : o.failure),
          verdict(o.reply.has_value()));
    return finish(l, o.reply.has_value());
}

} // namespace ferrovane::tools
