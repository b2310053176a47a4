// A client's view of the driver. As a receiver it keeps, in its reply queue, copies of every
// message (accept-all mode) or of the replies to its last command (filter mode); as a sender,
// send_cmd encodes a command, queues it and blocks until it is complete.
//
//   ctx.send_cmd(cmd) with cmd an OPC_RQ_SL_DATA for slot 3:
//   PC sends BB 03 00 47, adapter echoes BB 03 00 47, station answers E7 0E 03 ...
//   -> returns true; reply_queue holds the E7 for slot 3 (failed false)
#pragma once

#include "drv/answer_ledger.hpp"
#include "drv/vrk_loconet_drv.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

class vrk_loconet_ctx : public vrk_loconet_base {
public:
    explicit vrk_loconet_ctx(bool accept_all = false);
    // Must not be attached to a running driver any more.
    ~vrk_loconet_ctx() override;
    vrk_loconet_ctx(const vrk_loconet_ctx&) = delete;
    vrk_loconet_ctx& operator=(const vrk_loconet_ctx&) = delete;

    // Encodes cmd, queues it on the driver and waits up to 5000 ms for it to complete: its
    // echo confirmed (no reply expected) or its final reply queued. Returns true (cmd.sent).
    // Raises vrk_exception "...Send(<opcode name>) Timeout Error" or "...Fail" (no matching
    // echo in three writes), and, sending nothing, when there is no driver or the opcode is
    // one the encoder does not build. Call from one thread at a time.
    bool send_cmd(vrk_loconet_msg& cmd) override;
    // send_cmd for a message already built: its len bytes of raw, checksum included, go out as
    // they stand, and when want_reply and the filter knows a reply to such a request, it
    // waits for that as send_cmd does; otherwise it completes on the echo.
    bool send_raw(vrk_loconet_msg& cmd, bool want_reply);
    // True when the filter holds a reply to a request such as cmd (opc, slot_kind).
    static bool expects_reply(const vrk_loconet_msg& cmd);

    // The reply filter; called on the parse thread for each dispatched message. May set
    // msg.failed; keeps no reference to msg.
    void on_receive(vrk_loconet_msg& msg);
    // True when the filter queues reply to cmd as an interim acknowledgement (a programmer
    // task accepted, its final reply still to come), which ends no wait.
    static bool is_interim(const vrk_loconet_msg& cmd, const vrk_loconet_msg& reply);
    // Appends a copy of msg to reply_queue and, if signal, sets send_event. The caller holds
    // queue_lock.
    void push_reply(const vrk_loconet_msg& msg, bool signal);

    // The owner's side of the queue; each call takes queue_lock itself, so callers never
    // hold it and never format or print under it.
    //
    // Every record queued, oldest first; the queue is left empty.
    std::deque<vrk_loconet_msg> take_all();
    // A copy of every record queued, oldest first; the queue is left as it is.
    std::deque<vrk_loconet_msg> peek_all();
    // Waits until `done` holds for the queue or the deadline passes; true when it held.
    // `done` runs under the lock: it may only look.
    using queue_test = std::function<bool(const std::deque<vrk_loconet_msg>&)>;
    bool wait_until(const queue_test& done, std::chrono::steady_clock::time_point deadline);
    // The record that completed the command send_cmd sent last (its final reply, as the
    // filter judged it), nothing for one that completed on its echo or whose reply never
    // came. The queue is left empty, so nothing of one command is left for the next.
    std::optional<vrk_loconet_msg> take_reply();

    // Accepted messages, oldest first. The owner reads and removes them holding queue_lock.
    std::deque<vrk_loconet_msg> reply_queue;
    // Set before attaching; only on_receive reads it.
    bool accept_all;
    // Manual reset: set on each completion (and in accept-all mode on each message queued);
    // reset only by send_cmd.
    ferrovane::platform::event send_event{ferrovane::platform::reset_mode::manual};
    // The command most recently passed to send_cmd; opc 0 until then. Guarded by queue_lock.
    vrk_loconet_msg last_cmd;
    // The driver this context was last attached to; written by attach_ctx only.
    vrk_loconet_drv* driver = nullptr;
    // Guards reply_queue and last_cmd. Never held while calling attach or detach.
    std::mutex queue_lock;

private:
    bool send_encoded(vrk_loconet_msg& cmd, vrk_func_scope& scope);
    // Filter mode: requests answered by an acknowledgement, so that one is credited to the
    // request it answers.
    void note_request(const vrk_loconet_msg& msg);
    bool wait_done(std::chrono::steady_clock::time_point deadline);
    bool ambiguous();
    vrk_answer_ledger ledger_;
    bool ambiguous_ = false; // the current command's answer cannot be told from another's
    // Set when the current command's answer is contested or ambiguous.
    ferrovane::platform::event contest_event_{ferrovane::platform::reset_mode::manual};
    std::uint64_t serial_ = 1; // the current command's number; send_cmd counts on

    std::condition_variable queued_;       // notified on every push_reply
    std::optional<vrk_loconet_msg> final_; // the record that completed last_cmd
};
