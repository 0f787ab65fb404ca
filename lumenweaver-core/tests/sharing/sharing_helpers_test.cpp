// The small rules the sharing works share: query encoding, the device id check, text members, the
// desktop's ownership of the worker home, and the gateway port.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

// The parse result is dereferenced unchecked, so the text passed in must be well-formed JSON.
json::Value ordered_value(const std::string& text) { return *json::parse_value_in_text_order(text); }

TEST(SharingHelpers, PercentEncodingOfQueryValues) {
    // Encoding works byte by byte: "ä" is two bytes in UTF-8, so it becomes two escapes, %C3%A4. A
    // space becomes %20 rather than "+", so a literal "+" has to be escaped as %2B to stay
    // distinct.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/ä~-+", "a%20b%2F%C3%A4~-%2B"},
        {"", ""},
        {"Tenant_1.x", "Tenant_1.x"},
        {"a&b=c?d#e%", "a%26b%3Dc%3Fd%23e%25"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_query(in), out) << in;
}

TEST(SharingHelpers, DeviceIdOfTheWorkerConfig) {
    // 164 characters in all, the longest id accepted here: "dev_" plus 160. The row that appends
    // one more "a" must be refused.
    const std::string long_ok = "dev_" + std::string(160, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"deviceId":"dev_"})", std::nullopt},
        {R"({"deviceId":"dev_a"})", "dev_a"},
        {R"({"deviceId":"dev_a.b"})", std::nullopt},
        {R"({"deviceId":"dev_a b"})", std::nullopt},
        {R"({"deviceId":"dev_Ab-9_z"})", "dev_Ab-9_z"},
        {R"({"deviceId":"dev_é"})", std::nullopt},
        {R"({"deviceId":"DEV_abc"})", std::nullopt},
        {R"({"deviceId":")" + long_ok + R"("})", long_ok},
        {R"({"deviceId":")" + long_ok + R"(a"})", std::nullopt},
        {R"({"deviceId":7})", std::nullopt},
        {R"(["dev_a"])", std::nullopt},
    };
    // A refused id comes back as an empty optional, whether the member has a bad character, the
    // wrong letter case in its prefix, a number for a value, or no object around it.
    for (const auto& [config, id] : cases) EXPECT_EQ(check_identity_summary(ordered_value(config)), id) << config;
}

TEST(SharingHelpers, TextMembers) {
    // An empty string, a value of another type and an absent member give the same "", so a caller
    // can't tell them apart from the result.
    const json::Value v = ordered_value(R"({"n":5,"s":"x","e":"","o":{"s":"y"},"z":null})");
    EXPECT_EQ(json_str_field(v, "n"), "");
    EXPECT_EQ(json_str_field(v, "s"), "x");
    EXPECT_EQ(json_str_field(v, "e"), "");
    EXPECT_EQ(json_str_field(v, "o"), "");
    EXPECT_EQ(json_str_field(v, "z"), "");
    EXPECT_EQ(json_str_field(v, "absent"), "");
    EXPECT_EQ(json_str_field(ordered_value(R"(["s"])"), "s"), "");
    EXPECT_EQ(json_str_field(*json::parse_value(R"({"s":"sorted form"})"), "s"), "sorted form");
}

TEST(SharingHelpers, DesktopSignInOwnsTheWorkerHome) {
    const std::string home = R"({"platformAccountId":"acct-1"})";
    const std::string verified = R"({"signedIn":true,"authority":"verified","account":{"id":"acct-1"}})";
    struct Case {
        std::string config, status;
        bool owns;
    };
    // Only the first row owns the home. Equal account ids are not enough: the row where both ids
    // are "" matches and is still refused, and signedIn must be the boolean true, not the text
    // "true".
    const Case cases[] = {
        {home, verified, true},
        {home, R"({"signedIn":"true","authority":"verified","account":{"id":"acct-1"}})", false},
        {home, R"({"signedIn":true,"authority":"Verified","account":{"id":"acct-1"}})", false},
        {home, R"({"signedIn":true,"account":{"id":"acct-1"}})", false},
        {home, R"({"signedIn":false,"authority":"verified","account":{"id":"acct-1"}})", false},
        {home, R"({"signedIn":true,"authority":"verified","account":{"id":"ACCT-1"}})", false},
        {home, R"({"signedIn":true,"authority":"verified","account":{"id":""}})", false},
        {home, R"({"signedIn":true,"authority":"verified"})", false},
        {R"({"platformAccountId":""})", R"({"signedIn":true,"authority":"verified","account":{"id":""}})", false},
        {R"({})", verified, false},
        {home, "null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_signed_in(ordered_value(c.config), ordered_value(c.status)), c.owns) << c.status;
}

TEST(SharingHelpers, GatewayPortFromTheEnvironment) {
    // 9209 is the fallback for anything that is not wholly a number from 0 to 65535. One leading
    // "+" and leading zeros are accepted, so "00042" gives 42, while 65536 and the twenty-digit
    // value overflow and fall back.
    const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
        {"+9300", 9300}, {"9300", 9300}, {"0", 0},       {"65535", 65535}, {" 9300", 9209}, {"-9300", 9209},
        {"70000", 9209}, {"9300x", 9209}, {"", 9209},    {"+", 9209},      {"65536", 9209}, {std::nullopt, 9209},
        {"\xff", 9209},  {"00042", 42},   {"99999999999999999999", 9209},
    };
    for (const auto& [value, port] : cases) {
        platform::Environment::Variables vars;
        // An unset variable leaves the key out of the map, which keeps that row different from the
        // one that sets it to "".
        if (value) vars["ROVOZE_GATEWAY_PORT"] = *value;
        EXPECT_EQ(gateway_port(platform::Environment::of(vars)), port) << value.value_or("(unset)");
    }
}

TEST(SharingHelpers, SessionBrokerMissing) {
    auto status = session_broker_status_or_down(nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "Core session broker is not running");
    EXPECT_EQ(format_self_reserve_unreadable(fdn::Error("expected value at line 1 column 1")),
              "self-reserve unreadable: expected value at line 1 column 1");
}

TEST(SharingHelpers, SecretsInPeersTextsAreRedacted) {
    EXPECT_EQ(redact_secret("bad token tok-1 (tok-1)", "tok-1"), "bad token [REDACTED] ([REDACTED])");
    // An empty secret must leave the text alone, since an empty string matches at every position.
    EXPECT_EQ(redact_secret("nothing here", ""), "nothing here");
    // Matches don't overlap: "aaaa" holds "aa" at offsets 0 and 2, so two markers result and not
    // three.
    EXPECT_EQ(redact_secret("aaaa", "aa"), "[REDACTED][REDACTED]");
}

}  // namespace
}  // namespace lwcore
