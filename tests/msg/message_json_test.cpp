// One message's JSON object: it parses back, carries full decoding's fields under their
// table names, and numbers sensors as layout programs do.
#include "msg/message_filter.hpp"
#include "msg/message_json.hpp"
#include "tests/msg/msg_test_support.hpp"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

using namespace msgtest;
using namespace ferrovane::msg;

nlohmann::json parsed(std::string_view hex, const json_entry& e = {}) {
    const std::string s = message_json(from_hex(hex), e);
    EXPECT_FALSE(s.empty()) << hex;
    return nlohmann::json::parse(s);
}

TEST(MessageJson, SensorNumbersCountBothInputsOfAnAddress) {
    // Address 160's aux and switch inputs: the text keeps the address, the field numbers
    // the input.
    const struct {
        const char* hex;
        int sensor;
        const char* input;
    } cases[] = {
        {"B2 20 41 2C", 321, "aux"},
        {"B2 20 61 0C", 322, "switch"},
        {"B2 00 40 0D", 1, "aux"},
        {"B2 7F 7F 4D", 4096, "switch"},
    };
    for (const auto& c : cases) {
        const auto j = parsed(c.hex);
        EXPECT_EQ(j["sensor"], c.sensor) << c.hex;
        EXPECT_EQ(j["input"], c.input) << c.hex;
    }
    // The text keeps the address and names the sensor on a line of its own.
    EXPECT_EQ(parsed("B2 20 41 2C")["text"],
              "OPC_INPUT_REP   ;general sensor input adr(160) input(aux) sensor(lo)\n"
              "                sensor 321 (aux input) is lo; BDL16x board 21 input 1, "
              "DS54/DS64 board 41 input AuxA/A1");
}

TEST(MessageJson, FixedKeysThenFieldsInOrder) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564927315));
    const std::string s = message_json(from_hex("B0 04 30 7B"), {.time = t, .own = true});
    EXPECT_EQ(s, "{\"kind\":\"message\",\"time\":\"2024-05-01T12:02:07.315Z\",\"hex\":\"B0 04 30 "
                 "7B\",\"opcode\":\"OPC_SW_REQ\",\"text\":\"OPC_SW_REQ      ;req switch "
                 "function sw#(  5) dir(CLOSED/GREEN) ON\",\"decoded\":true,\"own\":true,"
                 "\"switch\":5,\"direction\":\"closed\",\"output\":\"on\"}");
    EXPECT_EQ(message_json(from_hex("83 7D")), ""); // bad checksum: no object
}

TEST(MessageJson, StringsEscapeWhatJsonCannotCarry) {
    std::string out;
    append_json_string(out, "a\"b\\c\nd\x01\x7F");
    EXPECT_EQ(out, R"("a\"b\\c\nd\u0001\u007F")");
    EXPECT_EQ(nlohmann::json::parse(out), "a\"b\\c\nd\x01\x7F");
}

TEST(MessageFilter, KeysAreTheFieldTable) {
    message_filter f;
    std::string error;
    ASSERT_TRUE(f.add("sensor=322", true, error)) << error;
    full_description d;
    ASSERT_TRUE(full_decode(from_hex("B2 20 61 0C"), d));
    EXPECT_TRUE(f.pass(d));
    ASSERT_TRUE(full_decode(from_hex("B2 20 41 2C"), d));
    EXPECT_FALSE(f.pass(d));
    // A word field is no filter key; the error lists the keys there are.
    EXPECT_FALSE(f.add("direction=1", true, error));
    EXPECT_NE(error.find("loco, slot, address"), std::string::npos) << error;
    EXPECT_NE(error.find("sensor"), std::string::npos) << error;
}

} // namespace

namespace {

// The man page's JSON section lists the field keys of the table, each with its kind, and no
// other: "*slot* (number)" lines between "# JSON" and the next section.
TEST(FieldTable, IsTheOneTheManPageDocuments) {
    std::ifstream page(std::string(FERROVANE_TEST_DATA) + "/../../dist/ferrovane-mon.1.scd");
    ASSERT_TRUE(page) << "dist/ferrovane-mon.1.scd";
    std::map<std::string, std::string> documented;
    bool in_json = false;
    const std::regex entry(R"(^\*([a-z0-9_]+)\* \((number|word)\)$)");
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with("# ")) in_json = line == "# JSON";
        std::smatch m;
        if (in_json && std::regex_match(line, m, entry)) documented[m[1]] = m[2];
    }
    std::map<std::string, std::string> table;
    for (const auto& f : field_specs)
        table[std::string(f.name)] = f.kind == field_kind::number ? "number" : "word";
    EXPECT_EQ(documented, table);
}

} // namespace
