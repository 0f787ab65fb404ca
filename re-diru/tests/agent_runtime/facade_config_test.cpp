// The facade settings as start-up reads them: the origin's form, the bearer's name, the environment
// before the SecretRoot file, and that file's lines and values.
#include <gtest/gtest.h>

#include "agent_runtime/facade_config.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

using capability::load_runtime_facade_config;
using capability::RuntimeFacadeSettings;

TEST(FacadeConfig, OriginBearerAndFailureAsTheSettingsGiveThem) {
    // Rows fill this aggregate by position, so a new member has to go where the rows expect it. A
    // `{}` in an optional column means no value: no file for `secret_root`, and for the `want_`
    // members a result the loader must leave empty.
    struct Case {
        const char* what;
        std::string origin = "http://127.0.0.1:4310";
        std::string token_ref = "LW_ROVOZE_RUNTIME_TOKEN";
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::string> secret_root;  // file content; none: no file
        std::optional<std::string> want_origin;
        std::optional<std::string> want_bearer;
        std::optional<std::string> want_failure;
    };
    // Shared by the rows whose origin can be taken apart as a URL but has the wrong scheme, host,
    // port, path, query or user part. Text that is no URL at all has a message of its own.
    const std::string loopback = "Rovoze Runtime facade must be one literal loopback HTTP origin with an explicit port";
    // Expected where the file was read but gives no usable value for the name: an empty value, two
    // quotes with nothing between them, or `export` run into the name. An absent file has another
    // text.
    const std::string not_configured = "Rovoze Runtime bearer SecretRef is not configured";
    const std::string token = "LW_ROVOZE_RUNTIME_TOKEN";
    // The two size rows count on 28 bytes before the padding: 23 for the name, 1 for `=`, 3 for
    // `big` and 1 for the line feed. With 1,048,576 - 28 `#` characters the file is exactly 1 MiB
    // and is read; one more byte and it is refused. A token name of another length changes both
    // sums. In the file the first line with the name settles the matter, so `a b` is refused
    // although a good line follows.
    const Case cases[] = {
        {"one trailing slash dropped", "http://127.0.0.1:4310/", token, {{token, "t"}}, {}, "http://127.0.0.1:4310", "t", {}},
        {"three trailing slashes dropped", "http://[::1]:4310///", token, {{token, "t"}}, {}, "http://[::1]:4310", "t", {}},
        {"the IPv6 loopback", "http://[::1]:9", token, {{token, "t"}}, {}, "http://[::1]:9", "t", {}},
        {"a host name", "http://localhost:4310", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"no port", "http://127.0.0.1", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"port 80, which the reader drops", "http://127.0.0.1:80", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"port 0", "http://127.0.0.1:0", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"https", "https://127.0.0.1:4310", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"a path", "http://127.0.0.1:4310/api", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"a dot path", "http://127.0.0.1:4310/.", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"a query", "http://127.0.0.1:4310?x", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"a user", "http://u@127.0.0.1:4310", token, {{token, "t"}}, {}, {}, "t", loopback},
        {"not a URL", "127.0.0.1:x", token, {{token, "t"}}, {}, {}, "t", "rovozeRuntimeTesseryBase is not a valid URL"},
        {"both refused: the origin's text", "http://localhost:1", "lw_token", {}, {}, {}, {}, loopback},
        {"a name of 129 characters", "http://127.0.0.1:1", std::string(129, 'A'), {}, {}, "http://127.0.0.1:1", {},
         "rovozeRuntimeTokenRef must be an uppercase SecretRef name"},
        {"a name with spaces around it", "http://127.0.0.1:1", "  TOK  ", {{"TOK", " v "}}, {}, "http://127.0.0.1:1", "v", {}},
        {"a blank variable: the file decides", "http://127.0.0.1:1", token, {{token, "   "}}, token + "=file\n",
         "http://127.0.0.1:1", "file", {}},
        {"the variable wins over a missing file", "http://127.0.0.1:1", token, {{token, "env"}}, {}, "http://127.0.0.1:1",
         "env", {}},
        {"a control character in the variable", "http://127.0.0.1:1", token, {{token, "a\x01z"}}, {},
         "http://127.0.0.1:1", {}, "runtime bearer contains an invalid control character"},
        {"a tab in the variable", "http://127.0.0.1:1", token, {{token, "a\tz"}}, {}, "http://127.0.0.1:1", "a\tz", {}},
        {"no file", "http://127.0.0.1:1", token, {}, {}, "http://127.0.0.1:1", {}, "Rovoze Runtime bearer SecretRef is unavailable"},
        {"export, spaces and a quoted value", "http://127.0.0.1:1", token, {},
         "# c\r\n  export " + token + " = \"tok en#1\"\r\n", "http://127.0.0.1:1", "tok en#1", {}},
        {"export run together", "http://127.0.0.1:1", token, {}, "export" + token + "=x\n", "http://127.0.0.1:1", {},
         not_configured},
        {"the first line decides", "http://127.0.0.1:1", token, {}, token + "=a b\n" + token + "=ok\n",
         "http://127.0.0.1:1", {}, "runtime bearer must be a literal SecretRoot value"},
        {"a dollar", "http://127.0.0.1:1", token, {}, token + "=a$b\n", "http://127.0.0.1:1", {},
         "runtime bearer must be a literal SecretRoot value"},
        {"a quote on one side", "http://127.0.0.1:1", token, {}, token + "='ab\n", "http://127.0.0.1:1", "'ab", {}},
        {"an empty value", "http://127.0.0.1:1", token, {}, token + "=\n", "http://127.0.0.1:1", {}, not_configured},
        {"two quotes", "http://127.0.0.1:1", token, {}, token + "=''\n", "http://127.0.0.1:1", {}, not_configured},
        {"exactly 1 MiB", "http://127.0.0.1:1", token, {}, token + "=big\n" + std::string(1'048'576 - 28, '#'),
         "http://127.0.0.1:1", "big", {}},
        {"one byte more", "http://127.0.0.1:1", token, {}, token + "=big\n" + std::string(1'048'577 - 28, '#'),
         "http://127.0.0.1:1", {}, "Rovoze Runtime SecretRoot is not a bounded regular file"},
        {"not UTF-8", "http://127.0.0.1:1", token, {}, token + "=\xff\n", "http://127.0.0.1:1", {},
         "Rovoze Runtime SecretRoot could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that a SecretRoot written for one row is not there for a
        // later row that expects none.
        fdn::test::TempDir tmp;
        const std::string file = tmp.path().string() + "/SecretRoot.local.env";
        if (c.secret_root) tmp.write("SecretRoot.local.env", *c.secret_root);
        // The explicit path takes the place of the default under the home folder, which the next
        // test covers.
        auto config = load_runtime_facade_config(RuntimeFacadeSettings{c.origin, c.token_ref, file},
                                                 *test_environment(c.env), tmp.path().string());
        // An empty optional equals only another empty one, so these three checks also catch a
        // value returned where none is due.
        EXPECT_EQ(config.origin, c.want_origin);
        EXPECT_EQ(config.bearer, c.want_bearer);
        EXPECT_EQ(config.failure, c.want_failure);
    }
}

// An empty path setting sends the loader to a fixed place below the home folder it is given, here
// the temporary one. A relative path is refused for its form: no `secrets.env` was written, yet
// the failure names the path rule and not a missing file.
TEST(FacadeConfig, SecretRootDefaultsToTheHomeFolderAndMustBeAbsolute) {
    fdn::test::TempDir tmp;
    tmp.write("Documents/docs/auth/SecretRoot.local.env", "LW_ROVOZE_RUNTIME_TOKEN=home\n");
    auto home = load_runtime_facade_config({"http://127.0.0.1:1", "LW_ROVOZE_RUNTIME_TOKEN", ""}, *test_environment(),
                                           tmp.path().string());
    EXPECT_EQ(home.bearer, "home");
    auto relative = load_runtime_facade_config({"http://127.0.0.1:1", "LW_ROVOZE_RUNTIME_TOKEN", "secrets.env"},
                                               *test_environment(), tmp.path().string());
    EXPECT_EQ(relative.failure, "rovozeRuntimeSecretRoot must resolve to an absolute path");
}

}  // namespace
}  // namespace rediru::testing
