#include "tools/module_ask.hpp"

#include "msg/module_reply.hpp"

#include <algorithm>

namespace ferrovane::tools {

std::vector<vrk_loconet_msg> ask_module(vrk_loconet_ctx& ctx, vrk_loconet_msg& cmd, bool want_reply,
                                        std::chrono::milliseconds settle, std::size_t* heard) {
    ctx.take_all();
    ctx.send_raw(cmd, want_reply);
    std::vector<vrk_loconet_msg> answers;
    std::size_t count = 0;
    if (heard) *heard = 0;
    if (!cmd.want_reply) {
        ctx.take_all();
        return answers;
    }
    const msg::module_rule* rule = msg::module_rule_of(bytes_of(cmd));
    // The queue may still hold a late answer to the request before: only this one's count.
    const auto take = [&] {
        for (const vrk_loconet_msg& m : ctx.take_all()) {
            if (rule && rule->answer(bytes_of(cmd), bytes_of(m)) == msg::module_answer::none)
                continue;
            ++count;
            const auto same = [&](const vrk_loconet_msg& a) {
                return std::ranges::equal(bytes_of(a), bytes_of(m));
            };
            if (std::none_of(answers.begin(), answers.end(), same)) answers.push_back(m);
        }
    };
    take();
    const auto until = std::chrono::steady_clock::now() + settle;
    while (ctx.wait_until([](const auto& queue) { return !queue.empty(); }, until))
        take();
    if (heard) *heard = count;
    return answers;
}

} // namespace ferrovane::tools
