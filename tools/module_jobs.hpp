// What each action of LNCV and SV programming asks and how each answer reads, for every
// front end: ferrovane-mon lncv and sv print the lines, the console's modules window logs
// them. A job sends through the context it is given (attached, in filter mode) and says each
// line as it is made; the front end decides where it goes.
//
//   job_link link{ctx, say, ended, port_gone, wait};
//   lncv_program(link, {6312, 3, false, false, false, {{0, 0}, {2, 0}}});
//       -> say("LNCV 0: 3", line::ok), say("LNCV 2: 500", line::ok)
#pragma once

#include "drv/vrk_loconet_ctx.hpp"
#include "msg/sv2.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrovane::tools {

// How a job ended: every request answered as asked, one not, or a stop or a failed port
// ended it early.
enum class job_outcome { good, failed, stopped };

// What a line is: a verdict (ok or failed), a request not tried after one that ended the
// run, trouble with the job as a whole, or a count of what was left (the tools tell it, the
// window's log has the lines).
enum class line { ok, failed, untried, trouble, tally };

struct job_link {
    vrk_loconet_ctx& ctx;
    std::function<void(const std::string&, line)> say;
    // True once nothing more is to be sent: a stop asked for or the port gone.
    std::function<bool()> ended;
    std::function<bool()> port_gone;
    // Lets `wait` pass, or less when a stop is asked for.
    std::function<void(std::chrono::milliseconds)> wait;
};

// ---- LNCV ----------------------------------------------------------------------------------

// Every module of the article (lncv::every: of every article) that answers within `wait`,
// in order: "module 6312/3", and `found` told of each.
job_outcome lncv_discover(job_link& link, std::uint16_t article, std::chrono::milliseconds wait,
                          const std::function<void(std::uint16_t, std::uint16_t)>& found = {});

// A session of its own, started and left open, or ended: "module 6312/3: session started".
job_outcome lncv_session(job_link& link, std::uint16_t article, std::uint16_t address, bool start);

struct lncv_request {
    std::uint16_t article = 0, address = 0;
    bool write = false, verify = false, keep_session = false;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> lncvs; // n, value (unused in a read)
};

// The LNCVs read or written in a session for the one module, a line each. `moved` is told
// when a write of LNCV 0 gave the module its new address.
job_outcome lncv_program(job_link& link, const lncv_request& r,
                         const std::function<void(std::uint16_t)>& moved = {});

// ---- SV format 2 ---------------------------------------------------------------------------

// What one run of SV jobs learnt of the devices: whether four SVs go in one request, and
// where devices sharing an address answered unalike (the front end says what to do).
struct sv_state {
    bool answered = false; // the device has answered a request
    bool four = true;      // and may answer four-SV requests
    std::optional<std::uint16_t> shared_at;
};

// How a front end names its own ways of going on.
struct sv_wording {
    std::string discover_shared; // after a device's line when its address is shared
    // The hint after a change of address that takes effect once reconfigured.
    std::function<std::string(std::uint16_t)> reconfigure;
};

std::string sv_numbers(const msg::sv2::identity& id);

job_outcome sv_discover(job_link& link, sv_state& run, std::chrono::milliseconds wait,
                        const sv_wording& words,
                        const std::function<void(const msg::sv2::message&)>& found = {});
job_outcome sv_identify(job_link& link, sv_state& run, std::uint16_t device);
job_outcome sv_read(job_link& link, sv_state& run, std::uint16_t device,
                    const std::vector<std::uint16_t>& svs);

struct sv_value {
    std::uint16_t sv;
    std::uint8_t value;
    std::optional<std::uint8_t> mask; // a masked write: only these bits change
};
job_outcome sv_write(job_link& link, sv_state& run, std::uint16_t device,
                     const std::vector<sv_value>& values, bool verify);

// The device named by its address (identified first) or by its numbers, to `to`; `moved`
// is told when it has taken the address.
job_outcome sv_set_address(job_link& link, sv_state& run, std::optional<std::uint16_t> device,
                           msg::sv2::identity who, std::uint16_t to, const sv_wording& words,
                           const std::function<void(std::uint16_t)>& moved = {});
job_outcome sv_reconfigure(job_link& link, sv_state& run, std::uint16_t device);

} // namespace ferrovane::tools
