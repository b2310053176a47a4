// The IoTT convention's payloads as the bridge writes them read back as written: the bridge
// knows its own broadcasts by the sender's name, so a name that changed on the way would put
// every message it broadcast back on the bus.
#include "tools/bridge_request.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace tl = ferrovane::tools;

TEST(BridgeRequest, IottPayloadsReadBackWithTheirSender) {
    const std::vector<std::uint8_t> wire{0xB2, 0x20, 0x51, 0x3C};
    for (const std::string from : {"ferrovane-host", "ferrovane-t\xC3\xA9st",
                                   "stellwerk \xE2\x86\x92 2", "a\"b\\c", "tab\there\x01"}) {
        const std::string payload = tl::iott_json(from, wire, 42);
        const auto m = tl::parse_iott_message(payload);
        ASSERT_TRUE(m) << payload;
        EXPECT_EQ(m->from, from) << payload;
        EXPECT_EQ(m->wire, wire) << payload;
        EXPECT_EQ(m->req_id, 42) << payload;
    }
    EXPECT_EQ(tl::iott_json("n\xC3\xA9", wire),
              "{\"From\":\"n\xC3\xA9\",\"Valid\":1,\"Data\":[178,32,81,60]}");
}

} // namespace
