// The two readers of addresses the overview builds on: the alias a member's reference stands for,
// and the probe address of a registered port.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalog/apps_overview.hpp"
#include "catalog/distribution_members.hpp"

namespace {

// Each test here walks a table of inputs and compares an optional result, so "no alias" and "no
// URL" are std::nullopt and not an empty string. In the first, a drive or share root is no name:
// \\server\share gives nothing while \\server\share\x gives x. A trailing separator or "." is
// passed over, but a closing ".." leaves no alias.
TEST(References, ReferenceAliasReadsUrnsAndWindowsStylePathsAsText) {
    struct Case {
        std::string reference;
        std::optional<std::string> alias;
    } cases[] = {
        {"urn:lw:project:Demo@1.2.0", "Demo"},
        {" urn:lw:project: demo ", "demo"},
        {"urn:lw:project:@1", std::nullopt},
        {"urn:x:", std::nullopt},
        {"D:\\work\\projects\\Demo\\", "Demo"},
        {"C:\\projects\\demo", "demo"},
        {"apps/tools.zuzod", "tools.zuzod"},
        {"mixed\\sep/last/./", "last"},
        {"C:foo", "foo"},
        {"\\\\server\\share\\x", "x"},
        {"\\\\server\\share", std::nullopt},
        {"C:\\", std::nullopt},
        {"C:", std::nullopt},
        {"/", std::nullopt},
        {"a\\..", std::nullopt},
        {"./", std::nullopt},
        {"  \t ", std::nullopt},
        {"..\\a", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::reference_alias(c.reference), c.alias) << c.reference;
}

// A port that is the scheme's default is dropped from the result: http with 80 and https with 443
// show none, yet https with 80 keeps ":80". The host is lowered while query and fragment stay. A
// missing probe, a relative path, and file or mailto addresses give nullopt.
TEST(References, ProbeUrlForPortSetsThePortOfAnAbsoluteUrl) {
    struct Case {
        std::optional<std::string> probe;
        std::uint16_t port;
        std::optional<std::string> url;
    } cases[] = {
        {"http://127.0.0.1:3000/api/health", 3100, "http://127.0.0.1:3100/api/health"},
        {"http://127.0.0.1:3000/api/health", 80, "http://127.0.0.1/api/health"},
        {"https://LOCALHOST/x?y#z", 443, "https://localhost/x?y#z"},
        {"https://localhost/x", 80, "https://localhost:80/x"},
        {"ws://127.0.0.1/s", 9, "ws://127.0.0.1:9/s"},
        {std::nullopt, 3000, std::nullopt},
        {"not a url", 3000, std::nullopt},
        {"/relative/path", 3000, std::nullopt},
        {"file:///tmp/x", 3000, std::nullopt},
        {"mailto:someone@example.org", 3000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::probe_url_for_port(c.probe, c.port), c.url) << c.probe.value_or("<none>");
}

}  // namespace
