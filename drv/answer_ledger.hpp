// Whose request an acknowledgement answers. A long acknowledgement names only the opcode of the
// request it answers, so when another node asks the same kind of question as we do, whose
// answer it is follows from the order in which the requests crossed the bus and from how soon
// the station answers. Pure bookkeeping: times are the dispatch stamps (millisecond ticks) the
// caller passes in.
//
//   asked(BC, t=0, theirs); asked(BC, t=3, ours)       two switch queries, theirs first
//   credit(3C, t=8)  -> theirs                         the station answers in turn
//   credit(3C, t=12) -> ours
//   ... had the second answer never come, ours is contested: contested_until() says until when
//   the station would have answered, after which the verdict is that ours cannot be told apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

class vrk_answer_ledger {
public:
    enum class verdict : std::uint8_t {
        ours,      // the answer to our command
        theirs,    // another node's (or an earlier command's)
        ambiguous, // ours or another node's; which cannot be told
    };

    // A request that an acknowledgement answers crossed the bus at `stamp`; `serial` names
    // our command whose echo it was, 0 another node's request.
    void asked(std::uint8_t opc, std::uint32_t stamp, std::uint64_t serial, std::uint16_t adr = 0);
    // A slot answer for a loco address: a loco-address request for it is answered for good.
    void slot_answered(std::uint16_t adr);
    // Our command `serial` was answered otherwise than by an acknowledgement (a module's
    // reply to a request that an acknowledgement answers only when it fails).
    void answered(std::uint64_t serial);
    // An acknowledgement naming `lopc` (a request's opcode, bit 7 clear) came at `stamp` while
    // command `serial` is ours. `final`: it would end our command (an interim acknowledgement
    // that a programmer task is under way would not).
    verdict credit(std::uint8_t lopc, std::uint32_t stamp, std::uint64_t serial, bool final);
    // When the command `serial`'s answer may have gone to another node's request ahead of it:
    // the stamp by which the station would have answered ours, if the answer taken was
    // another's. Nothing when uncontested.
    std::optional<std::uint32_t> contested_until(std::uint64_t serial) const;

    // How long the station is taken to answer at most: a few times the slowest answer seen
    // lately (with a floor for the ticks' coarseness), and until one is seen, the limit.
    std::uint32_t answer_time() const;

    static constexpr std::uint32_t answer_limit_ms = 1000; // nobody answers later than this
    static constexpr std::uint32_t answer_floor_ms = 100;

private:
    struct request {
        std::uint8_t kind; // opcode, bit 7 clear
        std::uint32_t stamp;
        std::uint64_t serial;
        std::uint16_t adr; // OPC_LOCO_ADR's, which a slot answer names
    };
    void prune(std::uint32_t now, std::uint64_t serial);
    void learn(std::uint32_t took);

    std::deque<request> requests_;
    std::array<std::uint32_t, 8> answers_{}; // the latest answer times, a ring
    std::size_t answers_seen_ = 0;
    std::uint64_t contested_serial_ = 0;
    std::uint32_t contested_until_ = 0;
};
