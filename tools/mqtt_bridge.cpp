#include "tools/mqtt_bridge.hpp"

#include "drv/console_commands.hpp"
#include "drv/send_queue.hpp"
#include "drv/vrk_exception.hpp"
#include "drv/vrk_loconet_ctx.hpp"
#include "msg/bus_state.hpp"
#include "msg/full_decode.hpp"
#include "msg/message_json.hpp"
#include "msg/text.hpp"
#include "tools/bridge_request.hpp"
#include "tools/bridge_topics.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

namespace ferrovane::tools {
namespace {

namespace con = ferrovane::console;
namespace pf = ferrovane::platform;
using clock = std::chrono::steady_clock;

std::string_view verdict_word(con::verdict v) {
    switch (v) {
    case con::verdict::confirmed:
        return "confirmed";
    case con::verdict::refused:
        return "refused";
    case con::verdict::failed_on_track:
        return "failed_on_track";
    case con::verdict::value_read:
        return "value_read";
    case con::verdict::accepted_blind:
        return "accepted_blind";
    case con::verdict::no_value:
        return "no_value";
    case con::verdict::failed_on_main:
        return "failed_on_main";
    case con::verdict::answered:
        break;
    }
    return "answered";
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// {"request":"power-on","ok":true,"verdict":"confirmed"}
struct result {
    std::string request;
    bool ok = false;
    std::string_view verdict;
    std::optional<int> value;
    std::vector<std::uint8_t> reply;
    std::string error;
    std::optional<iott_message> iott; // a node's message from the broadcast topic

    std::string json() const {
        std::string out = "{\"request\":";
        msg::append_json_string(out, request);
        out += ok ? ",\"ok\":true,\"verdict\":\"" : ",\"ok\":false,\"verdict\":\"";
        out += verdict;
        out += '"';
        if (value) out += ",\"value\":" + std::to_string(*value);
        if (!reply.empty()) {
            out += ",\"reply\":\"";
            append_hex(out, reply);
            out += '"';
        }
        if (!error.empty()) {
            out += ",\"error\":";
            msg::append_json_string(out, error);
        }
        return out + "}";
    }
};

// The console's commands, one at a time on a thread of their own: each waits for its reply
// as the console's buttons do.
class command_runner {
public:
    explicit command_runner(vrk_loconet_hub& hub) : hub_(hub) {
        hub_.attach(ctx_);
        thread_ = std::thread([this] { work(); });
    }
    ~command_runner() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join(); // after the command in flight, which its own time-out bounds
        hub_.detach(ctx_);
    }
    command_runner(const command_runner&) = delete;
    command_runner& operator=(const command_runner&) = delete;

    void push(result r, con::command cmd, con::values v) {
        {
            std::lock_guard hold(lock_);
            jobs_.push_back({std::move(r), cmd, v});
        }
        wake_.notify_one();
    }
    int fd() const { return done_.fd(); }
    std::deque<result> take() {
        std::lock_guard hold(lock_);
        done_.reset();
        return std::exchange(results_, {});
    }

private:
    struct job {
        result r;
        con::command cmd;
        con::values values;
    };

    void work() {
        for (;;) {
            job j;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                j = std::move(jobs_.front());
                jobs_.pop_front();
            }
            run(j);
            {
                std::lock_guard hold(lock_);
                results_.push_back(std::move(j.r));
            }
            done_.set();
        }
    }

    void run(job& j) {
        vrk_loconet_msg cmd = con::build(j.cmd, j.values);
        std::optional<vrk_loconet_msg> reply;
        try {
            reply = con::send(ctx_, cmd);
        } catch (const vrk_exception& e) {
            j.r.verdict = "failed";
            j.r.error = e.text();
            return;
        }
        const con::answer a = con::judge(j.cmd, reply);
        j.r.ok = a.ok();
        j.r.verdict = verdict_word(a.what);
        if (a.what == con::verdict::value_read) j.r.value = a.value;
        if (reply && reply->len > 0)
            j.r.reply.assign(reply->raw, reply->raw + std::min<int>(reply->len, 128));
        if (!a.ok())
            j.r.error = std::string(con::info(j.cmd).cli_name) + " " +
                        std::string(con::failure_text(a.what));
    }

    vrk_loconet_hub& hub_;
    vrk_loconet_ctx ctx_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<job> jobs_;
    std::deque<result> results_;
    bool stopping_ = false;
    pf::event done_{pf::reset_mode::manual};
    std::thread thread_;
};

} // namespace

struct mqtt_bridge::impl {
    impl(vrk_loconet_hub& hub, mqtt_link& l, bridge_settings s, bridge_stats& st)
        : link(l), settings(std::move(s)), stats(st),
          sends(hub.driver(),
                vrk_send_queue::settings{settings.send_limit, std::chrono::milliseconds(100)}),
          commands(hub) {
        link.subscribe(topic("send"));
        if (settings.iott) link.subscribe(settings.iott_broadcast);
        link.on_connected([this] { connected(); });
        sub = hub.driver().subscribe(feed, vrk_delivery::prompt);
    }

    std::string topic(std::string_view leaf) const {
        return settings.prefix + "/" + std::string(leaf);
    }

    void connected() {
        link.publish(topic("status"), "online", true);
        std::vector<topic_value> all;
        topics.all(state, all);
        for (const topic_value& t : all)
            link.publish(topic(t.topic), t.payload, true, false);
    }

    void bus() {
        std::deque<vrk_bus_feed::entry> entries = feed.take_all();
        stats.feed_lost += feed.take_lost();
        const auto now = std::chrono::system_clock::now();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
                .count();
        for (const vrk_bus_feed::entry& e : entries) {
            if (e.stray) continue;
            const std::span<const std::uint8_t> wire = e.wire();
            sends.saw(wire, e.own);
            if (!msg::full_decode(wire, description)) continue;
            state.apply(wire, ms, e.own);
            json.clear();
            msg::append_message_json(json, wire, description, description.text, description.decoded,
                                     {now, e.own});
            link.publish(message_topic, json, false);
            ++stats.messages;
            if (settings.iott) broadcast(wire, e.own);
            changes.clear();
            topics.changes(state, description, changes);
            for (const topic_value& t : changes)
                link.publish(topic(t.topic), t.payload, true, false);
        }
    }

    // On the broadcast topic, except the echo of a node's own message from there: that node
    // has it already, and hears of its sending on the echo topic.
    void broadcast(std::span<const std::uint8_t> wire, bool own) {
        if (own) {
            const auto it =
                std::find_if(iott_on_bus.begin(), iott_on_bus.end(),
                             [&](const auto& w) { return std::ranges::equal(w, wire); });
            if (it != iott_on_bus.end()) {
                iott_on_bus.erase(it);
                return;
            }
        }
        link.publish(settings.iott_broadcast, iott_json(settings.node, wire), false);
    }

    void iott_request(const std::string& payload) {
        auto m = parse_iott_message(payload);
        if (!m || m->from == settings.node) return; // not a message, or our own broadcast
        ++stats.requests;
        if (waiting.size() + running_commands >= settings.max_requests) {
            ++stats.refused;
            return;
        }
        sends.push(next_tag, m->wire);
        result r;
        r.request = "iott";
        r.iott = std::move(m);
        iott_on_bus.push_back(r.iott->wire);
        waiting.emplace(next_tag++, std::move(r));
    }

    void answer(const result& r) {
        if (r.iott) {
            if (r.ok)
                link.publish(settings.iott_echo,
                             iott_json(settings.node, r.iott->wire, r.iott->req_id), false);
            return;
        }
        link.publish(result_topic, r.json(), false);
    }

    void request(const std::string& payload) {
        ++stats.requests;
        result r;
        r.request = msg::printable(payload, 200);
        if (waiting.size() + running_commands >= settings.max_requests) {
            ++stats.refused;
            r.verdict = "busy";
            r.error = std::to_string(settings.max_requests) + " requests already wait";
            return answer(r);
        }
        bridge_request q = parse_bridge_request(payload);
        switch (q.what) {
        case bridge_request::kind::refused:
            ++stats.refused;
            r.verdict = "invalid";
            r.error = std::move(q.error);
            return answer(r);
        case bridge_request::kind::message:
            sends.push(next_tag, q.wire);
            waiting.emplace(next_tag++, std::move(r));
            return;
        case bridge_request::kind::command:
            ++running_commands;
            commands.push(std::move(r), q.cmd, q.values);
            return;
        }
    }

    void settle(clock::time_point now) {
        answers.clear();
        sends.step(now, answers);
        for (vrk_send_answer& a : answers) {
            const auto it = waiting.find(a.tag);
            if (it == waiting.end()) continue;
            result& r = it->second;
            r.ok = a.ok;
            r.verdict = a.ok ? "confirmed" : "failed";
            r.error = std::move(a.reason);
            if (r.iott && !a.ok) {
                const auto w = std::find(iott_on_bus.begin(), iott_on_bus.end(), r.iott->wire);
                if (w != iott_on_bus.end()) iott_on_bus.erase(w);
            }
            answer(r);
            waiting.erase(it);
        }
    }

    void run(int stop_fd, pf::event& port_failed) {
        link.start();
        for (;;) {
            const auto now = clock::now();
            auto until = link.deadline();
            if (const auto d = sends.deadline()) until = std::min(until, *d);
            const auto wait_ms = std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 1000);
            pollfd fds[6] = {{stop_fd, POLLIN, 0},           {port_failed.fd(), POLLIN, 0},
                             {feed.ready().fd(), POLLIN, 0}, {sends.fd(), POLLIN, 0},
                             {commands.fd(), POLLIN, 0},     {link.fd(), link.events(), 0}};
            const nfds_t n = link.fd() >= 0 ? 6 : 5;
            if (::poll(fds, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) return;
            if (fds[0].revents || port_failed.is_set()) return;
            if (fds[2].revents) bus();
            link.step(n == 6 ? fds[5].revents : 0, clock::now());
            for (mqtt_link::incoming& m : link.take_incoming())
                if (m.topic == send_topic)
                    request(m.payload);
                else if (settings.iott && m.topic == settings.iott_broadcast)
                    iott_request(m.payload);
            settle(clock::now());
            if (fds[4].revents)
                for (const result& r : commands.take()) {
                    --running_commands;
                    answer(r);
                }
            // What this turn published goes out now, not at the next turn.
            link.step(0, clock::now());
        }
    }

    mqtt_link& link;
    bridge_settings settings;
    bridge_stats& stats;
    const std::string message_topic = topic("message");
    const std::string send_topic = topic("send");
    const std::string result_topic = topic("result");
    vrk_bus_feed feed;
    vrk_send_queue sends;
    command_runner commands;
    msg::bus_state state;
    state_topics topics;
    msg::full_description description;
    std::string json;
    std::vector<topic_value> changes;
    std::vector<vrk_send_answer> answers;
    std::map<std::uint64_t, result> waiting;
    std::deque<std::vector<std::uint8_t>> iott_on_bus; // nodes' messages not yet echoed
    std::uint64_t next_tag = 1;
    std::size_t running_commands = 0;
    vrk_subscription sub; // last: unsubscribed before the feed goes
};

mqtt_bridge::mqtt_bridge(vrk_loconet_hub& hub, mqtt_link& link, bridge_settings s)
    : impl_(std::make_unique<impl>(hub, link, std::move(s), stats_)) {}

mqtt_bridge::~mqtt_bridge() {
    // Said before the link says goodbye, so that subscribers see a clean stop.
    impl_->link.publish(impl_->topic("status"), "offline", true);
    impl_->link.step(0, clock::now());
}

void mqtt_bridge::run(int stop_fd, platform::event& port_failed) {
    impl_->run(stop_fd, port_failed);
}

} // namespace ferrovane::tools
