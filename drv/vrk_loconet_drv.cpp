// The driver, its two threads and the client context. Every raise of the driver stands in
// this file, so every caption names it.
#include "drv/vrk_loconet_drv.hpp"

#include "drv/vrk_loconet_ctx.hpp"
#include "msg/framing.hpp"
#include "msg/module_reply.hpp"
#include "platform/tick.hpp"
#include "platform/wake_lead.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <utility>

namespace pf = ferrovane::platform;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') base = p + 1;
    return base;
}
constexpr const char* this_file = base_name(__FILE__);

constexpr auto send_timeout = 5000ms;
constexpr auto thread_stop_limit = 1000ms;
constexpr auto own_echo_limit = 2000ms;
// How long bytes may wait in the port while only monitors want them.
constexpr auto monitor_batch = 10ms;
constexpr std::size_t max_read = 2048;
// The most of a paced link's instant that the I/O thread watches on the clock rather than
// sleeps through.
constexpr auto most_watched = 200us;

std::uint32_t code_of(const std::system_error& e) {
    return static_cast<std::uint32_t>(e.code().value());
}

} // namespace

bool vrk_loconet_base::send_cmd(vrk_loconet_msg&) {
    return false;
}

// ---- A queued command --------------------------------------------------------------------

// The I/O thread's copy of a command, with an outcome of its own: the sender's record is never
// touched from another thread, and once the sender withdraws nothing is written or signalled.
class vrk_tx_job {
public:
    explicit vrk_tx_job(const vrk_loconet_msg& msg)
        : len(static_cast<std::size_t>(std::clamp<std::int32_t>(msg.len, 0, msg_raw_size))),
          want_reply(msg.want_reply), done_event_(msg.done_event) {
        std::memcpy(raw, msg.raw, sizeof raw);
    }

    std::uint8_t raw[msg_raw_size];
    const std::size_t len;
    const bool want_reply;

    bool wanted() const {
        std::lock_guard hold(lock_);
        return !withdrawn_;
    }

    // The echo verdict. A command that expects a reply completes on it later, unless no echo
    // matched.
    void settle(bool matched) {
        std::lock_guard hold(lock_);
        if (withdrawn_) return;
        sent_ = matched;
        settled_ = true;
        if ((!matched || !want_reply) && done_event_ != nullptr) done_event_->set();
        changed_.notify_all();
    }

    void withdraw() {
        std::lock_guard hold(lock_);
        withdrawn_ = true;
    }

    // The link failed while the command waited for its reply, which can no longer come.
    void break_off() {
        std::lock_guard hold(lock_);
        if (withdrawn_) return;
        broken_ = true;
        if (done_event_ != nullptr) done_event_->set();
    }

    bool broken() const {
        std::lock_guard hold(lock_);
        return broken_;
    }

    std::optional<bool> wait_verdict(steady::time_point deadline) {
        std::unique_lock hold(lock_);
        changed_.wait_until(hold, deadline, [this] { return settled_; });
        return settled_ ? std::optional<bool>(sent_) : std::nullopt;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool settled_ = false;
    bool sent_ = false;
    bool withdrawn_ = false;
    bool broken_ = false;
    pf::event* done_event_;
};

vrk_tx_ticket::vrk_tx_ticket(std::shared_ptr<vrk_tx_job> job) noexcept : job_(std::move(job)) {}

vrk_tx_ticket::~vrk_tx_ticket() {
    if (job_) job_->withdraw();
}

std::optional<bool> vrk_tx_ticket::wait_verdict(steady::time_point deadline) const {
    return job_->wait_verdict(deadline);
}

bool vrk_tx_ticket::broken() const {
    return job_->broken();
}

// ---- Connection and threads --------------------------------------------------------------

vrk_loconet_drv::vrk_loconet_drv(vrk_port_resolver resolve) : resolve_(std::move(resolve)) {}

vrk_loconet_drv::~vrk_loconet_drv() {
    close_loconet();
}

int vrk_loconet_drv::conn_loconet(const std::string& port) {
    vrk_func_scope scope("vrk_loconet::conn_loconet");
    const char* name = port.c_str();
    close_loconet();

    std::string target = port;
    try {
        if (resolve_) target = resolve_(port).value_or(port);
    } catch (const std::system_error& e) {
        throw vrk_exception(scope.format_message("(%s) :CreateFile", name), code_of(e), this_file,
                            __LINE__);
    }
    try {
        link_ = vrk_open_link(target, link_settings_, rate_filter_);
    } catch (const vrk_link_error& e) {
        vrk_exception x(scope.format_message("(%s) :%s", name, e.step().c_str()), code_of(e),
                        this_file, __LINE__);
        if (!e.hint().empty()) x.add_hint(e.hint().c_str());
        throw x;
    }
    // The purge discarded the port's input; a fragment of the last connection's would join
    // the first bytes of this one.
    {
        std::lock_guard hold(rx_lock_);
        rx_queue_.clear();
    }
    return start_threads();
}

void vrk_loconet_drv::close_loconet() {
    if (io_thread_.joinable() || parse_thread_.joinable()) stop_threads();
    link_.reset();
}

void vrk_loconet_drv::set_link_settings(vrk_link_settings settings) {
    link_settings_ = std::move(settings);
}

std::string_view vrk_loconet_drv::link_kind() const noexcept {
    return link_ ? link_->kind() : std::string_view{};
}

int vrk_loconet_drv::start_threads() {
    stop_event_.reset();
    tx_event_.reset();
    // A command queued while no I/O thread ran belongs to no connection: never send it.
    drop_tx_queue();
    io_failed_.store(false);
    rx_line_.reset();
    parse_due_ = false;
    read_after_ = batch_until_ = {};
    awaiting_reply_.clear();
    try {
        io_thread_ = pf::thread(pf::thread_priority::above_normal, [this] {
            std::optional<vrk_exception> failure = rxproc();
            if (failure) {
                // Nothing will be written or read any more: the senders learn it now, not
                // after their time-out, also those whose reply is still to come.
                fail_tx_queue(*failure);
                for (const auto& job : std::exchange(awaiting_reply_, {}))
                    job->break_off();
                // From here on the thread touches nothing of the driver, so stop_threads may
                // let it wait for the box on its own.
                io_failed_.store(true);
                failure->show();
            }
        });
        parse_thread_ = pf::thread(pf::thread_priority::below_normal, [this] { rx_parse_proc(); });
    } catch (const std::system_error&) {
        // A thread that cannot be started is not reported; whatever did start runs on.
    }
    return parse_thread_.priority_applied() ? 1 : 0;
}

void vrk_loconet_drv::stop_threads() {
    stop_event_.set();
    if (io_thread_.joinable()) {
        // Every wait of the thread sees the stop event at once; only a box it shows can hold
        // it, and then it needs nothing of ours any more.
        if (io_failed_.load() || !io_thread_.join_for(thread_stop_limit)) {
            if (io_failed_.load())
                io_thread_.detach();
            else
                io_thread_.join();
        }
    }
    parse_thread_.join();
    in_flight_.reset();
    awaiting_reply_.clear();
    drop_tx_queue();
    io_failed_.store(false);
}

void vrk_loconet_drv::drop_tx_queue() {
    std::lock_guard hold(tx_lock_);
    tx_queue_.clear();
    io_failure_.reset();
}

std::optional<vrk_exception> vrk_loconet_drv::io_failure() const {
    std::lock_guard hold(tx_lock_);
    return io_failure_;
}

void vrk_loconet_drv::fail_tx_queue(const vrk_exception& cause) {
    std::deque<std::shared_ptr<vrk_tx_job>> failed;
    {
        std::lock_guard hold(tx_lock_);
        failed.swap(tx_queue_);
        io_failure_ = cause;
    }
    for (const auto& job : failed)
        job->settle(false);
}

void vrk_loconet_drv::set_rate_filter(pf::serial_port::rate_filter filter) {
    rate_filter_ = std::move(filter);
}

void vrk_loconet_drv::set_echo_hook(std::function<void()> hook) {
    echo_hook_ = std::move(hook);
}

std::size_t vrk_loconet_drv::rx_queue_peak() const {
    std::lock_guard hold(rx_lock_);
    return rx_peak_;
}

std::size_t vrk_loconet_drv::tx_queue_size() const {
    std::lock_guard hold(tx_lock_);
    return tx_queue_.size();
}

vrk_loconet_drv::counters vrk_loconet_drv::stats() const {
    counters c;
    c.io_wakeups = stats_.io_wakeups.load(std::memory_order_relaxed);
    c.reads = stats_.reads.load(std::memory_order_relaxed);
    c.bytes = stats_.bytes.load(std::memory_order_relaxed);
    c.dropped = stats_.dropped.load(std::memory_order_relaxed);
    c.parse_wakeups = stats_.parse_wakeups.load(std::memory_order_relaxed);
    c.messages = stats_.messages.load(std::memory_order_relaxed);
    c.io_cpu = io_thread_.cpu_time();
    c.parse_cpu = parse_thread_.cpu_time();
    return c;
}

// ---- The I/O thread ----------------------------------------------------------------------

vrk_tx_ticket vrk_loconet_drv::post_tx(vrk_loconet_msg& msg) {
    msg.stamp = pf::tick_count();
    auto job = std::make_shared<vrk_tx_job>(msg);
    bool refused;
    {
        std::lock_guard hold(tx_lock_);
        refused = io_failure_.has_value();
        if (!refused) tx_queue_.push_back(job);
    }
    if (refused)
        job->settle(false); // the I/O thread failed: nothing will ever write it
    else
        tx_event_.set();
    return vrk_tx_ticket(std::move(job));
}

// The I/O thread: reads whatever arrives, and moves the command at the head of the transmit
// queue on through its link, sleeping until bytes come, a command is queued, the link asks
// for time, or the stop request.
std::optional<vrk_exception> vrk_loconet_drv::rxproc() {
    vrk_func_scope scope("vrk_loconet_drv::rxproc");
    pf::event* wake[] = {&stop_event_, &tx_event_};
    // A command is written at the instant the line becomes free: the thread's timed waits
    // may not end late to save the system wake-ups.
    pf::set_this_thread_timer_slack(1ns);
    // On a paced line, the last moments before the link's instant are watched on the clock
    // rather than slept through: as long as the wake-ups here have lately come late, and
    // varied.
    const bool paced = link_->byte_time() > std::chrono::nanoseconds::zero();
    pf::wake_lead lead(most_watched);
    try {
        for (;;) {
            const vrk_clock::time_point now = vrk_clock::now();
            do_rawtx(now);
            wake_parser();
            if (stop_event_.is_set()) break;
            std::optional<vrk_clock::time_point> until;
            if (in_flight_) until = link_->next_step();
            std::optional<vrk_clock::time_point> watch_from;
            if (paced && until) {
                if (*until - now > lead.lead())
                    watch_from = until = *until - lead.lead();
                else
                    until = now;
            }
            // While no sender waits on anything, what arrives is only for the monitors, which
            // lose nothing when it is read in batches, and part of a message read need not be
            // asked for again before the rest can be in. A sender wants every byte at once.
            const vrk_clock::time_point read_at = senders_waiting() ? vrk_clock::time_point{}
                                                  : feeds_->prompt()
                                                      ? read_after_
                                                      : std::max(read_after_, batch_until_);
            const bool hold = now < read_at;
            if (hold) until = std::min(until.value_or(read_at), read_at);
            const std::chrono::nanoseconds wait =
                until ? std::max(std::chrono::nanoseconds::zero(),
                                 std::chrono::nanoseconds(*until - vrk_clock::now()))
                      : pf::forever;
            const auto woke = pf::wait_any(wake, wait, hold ? -1 : link_->fd(), POLLIN);
            stats_.io_wakeups.fetch_add(1, std::memory_order_relaxed);
            if (!woke && watch_from && until == watch_from) lead.woke(vrk_clock::now() - *until);
            if (woke == std::size_t{0}) break;
            if (woke == std::size(wake) || (hold && !woke)) do_rawrx(vrk_clock::now());
        }
    } catch (const std::system_error& e) {
        // The port failed or went away (the device unplugged, the server closed); what was
        // read before still reaches the monitors.
        wake_parser();
        return vrk_exception(scope.format_message(" ClearCommError"), code_of(e), this_file,
                             __LINE__);
    }
    return std::nullopt;
}

// Everything waiting, in reads of up to 2048 bytes, each into the receive byte queue under
// one hold of its lock and with at most one wake-up of the parse thread.
void vrk_loconet_drv::do_rawrx(vrk_clock::time_point now) {
    for (;;) {
        const std::size_t n = link_->read(std::span(read_buf_.data(), max_read));
        if (n == 0) break;
        // The parse thread is woken only when there is something to frame: a message
        // complete, or bytes no message can hold.
        bool frameable = false;
        for (std::size_t i = 0; i < n; ++i) {
            const bool cut = !rx_line_.at_boundary();
            const vrk_msg_tracker::step st = rx_line_.feed(read_buf_[i]);
            frameable = frameable || st == vrk_msg_tracker::step::ended ||
                        st == vrk_msg_tracker::step::stray ||
                        (st == vrk_msg_tracker::step::began && cut);
        }
        read_after_ = now + link_->byte_time() * static_cast<long>(rx_line_.bytes_left());
        batch_until_ = now + monitor_batch;
        stats_.reads.fetch_add(1, std::memory_order_relaxed);
        stats_.bytes.fetch_add(n, std::memory_order_relaxed);
        {
            std::lock_guard hold(rx_lock_);
            const std::size_t room = rx_queue_limit - std::min(rx_queue_limit, rx_queue_.size());
            const std::size_t kept = std::min(n, room);
            rx_queue_.append(read_buf_.data(), kept);
            rx_peak_ = std::max(rx_peak_, rx_queue_.size());
            if (kept < n) stats_.dropped.fetch_add(n - kept, std::memory_order_relaxed);
        }
        parse_due_ = parse_due_ || frameable;
        if (in_flight_ && echo_hook_) {
            // The hold stands where the parse thread has the bytes and the echo is unjudged.
            wake_parser();
            echo_hook_();
        }
        link_->received(std::span(read_buf_.data(), n), now, rx_line_.at_boundary());
        // The sender whose echo this completes hears first: its wake-up is the one it waits
        // for, the parse thread's only the monitors'.
        if (!(in_flight_ && link_->decided())) wake_parser();
        if (n < max_read) break;
    }
}

void vrk_loconet_drv::wake_parser() {
    if (std::exchange(parse_due_, false)) data_event_.set();
}

bool vrk_loconet_drv::senders_waiting() {
    std::erase_if(awaiting_reply_, [](const auto& job) { return !job->wanted(); });
    if (!awaiting_reply_.empty() || in_flight_) return true;
    std::lock_guard hold(tx_lock_);
    return !tx_queue_.empty();
}

// The command at the head of the transmit queue, one step further: begun, written, judged.
void vrk_loconet_drv::do_rawtx(vrk_clock::time_point now) {
    for (;;) {
        if (!in_flight_) {
            std::shared_ptr<vrk_tx_job> next;
            {
                std::lock_guard hold(tx_lock_);
                if (tx_queue_.empty()) return;
                next = tx_queue_.front();
            }
            // Bytes held back for the monitors say whether the line is free: the link sees
            // them before it judges that.
            do_rawrx(now);
            in_flight_ = std::move(next);
            {
                std::lock_guard hold(rx_lock_);
                // An echo comes within a second or never; the list stays short.
                while (!begun_.empty() &&
                       (begun_.size() >= 16 || now - begun_.front().at > own_echo_limit))
                    begun_.pop_front();
                begun_.push_back({{in_flight_->raw, in_flight_->raw + in_flight_->len}, now});
            }
            link_->begin(std::span(in_flight_->raw, in_flight_->len), now);
        }
        vrk_tx_state state = vrk_tx_state::failed;
        if (in_flight_->wanted())
            state = link_->step(now, stop_event_);
        else
            link_->abandon();
        if (stop_event_.is_set()) return;
        if (state == vrk_tx_state::pending) return;
        {
            std::lock_guard hold(tx_lock_);
            tx_queue_.pop_front();
        }
        // A confirmed command that expects a reply keeps the receive path prompt while its
        // sender waits for it.
        if (state == vrk_tx_state::confirmed && in_flight_->want_reply)
            awaiting_reply_.push_back(in_flight_);
        std::exchange(in_flight_, nullptr)->settle(state == vrk_tx_state::confirmed);
        wake_parser();
        now = vrk_clock::now();
    }
}

// ---- The parse thread --------------------------------------------------------------------

void vrk_loconet_drv::rx_parse_proc() {
    pf::event* wake[] = {&stop_event_, &data_event_};
    std::vector<vrk_loconet_msg> batch;
    std::vector<vrk_bus_feed::entry> feed_batch;
    for (;;) {
        if (pf::wait_any(wake, pf::forever) == std::size_t{0}) return;
        stats_.parse_wakeups.fetch_add(1, std::memory_order_relaxed);
        // Frame everything that has fully arrived in one hold of the lock, then decode and
        // dispatch outside it; an incomplete message waits for the next read to wake us.
        for (bool more = true; more;) {
            batch.clear();
            {
                std::lock_guard hold(rx_lock_);
                while (!rx_queue_.empty() && batch.size() < 256) {
                    const std::uint8_t head = rx_queue_.front();
                    const std::size_t queued = rx_queue_.size();
                    vrk_loconet_msg& msg = batch.emplace_back();
                    const take_result taken = take_msg(rx_queue_, msg);
                    if (taken == take_result::incomplete) {
                        batch.pop_back();
                        break;
                    }
                    const auto removed = static_cast<std::int32_t>(queued - rx_queue_.size());
                    if (taken == take_result::taken) {
                        // As framing took it, for the feeds; the decoder sets it again.
                        msg.len = removed;
                        mark_own(msg);
                    } else {
                        // Refused bytes travel in order with the messages, marked by a
                        // negative len: -1 for a stray byte, -n for a message of n bytes
                        // that the next opcode broke off (framing left them in raw).
                        if (taken == take_result::discarded) msg.raw[0] = head;
                        msg.len = -removed;
                    }
                }
                more = batch.size() == 256;
            }
            if (!feeds_->empty()) publish(batch, feed_batch);
            for (vrk_loconet_msg& msg : batch) {
                if (msg.len >= 0) {
                    const std::int32_t framed = msg.len;
                    if (decode_msg(msg))
                        dispatch_msg(msg);
                    else if (msg.len == framed && check_chksum(msg.raw, framed))
                        dispatch_undecoded(msg); // an opcode no record decodes, whole
                }
                if (stop_event_.is_set()) return;
            }
        }
    }
}

// One batch to every subscriber, as framing took it.
void vrk_loconet_drv::publish(const std::vector<vrk_loconet_msg>& batch,
                              std::vector<vrk_bus_feed::entry>& entries) {
    const std::uint32_t stamp = pf::tick_count();
    entries.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const vrk_loconet_msg& m = batch[i];
        vrk_bus_feed::entry& e = entries[i];
        e.stray = m.len < 0;
        e.own = m.own;
        e.stamp = stamp;
        e.len = static_cast<std::uint8_t>(std::clamp<std::int32_t>(
            e.stray ? -m.len : m.len, 0, static_cast<std::int32_t>(e.bytes.size())));
        std::copy_n(m.raw, e.len, e.bytes.begin());
    }
    feeds_->publish(entries);
}

// The first message equal to a command begun is taken for its echo. The opcode (and count
// byte) fix a message's length, so equal leading bytes are an equal message.
void vrk_loconet_drv::mark_own(vrk_loconet_msg& msg) {
    for (auto it = begun_.begin(); it != begun_.end(); ++it)
        if (std::equal(it->wire.begin(), it->wire.end(), msg.raw)) {
            msg.own = true;
            begun_.erase(it);
            return;
        }
}

void vrk_loconet_drv::dispatch_msg(vrk_loconet_msg& msg) {
    msg.stamp = pf::tick_count();
    stats_.messages.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard hold(ctx_lock_);
    for (vrk_loconet_ctx* ctx : ctx_list_)
        ctx->on_receive(msg);
}

// A message no record decodes (a module's peer transfer, a request to modules) can still be
// a reply that a filter recognises by its bytes. The monitor contexts keep to decoded ones.
void vrk_loconet_drv::dispatch_undecoded(vrk_loconet_msg& msg) {
    msg.stamp = pf::tick_count();
    stats_.messages.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard hold(ctx_lock_);
    for (vrk_loconet_ctx* ctx : ctx_list_)
        if (!ctx->accept_all) ctx->on_receive(msg);
}

int vrk_loconet_drv::attach_ctx(vrk_loconet_ctx& ctx) {
    ctx.driver = this;
    std::lock_guard hold(ctx_lock_);
    ctx_list_.push_back(&ctx);
    return static_cast<int>(ctx_list_.size());
}

void vrk_loconet_drv::detach_ctx(vrk_loconet_ctx& ctx) {
    std::lock_guard hold(ctx_lock_);
    std::erase(ctx_list_, &ctx);
}

// ---- The client context ------------------------------------------------------------------

vrk_loconet_ctx::vrk_loconet_ctx(bool accept) : accept_all(accept) {}

vrk_loconet_ctx::~vrk_loconet_ctx() = default;

bool vrk_loconet_ctx::send_cmd(vrk_loconet_msg& cmd) {
    vrk_func_scope scope("vrk_loconet_ctx::send_cmd");
    if (driver == nullptr)
        throw vrk_exception(scope.format_message("Send(%s) Not connected", opc_name(cmd.opc)), 0,
                            this_file, __LINE__);
    if (!encode_msg(cmd))
        throw vrk_exception(scope.format_message("Send(%s) Cannot encode opcode 0x%02X",
                                                 opc_name(cmd.opc), cmd.opc),
                            0, this_file, __LINE__);
    return send_encoded(cmd, scope);
}

bool vrk_loconet_ctx::send_raw(vrk_loconet_msg& cmd, bool want_reply) {
    vrk_func_scope scope("vrk_loconet_ctx::send_cmd");
    cmd.opc = cmd.raw[0];
    if (driver == nullptr)
        throw vrk_exception(scope.format_message("Send(%s) Not connected", opc_name(cmd.opc)), 0,
                            this_file, __LINE__);
    // The filter judges replies by the request's fields: take them from the bytes, which are
    // sent as they stand.
    vrk_loconet_msg fields = cmd;
    if (decode_msg(fields)) {
        cmd.u = fields.u;
        cmd.slot_kind = fields.slot_kind;
    }
    cmd.want_reply = want_reply && expects_reply(cmd);
    return send_encoded(cmd, scope);
}

bool vrk_loconet_ctx::send_encoded(vrk_loconet_msg& cmd, vrk_func_scope& scope) {
    cmd.done_event = &send_event;
    cmd.stamp = pf::tick_count();
    {
        // Reset only once the filter judges against this command: a reply to the previous one
        // could otherwise signal after the reset and end this wait before it has begun.
        std::lock_guard hold(queue_lock);
        last_cmd = cmd;
        ++serial_;
        final_.reset();
        ambiguous_ = false;
        send_event.reset();
        contest_event_.reset();
    }
    const auto deadline = steady::now() + send_timeout;
    const vrk_tx_ticket ticket = driver->post_tx(cmd);
    const bool signalled = wait_done(deadline);
    if (!signalled && ambiguous()) {
        vrk_exception x(scope.format_message("Send(%s) Fail", opc_name(cmd.opc)), 0, this_file,
                        __LINE__);
        x.add_hint("Another node asked the station the same kind of question meanwhile, and "
                   "which answer was ours cannot be told: try again.");
        throw x;
    }
    // A reply may signal before the I/O thread has judged the echo: wait for the verdict too.
    std::optional<bool> sent;
    if (signalled) sent = ticket.wait_verdict(deadline);
    if (!sent)
        throw vrk_exception(scope.format_message("Send(%s) Timeout Error", opc_name(cmd.opc)), 0,
                            this_file, __LINE__);
    // Confirmed, but the link failed before the final reply came.
    if (*sent && ticket.broken()) {
        std::lock_guard hold(queue_lock);
        if (!final_) sent = false;
    }
    cmd.sent = *sent;
    if (!cmd.sent)
        throw vrk_exception(scope.format_message("Send(%s) Fail", opc_name(cmd.opc)), 0, this_file,
                            __LINE__);
    return true;
}

// Waits for the command's completion until the deadline; false also when its answer has
// turned out to be indistinguishable from another node's, or may have been taken by another
// node's request ahead of it and the station's time to answer it has passed.
bool vrk_loconet_ctx::wait_done(steady::time_point deadline) {
    pf::event* wake[] = {&send_event, &contest_event_};
    for (;;) {
        const auto now = steady::now();
        steady::time_point until = deadline;
        {
            std::lock_guard hold(queue_lock);
            if (ambiguous_) return send_event.is_set();
            if (const auto contested = ledger_.contested_until(serial_)) {
                const auto left = static_cast<std::int32_t>(*contested - pf::tick_count());
                if (left < 0) {
                    if (send_event.is_set()) return true;
                    ambiguous_ = true;
                    return false;
                }
                until = std::min(until, now + std::chrono::milliseconds(left + 1));
            }
        }
        if (now >= deadline) return send_event.is_set();
        if (pf::wait_any(wake, until - now) == std::size_t{0}) return true;
    }
}

bool vrk_loconet_ctx::ambiguous() {
    std::lock_guard hold(queue_lock);
    return ambiguous_;
}

namespace {

// Which replies end or answer a command, in the order they are tried; the first that fits
// decides. Acknowledgements must name the command's opcode (bit 7 clear) in lopc.
enum class reply_test : std::uint8_t {
    slot_any,    // OPC_SL_RD_DATA, any slot
    slot_same,   // OPC_SL_RD_DATA of the requested slot (0x7B and 0x7C by their kind)
    loco_same,   // OPC_SL_RD_DATA of an ordinary slot holding the requested address
    prog_same,   // OPC_SL_RD_DATA of the programmer slot for the command's ops_adr
    clock_any,   // OPC_SL_RD_DATA of the fast-clock slot
    ack_zero,    // OPC_LONG_ACK, ack1 0
    ack_nonzero, // OPC_LONG_ACK, any other ack1
    ack_7f,      // OPC_LONG_ACK, ack1 0x7F
    ack_any,     // OPC_LONG_ACK, any ack1
    ack_0_or_7f, // OPC_LONG_ACK, ack1 0x00 or 0x7F
    ack_1_or_40, // OPC_LONG_ACK, ack1 0x01 or 0x40
    ack_1,       // OPC_LONG_ACK, ack1 0x01
    ack_40,      // OPC_LONG_ACK, ack1 0x40
};

// The command's kind where its opcode has several: the slot of OPC_WR_SL_DATA (a programmer
// task on the main, PCMD bit 2, apart); for OPC_IMM_PACKET a DCC packet or another message of
// that opcode (module requests are the module rules').
enum class slot_class : std::uint8_t {
    any,
    ordinary,
    fast_clock,
    programmer,
    programmer_main,
    dcc_packet,
    other
};

constexpr std::uint8_t pcmd_write = 0x40;
constexpr std::uint8_t pcmd_ops = 0x04;

enum class outcome : std::uint8_t {
    queue,         // queue, signal
    queue_interim, // queue, no signal: the wait goes on
    refused,       // mark failed, queue, signal
};

struct filter_row {
    std::uint8_t cmd;
    slot_class kind; // of the command's slot, for OPC_WR_SL_DATA
    reply_test test;
    outcome result;
};

constexpr filter_row filter_table[] = {
    {OPC_UNLINK_SLOTS, slot_class::any, reply_test::slot_any, outcome::queue},
    {OPC_UNLINK_SLOTS, slot_class::any, reply_test::ack_zero, outcome::refused},
    {OPC_LINK_SLOTS, slot_class::any, reply_test::slot_any, outcome::queue},
    {OPC_LINK_SLOTS, slot_class::any, reply_test::ack_zero, outcome::refused},
    {OPC_MOVE_SLOTS, slot_class::any, reply_test::slot_any, outcome::queue},
    {OPC_MOVE_SLOTS, slot_class::any, reply_test::ack_zero, outcome::refused},
    {OPC_MOVE_SLOTS, slot_class::any, reply_test::ack_nonzero, outcome::queue},
    {OPC_RQ_SL_DATA, slot_class::any, reply_test::slot_same, outcome::queue},
    {OPC_SW_STATE, slot_class::any, reply_test::ack_zero, outcome::refused},
    {OPC_SW_STATE, slot_class::any, reply_test::ack_nonzero, outcome::queue},
    {OPC_SW_ACK, slot_class::any, reply_test::ack_zero, outcome::refused},
    {OPC_SW_ACK, slot_class::any, reply_test::ack_7f, outcome::queue},
    {OPC_LOCO_ADR, slot_class::any, reply_test::loco_same, outcome::queue},
    {OPC_LOCO_ADR, slot_class::any, reply_test::ack_any, outcome::refused},
    {OPC_WR_SL_DATA, slot_class::programmer, reply_test::ack_0_or_7f, outcome::refused},
    {OPC_WR_SL_DATA, slot_class::programmer, reply_test::ack_1_or_40, outcome::queue_interim},
    {OPC_WR_SL_DATA, slot_class::programmer, reply_test::prog_same, outcome::queue},
    // On the main, B4 6F 40 ("accepted blind") says no final reply will follow: it ends the
    // task (a write without feedback, or a station that never reports on the main).
    {OPC_WR_SL_DATA, slot_class::programmer_main, reply_test::ack_0_or_7f, outcome::refused},
    {OPC_WR_SL_DATA, slot_class::programmer_main, reply_test::ack_40, outcome::queue},
    {OPC_WR_SL_DATA, slot_class::programmer_main, reply_test::ack_1, outcome::queue_interim},
    {OPC_WR_SL_DATA, slot_class::programmer_main, reply_test::prog_same, outcome::queue},
    {OPC_WR_SL_DATA, slot_class::fast_clock, reply_test::clock_any, outcome::queue},
    // A station answers a write to an ordinary slot with B4 6F 7F, or 00 when it refuses.
    {OPC_WR_SL_DATA, slot_class::ordinary, reply_test::ack_zero, outcome::refused},
    {OPC_WR_SL_DATA, slot_class::ordinary, reply_test::ack_nonzero, outcome::queue},
    // A station takes a DCC packet to send (B4 6D 7F) or has no room for it (B4 6D 00).
    {OPC_IMM_PACKET, slot_class::dcc_packet, reply_test::ack_zero, outcome::refused},
    {OPC_IMM_PACKET, slot_class::dcc_packet, reply_test::ack_nonzero, outcome::queue},
};

constexpr std::uint8_t dcc_packet_count = 0x0B;

slot_class class_of(const vrk_loconet_msg& cmd) {
    if (cmd.opc == OPC_IMM_PACKET)
        return cmd.raw[1] == dcc_packet_count ? slot_class::dcc_packet : slot_class::other;
    if (cmd.opc != OPC_WR_SL_DATA) return slot_class::any;
    switch (cmd.slot_kind) {
    case SLOT_FAST_CLOCK:
        return slot_class::fast_clock;
    case SLOT_PROGRAMMER:
        return (cmd.u.prog.pcmd & pcmd_ops) ? slot_class::programmer_main : slot_class::programmer;
    default:
        return slot_class::ordinary;
    }
}

bool slot_matches(std::uint8_t requested, const vrk_loconet_msg& reply) {
    if (requested == SLOT_FAST_CLOCK || requested == SLOT_PROGRAMMER)
        return reply.slot_kind == requested;
    return reply.slot_kind == 0 && reply.u.sl_data.slot == requested;
}

std::uint16_t loco_address(const vrk_loconet_msg& req) {
    return static_cast<std::uint16_t>(req.u.loco_adr.adr_hi * 128 + req.u.loco_adr.adr_lo);
}

bool fits(reply_test test, const vrk_loconet_msg& cmd, const vrk_loconet_msg& msg) {
    const bool slot_data = msg.opc == OPC_SL_RD_DATA;
    const bool ack = msg.opc == OPC_LONG_ACK && msg.u.long_ack.lopc == (cmd.opc & 0x7F);
    const std::uint8_t ack1 = msg.u.long_ack.ack1;
    switch (test) {
    case reply_test::slot_any:
        return slot_data;
    case reply_test::slot_same:
        return slot_data && slot_matches(cmd.u.rq_sl_data.slot, msg);
    case reply_test::loco_same:
        return slot_data && msg.slot_kind == 0 && msg.u.sl_data.adr == loco_address(cmd);
    case reply_test::prog_same:
        // The final reply names the task: a late one for another CV, or a read answering a
        // write, is not this task's. The loco address counts on the main only: stations
        // put other bytes there in replies on the programming track.
        return slot_data && msg.slot_kind == SLOT_PROGRAMMER && msg.u.prog.cv == cmd.u.prog.cv &&
               (msg.u.prog.pcmd & pcmd_write) == (cmd.u.prog.pcmd & pcmd_write) &&
               (msg.u.prog.pcmd & pcmd_ops) == (cmd.u.prog.pcmd & pcmd_ops) &&
               (!(cmd.u.prog.pcmd & pcmd_ops) || msg.u.prog.ops_adr == cmd.u.prog.ops_adr);
    case reply_test::clock_any:
        return slot_data && msg.slot_kind == SLOT_FAST_CLOCK;
    case reply_test::ack_zero:
        return ack && ack1 == 0;
    case reply_test::ack_nonzero:
        return ack && ack1 != 0;
    case reply_test::ack_7f:
        return ack && ack1 == 0x7F;
    case reply_test::ack_any:
        return ack;
    case reply_test::ack_0_or_7f:
        return ack && (ack1 == 0 || ack1 == 0x7F);
    case reply_test::ack_1_or_40:
        return ack && (ack1 == 0x01 || ack1 == 0x40);
    case reply_test::ack_1:
        return ack && ack1 == 0x01;
    case reply_test::ack_40:
        return ack && ack1 == 0x40;
    }
    return false;
}

// A module's request (LNCV, SV): its protocol's rule judges the replies, not the rows.
const ferrovane::msg::module_rule* module_rule_of(const vrk_loconet_msg& cmd) {
    return ferrovane::msg::module_rule_of(bytes_of(cmd));
}

std::optional<outcome> outcome_of(ferrovane::msg::module_answer a) {
    switch (a) {
    case ferrovane::msg::module_answer::final:
        return outcome::queue;
    case ferrovane::msg::module_answer::interim:
        return outcome::queue_interim;
    case ferrovane::msg::module_answer::refused:
        return outcome::refused;
    case ferrovane::msg::module_answer::none:
        break;
    }
    return std::nullopt;
}

// The filter's verdict on msg as a reply to cmd; nothing when it answers something else.
std::optional<outcome> judge(const vrk_loconet_msg& cmd, const vrk_loconet_msg& msg) {
    if (const auto* rule = module_rule_of(cmd))
        return outcome_of(rule->answer(bytes_of(cmd), bytes_of(msg)));
    const slot_class kind = class_of(cmd);
    for (const filter_row& row : filter_table)
        if (row.cmd == cmd.opc && row.kind == kind && fits(row.test, cmd, msg)) return row.result;
    return std::nullopt;
}

constexpr bool is_ack_test(reply_test t) {
    return t >= reply_test::ack_zero;
}

// Requests that an acknowledgement can answer. An acknowledgement names only the request's
// opcode, so whose it is follows from the order in which the requests crossed the bus.
bool answered_by_ack(const vrk_loconet_msg& req) {
    if (const auto* rule = module_rule_of(req)) return rule->request(bytes_of(req))->acked;
    const slot_class kind = class_of(req);
    for (const filter_row& row : filter_table)
        if (row.cmd == req.opc && row.kind == kind && is_ack_test(row.test)) return true;
    return false;
}

} // namespace

void vrk_loconet_ctx::note_request(const vrk_loconet_msg& msg) {
    if (answered_by_ack(msg)) {
        const bool ours = msg.opc == last_cmd.opc && msg.len == last_cmd.len &&
                          std::equal(msg.raw, msg.raw + msg.len, last_cmd.raw) &&
                          !pf::tick_before(msg.stamp, last_cmd.stamp);
        ledger_.asked(msg.opc, msg.stamp, ours ? serial_ : 0,
                      msg.opc == OPC_LOCO_ADR ? loco_address(msg) : 0);
    } else if (msg.opc == OPC_SL_RD_DATA && msg.slot_kind == 0) {
        ledger_.slot_answered(msg.u.sl_data.adr);
    }
}

void vrk_loconet_ctx::on_receive(vrk_loconet_msg& msg) {
    std::lock_guard hold(queue_lock);
    if (accept_all) {
        push_reply(msg, true);
        return;
    }
    note_request(msg);
    const std::optional<outcome> verdict = judge(last_cmd, msg);
    if (msg.opc == OPC_LONG_ACK) {
        const bool final = verdict != outcome::queue_interim;
        switch (ledger_.credit(msg.u.long_ack.lopc, msg.stamp, serial_, final)) {
        case vrk_answer_ledger::verdict::ours:
            break;
        case vrk_answer_ledger::verdict::theirs:
            // Another node's request ahead of ours may have taken our answer: send_cmd
            // watches for the second.
            if (ledger_.contested_until(serial_)) contest_event_.set();
            return;
        case vrk_answer_ledger::verdict::ambiguous:
            ambiguous_ = true;
            contest_event_.set();
            return;
        }
    }
    // Wrap-aware: a plain unsigned comparison ignores every reply once the counter wraps.
    if (pf::tick_before(msg.stamp, last_cmd.stamp)) return;
    if (!verdict) return;
    if (*verdict == outcome::refused) msg.failed = true;
    // A module's own reply answers its request for good: an acknowledgement that comes later
    // belongs to another.
    if (*verdict != outcome::queue_interim && msg.opc != OPC_LONG_ACK && module_rule_of(last_cmd))
        ledger_.answered(serial_);
    push_reply(msg, *verdict != outcome::queue_interim);
}

bool vrk_loconet_ctx::expects_reply(const vrk_loconet_msg& cmd) {
    if (const auto* rule = module_rule_of(cmd)) return rule->request(bytes_of(cmd))->waits;
    const slot_class kind = class_of(cmd);
    return std::any_of(
        std::begin(filter_table), std::end(filter_table),
        [&](const filter_row& row) { return row.cmd == cmd.opc && row.kind == kind; });
}

bool vrk_loconet_ctx::is_interim(const vrk_loconet_msg& cmd, const vrk_loconet_msg& reply) {
    return judge(cmd, reply) == outcome::queue_interim;
}

void vrk_loconet_ctx::push_reply(const vrk_loconet_msg& msg, bool signal) {
    reply_queue.push_back(msg);
    if (signal && !accept_all && !final_) final_ = msg;
    if (signal) send_event.set();
    queued_.notify_all();
}

std::deque<vrk_loconet_msg> vrk_loconet_ctx::take_all() {
    std::deque<vrk_loconet_msg> taken;
    std::lock_guard hold(queue_lock);
    taken.swap(reply_queue);
    return taken;
}

std::deque<vrk_loconet_msg> vrk_loconet_ctx::peek_all() {
    std::lock_guard hold(queue_lock);
    return reply_queue;
}

bool vrk_loconet_ctx::wait_until(const queue_test& done, steady::time_point deadline) {
    std::unique_lock hold(queue_lock);
    return queued_.wait_until(hold, deadline, [&] { return done(reply_queue); });
}

std::optional<vrk_loconet_msg> vrk_loconet_ctx::take_reply() {
    std::lock_guard hold(queue_lock);
    std::optional<vrk_loconet_msg> reply;
    if (last_cmd.want_reply) reply.swap(final_);
    final_.reset();
    reply_queue.clear();
    return reply;
}
