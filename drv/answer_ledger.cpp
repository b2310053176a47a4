#include "drv/answer_ledger.hpp"

#include <algorithm>

namespace {

constexpr std::size_t request_limit = 32;
constexpr std::uint8_t loco_adr_kind = 0x3F; // OPC_LOCO_ADR, bit 7 clear

// Wrap-aware: whether tick a is later than tick b.
bool after(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

} // namespace

void vrk_answer_ledger::asked(std::uint8_t opc, std::uint32_t stamp, std::uint64_t serial,
                              std::uint16_t adr) {
    if (requests_.size() >= request_limit) requests_.pop_front();
    requests_.push_back({static_cast<std::uint8_t>(opc & 0x7F), stamp, serial, adr});
}

void vrk_answer_ledger::slot_answered(std::uint16_t adr) {
    const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const request& r) {
        return r.kind == loco_adr_kind && r.adr == adr;
    });
    if (it != requests_.end()) requests_.erase(it);
}

void vrk_answer_ledger::answered(std::uint64_t serial) {
    if (serial != 0) std::erase_if(requests_, [&](const request& r) { return r.serial == serial; });
}

std::uint32_t vrk_answer_ledger::answer_time() const {
    if (answers_seen_ == 0) return answer_limit_ms;
    const std::size_t n = std::min(answers_seen_, answers_.size());
    const std::uint32_t slowest = *std::max_element(answers_.begin(), answers_.begin() + n);
    return std::clamp<std::uint32_t>(3 * slowest, answer_floor_ms, answer_limit_ms);
}

void vrk_answer_ledger::learn(std::uint32_t took) {
    answers_[answers_seen_ % answers_.size()] = took;
    ++answers_seen_;
}

// Another node's request is given up once the station would have answered it; ours lives as
// long as any answer may come, unless it was contested and its window has passed.
void vrk_answer_ledger::prune(std::uint32_t now, std::uint64_t serial) {
    const std::uint32_t theirs = answer_time();
    std::erase_if(requests_, [&](const request& r) {
        const std::uint32_t age = now - r.stamp;
        if (serial == 0 || r.serial != serial) return age > theirs;
        if (contested_serial_ == serial && after(now, contested_until_)) return true;
        return age > answer_limit_ms;
    });
}

vrk_answer_ledger::verdict vrk_answer_ledger::credit(std::uint8_t lopc, std::uint32_t stamp,
                                                     std::uint64_t serial, bool final) {
    prune(stamp, serial);
    const auto kind = [&](const request& r) { return r.kind == lopc; };
    const auto rival = [&](const request& r) { return r.kind == lopc && r.serial != serial; };
    const auto it = std::find_if(requests_.begin(), requests_.end(), kind);
    // Its request was never seen (a station that answers without one): judge it as ours.
    if (it == requests_.end()) return verdict::ours;
    const bool alone = std::count_if(requests_.begin(), requests_.end(), kind) == 1;
    const std::uint32_t took = stamp - it->stamp;

    if (serial != 0 && it->serial == serial) {
        const bool contested = contested_serial_ == serial;
        const bool rival_behind = std::any_of(std::next(it), requests_.end(), rival);
        requests_.erase(it);
        // The answer taken for the request ahead may have been ours, and this one that of
        // the request behind.
        if (contested && rival_behind) return verdict::ambiguous;
        if (alone) learn(took);
        return verdict::ours;
    }

    if (alone) learn(took);
    requests_.erase(it);
    // The station answers in turn, so this was the request ahead's answer, unless that
    // request went unanswered and this was ours: which, only a second answer can tell.
    if (final && contested_serial_ != serial) {
        const auto ours = std::find_if(requests_.begin(), requests_.end(), [&](const request& r) {
            return r.kind == lopc && serial != 0 && r.serial == serial;
        });
        if (ours != requests_.end()) {
            contested_serial_ = serial;
            contested_until_ = ours->stamp + answer_time();
        }
    }
    return verdict::theirs;
}

std::optional<std::uint32_t> vrk_answer_ledger::contested_until(std::uint64_t serial) const {
    if (serial == 0 || contested_serial_ != serial) return std::nullopt;
    return contested_until_;
}
