// The service registry reader over its edge list, the registry path and the start port rule.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "catalog/service_registry.hpp"

namespace {

using rediru::RegistryService;

// The reader is given registry text, and either its exact error or the values it read are
// compared; further tests cover looking up a service, choosing the registry path and choosing the
// start port. This fragment is 40 characters long and opens most of the texts, so the columns in
// the expected errors depend on its length. With its two braces it makes 42, the column of the
// missing services field.
const std::string kSchema = R"("schema":"lw-service-registry-export/v1")";

// A registry of one service whose members are `service_members` (after id, name, layer, kind).
std::string with_service(const std::string& service_members) {
    // The added members must begin with a comma. The text before them is 97 characters long, so an
    // error's column is 97 plus the distance into them: ,"devPort":65536 has 16 characters and
    // fails at 113.
    return "{" + kSchema + R"(,"services":[{"id":"s","name":"n","layer":"l","kind":"k")" + service_members + "}]}";
}

TEST(ServiceRegistry, ReaderEdgeList) {
    // The rows mark the edges of what is read. Ports are whole numbers from 0 to 65535, and 3e3
    // counts as floating point. Null may stand for devPort, realPort, launch, probe and url, but
    // not for managed, dependsOn or cmd. Unknown members are skipped, so "Id" leaves id missing.
    // Arrays are accepted in place of objects if they have every element, 3 for the registry and
    // 12 for a service.
    struct Case {
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {"{" + kSchema + R"(,"services":[]})", ""},
        {R"({"services":[],"schema":"lw-service-registry-export/v2"})",
         "unexpected registry schema 'lw-service-registry-export/v2' (want 'lw-service-registry-export/v1')"},
        {"{" + kSchema + "}", "registry JSON: missing field `services` at line 1 column 42"},
        {"{" + kSchema + "," + kSchema + R"(,"services":[]})", "registry JSON: duplicate field `schema` at line 1 column 50"},
        // The schema is compared only once the whole document has been read.
        {R"({"schema":"other","services":[{"id":"s"}]})", "registry JSON: missing field `name` at line 1 column 40"},
        {"\xef\xbb\xbf{" + kSchema + R"(,"services":[]})", "registry JSON: expected value at line 1 column 1"},
        {"{" + kSchema + R"(,"services":[]}{})", "registry JSON: trailing characters at line 1 column 57"},
        {with_service(R"(,"devPort":null)"), ""},
        {with_service(R"(,"devPort":65535)"), ""},
        {with_service(R"(,"devPort":65536)"), "registry JSON: invalid value: integer `65536`, expected u16 at line 1 column 113"},
        {with_service(R"(,"devPort":-1)"), "registry JSON: invalid value: integer `-1`, expected u16 at line 1 column 110"},
        {with_service(R"(,"devPort":3000.0)"),
         "registry JSON: invalid type: floating point `3000.0`, expected u16 at line 1 column 114"},
        {with_service(R"(,"devPort":3e3)"), "registry JSON: invalid type: floating point `3000.0`, expected u16 at line 1 column 111"},
        {with_service(R"(,"managed":null)"), "registry JSON: invalid type: null, expected a boolean at line 1 column 112"},
        {with_service(R"(,"dependsOn":null)"), "registry JSON: invalid type: null, expected a sequence at line 1 column 114"},
        {with_service(R"(,"launch":{"cwd":"","cmd":null})"),
         "registry JSON: invalid type: null, expected a sequence at line 1 column 127"},
        {with_service(R"(,"launch":null,"probe":null,"url":null,"realPort":null)"), ""},
        {with_service(R"(,"launch":"sh")"),
         R"(registry JSON: invalid type: string "sh", expected struct RegistryLaunch at line 1 column 111)"},
        {with_service(R"(,"launch":{"cwd":"","cmd":[]})"), ""},
        {with_service(R"(,"extra":{"deep":[1]},"launch":{"cwd":"","cmd":["a"],"other":1})") , ""},
        {"{" + kSchema + R"(,"services":[{"Id":"s","name":"n","layer":"l","kind":"k"}],"more":true})",
         "registry JSON: missing field `id` at line 1 column 98"},
        {"{" + kSchema + R"(,"services":[7]})", "registry JSON: invalid type: integer `7`, expected struct RegistryService at line 1 column 55"},
        {"[]", "registry JSON: invalid length 0, expected struct ServiceRegistry with 3 elements at line 1 column 2"},
        {R"(["lw-service-registry-export/v1",null,[["s","n","l","k",null,8080,null,[],false,[],null,null]]])", ""},
        {R"(["lw-service-registry-export/v1",null,[["s","n","l","k"]]])",
         "registry JSON: invalid length 4, expected struct RegistryService with 12 elements at line 1 column 56"},
    };
    for (const auto& c : cases) {
        auto read = rediru::load_service_registry(c.text);
        if (c.error.empty()) {
            // The streamed message is evaluated on failure alone, so error() is not called on a
            // successful read.
            EXPECT_TRUE(read) << c.text << "\n" << read.error().text;
        } else {
            // This must be an ASSERT: the next line calls error(), which needs a failed read. It
            // ends the test at the first text wrongly accepted.
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().text, c.error) << c.text;
        }
    }
}

TEST(ServiceRegistry, ValuesAsWritten) {
    auto read = rediru::load_service_registry(
        "{" + kSchema + R"(,"generatedAt":"now","services":[)"
        R"({"id":"a","name":"A","layer":"l","kind":"k","realPort":8080,"dependsOn":["b"],"notes":["x"],)"
        R"("launch":{"cwd":"/w","cmd":["node","s.js"],"env":{"K":"1","K":"2","J":"\u00e9"}},"url":"http://x"},)"
        R"({"id":"a","name":"second","layer":"","kind":""}]})");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->generatedAt, "now");
    ASSERT_EQ(read->services.size(), 2u);
    const auto& first = read->services[0];
    ASSERT_TRUE(first.launch);
    EXPECT_EQ(first.launch->cmd, (std::vector<std::string>{"node", "s.js"}));
    EXPECT_EQ(first.launch->env, (std::map<std::string, std::string>{{"J", "\xc3\xa9"}, {"K", "2"}}));
    // Addresses are compared, so the lookup must return the element inside the registry, not a
    // copy, and the first of the two. The pointer is good as long as the registry is.
    EXPECT_EQ(rediru::find_registry_service(*read, "a"), &first);
    // "A" is the first service's name, not its id; ids match by exact case.
    EXPECT_EQ(rediru::find_registry_service(*read, "A"), nullptr);
}

TEST(ServiceRegistry, PathAndStartPorts) {
    rediru::MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
    // The default under HOME is used for an empty path alone. A single space counts as a path and
    // is not trimmed, and a relative path is returned as given.
    EXPECT_EQ(rediru::service_registry_path(env, ""), "/home/u/Documents/LW-Product-Workspace/service-registry.json");
    EXPECT_EQ(rediru::service_registry_path(env, " "), " ");
    EXPECT_EQ(rediru::service_registry_path(env, "rel/reg.json"), "rel/reg.json");

    // A managed service starts on devPort or on no port, even when it has a realPort. Any other
    // takes realPort first and falls back to devPort.
    struct Case {
        std::optional<std::uint16_t> real, dev;
        bool managed;
        std::optional<std::uint16_t> start;
    } cases[] = {
        {8080, 5173, false, 8080}, {8080, 5173, true, 5173},          {std::nullopt, 5173, false, 5173},
        {std::nullopt, 5173, true, 5173}, {8080, std::nullopt, true, std::nullopt},
        {8080, std::nullopt, false, 8080}, {std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        RegistryService s;
        s.realPort = c.real;
        s.devPort = c.dev;
        s.managed = c.managed;
        EXPECT_EQ(rediru::start_port(s), c.start);
    }
}

}  // namespace
