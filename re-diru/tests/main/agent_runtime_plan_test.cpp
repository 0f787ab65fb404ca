// Planning an agent app through the running service: a signed plan request on a worktree lease, the
// fake facade answering as each test scripts it, and what the authority state and the bundle folder
// hold afterwards. No command reaches the facade twice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "foundation/crypto.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/git_fixture.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
using Fault = FakeTesseryFacade::Fault;
using Answer = FakeTesseryFacade::Answer;
using Seen = FakeTesseryFacade::Seen;

// Gives 0 both when the map is absent and when it is empty, so a test may ask for a map the state
// has not created yet.
std::size_t count(const Value& state, const char* map) {
    const Value* m = state.find(map);
    return m ? m->as_object().size() : 0;
}

// Builds the receipt from the body the facade has just received, so it always fits the request at
// hand. The status is set apart from the body: exact_plan(s, {}, 500) sends a perfect receipt
// under a failing status.
Answer exact_plan(const Seen& seen, PlanAnswer answer = {}, int status = 200) {
    return Answer{status, fdn::json::to_compact(plan_receipt(seen.body, answer))};
}

class AgentRuntimePlan : public AgentRuntimeServiceTest {
protected:
    // Where the service under test keeps the bundle files. A record's bundleFile is relative to
    // the parent of this folder, as "bundles/<plan key>.zuzod".
    std::string bundle_folder() const { return client_->service().state_root() + "/state/rovoze-agent-runtime/bundles"; }
};

// Every case runs its own service with one bad setting. The service still starts, a plan gets the
// same general 503 whatever the cause, and the precise reason stands only in the service's stderr.
// Neither the facade nor the state may show a trace of the request.
TEST_F(AgentRuntimePlan, UnconfiguredFacadeRefusesBeforeAnyWork) {
    struct Case {
        const char* what;
        // Applied over the working defaults set in the loop. "<P>" in a value stands for the live
        // facade's port, and nullopt is passed on as it is.
        EnvChanges env;
        std::string secret_root;  // content of the SecretRoot file; empty: none written
        std::string failure;
    };
    const std::string origin_text = "Rovoze Runtime facade must be one literal loopback HTTP origin with an explicit port";
    // Most cases point at a facade that really listens, so a refusal comes from the spelling of
    // the origin and not from a dead port. The oversized SecretRoot has a valid token line of 26
    // bytes filled up with '#' to 1,048,577 bytes, one more than 1 MiB, so only its size can be at
    // fault.
    const Case cases[] = {
        {"a host name", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://localhost:<P>"}}, "", origin_text},
        {"no port", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1"}}, "", origin_text},
        // The reader drops http's default port: an origin naming 80 has no explicit port left.
        {"port 80", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:80"}}, "", origin_text},
        {"port 80 on IPv6", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://[::1]:80/"}}, "", origin_text},
        // Port 0 is nowhere a facade listens: every plan would fail as unavailable.
        {"port 0", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:0"}}, "", origin_text},
        {"port 0 on IPv6", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://[::1]:0"}}, "", origin_text},
        {"port 00", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:00"}}, "", origin_text},
        {"a path", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:<P>/api"}}, "", origin_text},
        // Other spellings of the loopback address: only the literal forms are taken.
        {"ideographic dots", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127\u3002" "0\u3002" "0\u3002" "1:<P>"}}, "", origin_text},
        {"full-width digits", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11:<P>"}}, "",
         origin_text},
        {"hexadecimal", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://0x7f.1:<P>"}}, "", origin_text},
        {"one number", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://2130706433:<P>"}}, "", origin_text},
        {"two parts", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.1:<P>"}}, "", origin_text},
        {"percent-encoded", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://%31%32%37.0.0.1:<P>"}}, "", origin_text},
        {"a trailing dot", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1.:<P>"}}, "", origin_text},
        {"a leading zero in the port", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:0<P>"}}, "", origin_text},
        {"a tab", {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:<P>\t"}}, "", origin_text},
        {"a lower-case token ref", {{"LW_ROVOZE_RUNTIME_TOKEN_REF", "lw_token"}}, "",
         "rovozeRuntimeTokenRef must be an uppercase SecretRef name"},
        {"no SecretRoot", {{"LW_ROVOZE_RUNTIME_TOKEN", std::nullopt}}, "", "Rovoze Runtime bearer SecretRef is unavailable"},
        {"a SecretRoot one byte too long", {{"LW_ROVOZE_RUNTIME_TOKEN", std::nullopt}},
         "LW_ROVOZE_RUNTIME_TOKEN=x\n" + std::string(1'048'577 - 26, '#'),
         "Rovoze Runtime SecretRoot is not a bounded regular file"},
        {"a value with a blank", {{"LW_ROVOZE_RUNTIME_TOKEN", std::nullopt}}, "LW_ROVOZE_RUNTIME_TOKEN=a b\n",
         "runtime bearer must be a literal SecretRoot value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fdn::test::TempDir tmp;
        FakeTesseryFacade facade;
        // These defaults go in first so that a case can replace them. The SecretRoot path is set
        // even when no file is written, which is what the "no SecretRoot" case needs.
        EnvChanges env{{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade.origin()},
                       {"LW_ROVOZE_RUNTIME_SECRET_ROOT", tmp.path().string() + "/SecretRoot.local.env"}};
        // The binding copies each pair on purpose: the cases are const, and the port is put into
        // the copy.
        for (auto [name, value] : c.env) {
            if (value) {
                // "<P>" is three characters long. The port is known only once this case's facade
                // is up, so the table cannot hold it.
                const auto at = value->find("<P>");
                if (at != std::string::npos) value->replace(at, 3, std::to_string(facade.port()));
            }
            env[name] = value;
        }
        // Written before the client is built, because the constructor starts the service with this
        // path in its environment.
        if (!c.secret_root.empty()) tmp.write("SecretRoot.local.env", c.secret_root);
        AgentRuntimeClient client(tmp, env);
        ASSERT_TRUE(client.started()) << client.service().stderr_text();
        auto reply = client.plan(client.plan_body("cmd-1"), "cmd-1");
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(reply_code(reply), "AGENT_RUNTIME_UNCONFIGURED");
        EXPECT_EQ(reply_message(reply), "the local Runtime facade is not configured");
        // The trailing newline belongs to the search, so the reason must end the line and cannot
        // be the mere beginning of a longer message.
        const std::string line = "Rovoze Runtime facade is not configured: " + c.failure + "\n";
        const std::string err = client.service().stderr_text();
        EXPECT_NE(err.find(line), std::string::npos) << err;
        // The first and the last occurrence are the same one, so the reason is logged once
        // although a plan was also refused. This check alone would pass with no match at all,
        // hence the one before it.
        EXPECT_EQ(err.find(line), err.rfind(line));
        EXPECT_TRUE(facade.seen().empty());
        EXPECT_EQ(count(client.state(), "runtimePlanIntents"), 0u);
    }
}

// A literal origin that names its port is configured, with any number of trailing "/" after the port.
TEST_F(AgentRuntimePlan, LiteralOriginNamingItsPortIsConfigured) {
    // One facade serves all the spellings, since only its port number is used: no plan is sent, so
    // the IPv6 origin need not be reachable either.
    FakeTesseryFacade facade;
    for (const std::string origin : {"HTTP://127.0.0.1:<P>/", "http://127.0.0.1:<P>//", "http://[::1]:<P>///"}) {
        SCOPED_TRACE(origin);
        fdn::test::TempDir tmp;
        std::string text = origin;
        if (auto at = text.find("<P>"); at != std::string::npos) text.replace(at, 3, std::to_string(facade.port()));
        AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", text}});
        ASSERT_TRUE(client.started()) << client.service().stderr_text();
        // Answered once the service listens, after the start's check has spoken.
        EXPECT_GT(client.service().get("/").status, 0);
        // Read only after the request above was answered. Read sooner, the text could be missing a
        // complaint still to come, and the test would pass for the wrong reason.
        const std::string err = client.service().stderr_text();
        EXPECT_EQ(err.find("Rovoze Runtime facade is not configured"), std::string::npos) << err;
    }
}

// Each case spoils one thing in a good request and names the refusal expected for it. All of them
// share one service and one command id, which works only because a refused plan leaves nothing
// behind; the checks at the end confirm that.
TEST_F(AgentRuntimePlan, RefusesWhatTheSignatureDoesNotCoverExactly) {
    start();
    struct Case {
        const char* what;
        // Gets a complete, signed body. A change that does not sign again leaves the old digests
        // in place, which is how the workflow case comes to a digest mismatch.
        std::function<void(Value&)> change;
        int status;
        std::string code;
        std::string message;  // empty: not compared
    };
    // Makes a change that replaces one list of the ceiling and signs the body again. Without the
    // new signature a bad entry could be refused for its digest, and the case would say nothing
    // about the entry itself.
    auto ceiling = [](const char* list, std::vector<std::string> entries) {
        // The entries are captured by value because the change runs in the loop below, long after
        // this call has returned.
        return [list, entries](Value& body) {
            Value array = Value::array();
            for (const auto& e : entries) array.as_array().push_back(Value(e));
            body.find("permissionCeiling")->set(list, std::move(array));
            AgentRuntimeClient::sign_digests(body);
        };
    };
    const std::string request_invalid = "plan requires an exact Task command, generation, workflow object and signed digests";
    // The ports are part of the rule: 3512, the service's own port and the facade's port are
    // refused even on loopback, while localhost:8080 passes. The last two ports are known only at
    // run time, so the table is built after start().
    const Case cases[] = {
        {"generation 0", [](Value& b) { b.set("runtimeGeneration", 0u); }, 400, "AGENT_RUNTIME_PLAN_REQUEST_INVALID",
         request_invalid},
        {"a key made for another command", [](Value& b) { b.set("commandId", "cmd-other"); }, 400,
         "AGENT_RUNTIME_PLAN_REQUEST_INVALID", request_invalid},
        {"a 513-byte flowRef", [](Value& b) { b.set("flowRef", std::string(513, 'f')); }, 400,
         "AGENT_RUNTIME_SCOPE_INVALID", "flowRef must be one bounded opaque identifier"},
        {"another workflow value", [](Value& b) { b.find("workflow")->set("name", "flow two"); }, 403,
         "AGENT_RUNTIME_SOURCE_DIGEST_MISMATCH", "Rezidu workflow does not match sourceDigest"},
        {"an unknown mount", [](Value& b) { b.set("workspaceMountId", "x"); }, 404,
         "AGENT_RUNTIME_WORKSPACE_MOUNT_UNKNOWN", "the selected Workspace mount is not registered locally"},
        {"a workspace glob leaving the mount", ceiling("workspace", {"../x"}), 400,
         "AGENT_RUNTIME_WORKSPACE_PERMISSION_INVALID", ""},
        {"a private network address", ceiling("network", {"http://10.0.0.1"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"the session broker's port", ceiling("network", {"127.0.0.1:3512"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"this service's port",
         ceiling("network", {"ws://localhost:" + std::to_string(client_->service().port())}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"the facade's port", ceiling("network", {"http://[::1]:" + std::to_string(facade_.port())}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        // Any scheme: the host as its URL writes it must be a loopback name (the digest, broken on
        // purpose, shows that the network check passed).
        {"loopback under other schemes",
         [&](Value& b) {
             // The order matters: ceiling() signs the body, and the digest is overwritten
             // afterwards. The other way round the signing would repair the digest. A refused
             // entry would give NETWORK_PERMISSION_DENIED here in place of the digest code.
             ceiling("network", {"ftp://127.0.0.1", "foo://localhost", "ftp://127.1:2121", "git+ssh://[::1]/x"})(b);
             b.set("permissionDigest", std::string(64, '0'));
         },
         403, "AGENT_RUNTIME_PERMISSION_DIGEST_MISMATCH", "permissionCeiling does not match its exact signed digest"},
        {"another host under ftp", ceiling("network", {"ftp://10.0.0.1"}), 403, "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED",
         ""},
        {"an upper-case host under another scheme", ceiling("network", {"foo://LOCALHOST"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"a numeric host under another scheme", ceiling("network", {"foo://127.1"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"the session broker's port under another scheme", ceiling("network", {"foo://localhost:3512"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"no host", ceiling("network", {"file:///etc/passwd"}), 403, "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        // A host written in full-width letters, digits or stops (or percent-encoded so) is the host the
        // URL rules map it to: loopback passes, every other host and port stays refused.
        {"loopback written in full-width forms",
         [&](Value& b) {
             // Again the list first and the digest last. The five entries go in together, so a
             // single one that failed to map to loopback would change the code this case expects.
             ceiling("network", {"http://ｌｏｃａｌｈｏｓｔ", "ｌｏｃａｌｈｏｓｔ:8080", "https://１２７．０．０．１",
                                 "ws://%EF%BD%8Cocalhost", "http://ＬＯＣＡＬＨＯＳＴ/x"})(b);
             b.set("permissionDigest", std::string(64, '0'));
         },
         403, "AGENT_RUNTIME_PERMISSION_DIGEST_MISMATCH", "permissionCeiling does not match its exact signed digest"},
        {"a private address in full-width digits", ceiling("network", {"http://１０．０．０．１"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"full-width localhost with a trailing stop", ceiling("network", {"http://ｌｏｃａｌｈｏｓｔ。"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"the session broker's port on full-width localhost", ceiling("network", {"ｌｏｃａｌｈｏｓｔ:3512"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"full-width localhost under another scheme", ceiling("network", {"foo://ｌｏｃａｌｈｏｓｔ"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"a full-width at sign before another host", ceiling("network", {"http://127.0.0.1＠evil.example"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"other letters outside the host", ceiling("network", {"http://ｌｏｃａｌｈｏｓｔ/é"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"a name that does not map: a leading combining mark", ceiling("network", {"http://\u0301localhost"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
        {"a name that does not map: a bad xn-- label", ceiling("network", {"http://xn--a.localhost"}), 403,
         "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh body for each case, so that no change carries over into the next one.
        Value body = client_->plan_body("cmd-1");
        c.change(body);
        auto reply = client_->plan(body, "cmd-1");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
        // For cases with an empty message only the status and the code are fixed; the wording is
        // left open.
        if (!c.message.empty()) {
            EXPECT_EQ(reply_message(reply), c.message);
        }
    }
    // The mount's root replaced by a link to the same place.
    const std::string repo = tmp_.path().string() + "/repo";
    // The folder moves aside and a link takes its name, so the registered path still leads to the
    // same files. The request is a good one: only the link in place of the root can cause the
    // refusal.
    std::filesystem::rename(repo, tmp_.path().string() + "/repo-real");
    std::filesystem::create_directory_symlink(tmp_.path().string() + "/repo-real", repo);
    auto linked = client_->plan(client_->plan_body("cmd-1"), "cmd-1");
    EXPECT_EQ(linked.status, 403) << linked.body;
    EXPECT_EQ(reply_code(linked), "AGENT_RUNTIME_WORKSPACE_ROOT_UNSAFE");
    // Holds for the whole table and for the linked root: every refusal came before a dispatch and
    // before an intent was written.
    EXPECT_TRUE(facade_.seen().empty());
    EXPECT_EQ(count(client_->state(), "runtimePlanIntents"), 0u);
}

// Follows one plan from end to end: the bearer read from a file, the request the facade gets, the
// reply, the stored record and the bundle on disk. Two further commands then show that the stored
// state alone can refuse a plan.
TEST_F(AgentRuntimePlan, BindsTheExactReceiptWithItsBundleAndAnswersRepeatsFromState) {
    // One line tries the reader's syntax: a comment line, leading blanks, "export", blanks around
    // "=", and quotes that keep a blank and a "#" inside the value. The Authorization header
    // checked below shows the result, tok en#1.
    tmp_.write("secrets/SecretRoot.local.env", "# bearer\n  export LW_ROVOZE_RUNTIME_TOKEN = \"tok en#1\"\n");
    // The token variable is given no value here, so the bearer has to come from the file.
    start({{"LW_ROVOZE_RUNTIME_TOKEN", std::nullopt}, {"LW_ROVOZE_RUNTIME_SECRET_ROOT", tmp_.path().string() + "/secrets/SecretRoot.local.env"}});
    facade_.answer_with([](const Seen& seen) { return exact_plan(seen); });
    // Generation 2 rather than 1 leaves room for an older generation later in the test.
    Value body = client_->plan_body("cmd-1", 2);
    // Deliberately untidy: the tools carry blanks, a duplicate and the wrong order, and the
    // members are not sorted. The facade must get "tools":["a","b"] and the members in
    // alphabetical order.
    Value ceiling = json_of(R"({"tools":[" b ","a","a"],"network":["localhost:8080"],"workspace":["src/**/*.ts"],"secrets":[]})");
    body.set("permissionCeiling", ceiling);
    // Must follow the new ceiling, or permissionDigest would still cover the old one.
    AgentRuntimeClient::sign_digests(body);
    // A fixed value pins the way the digest is computed. Without it the signing helper and the
    // service could drift together and still agree with each other.
    ASSERT_EQ(body.find("permissionDigest")->as_string(), "e12aedd7f775d34223accc0df6bdb6f69096e2eac55d73923b3df933e2e8cb27");

    auto reply = client_->plan(body, "cmd-1");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(facade_.seen().size(), 1u);
    // A copy, so the checks below do not depend on the facade's own list.
    const Seen sent = facade_.seen()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/rovoze/runtime/plan");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok en#1");
    EXPECT_EQ(sent.header("x-lw-caller"), "re-diru");
    // Compared as compact text so that the order of the members and of the list entries counts
    // too.
    EXPECT_EQ(fdn::json::to_compact(*json_of(sent.body).find("permissionCeiling")),
              R"({"network":["localhost:8080"],"secrets":[],"tools":["a","b"],"workspace":["src/**/*.ts"]})");
    std::vector<std::string> names;
    const Value sent_body = json_of(sent.body);
    for (const auto& [name, _] : sent_body.as_object()) names.push_back(name);
    // The whole list of members is compared, so anything else the client sends, such as the mount
    // id or the generation, must stay out of the facade's request.
    EXPECT_EQ(names, (std::vector<std::string>{"commandId", "flowRef", "permissionCeiling", "permissionDigest",
                                               "version", "workflow"}));

    const Value result = json_of(reply.body);
    // The count catches a member added to or dropped from the reply that the single checks below
    // would miss.
    EXPECT_EQ(result.as_object().size(), 26u);
    // Planning creates no instance; the id is filled in by a launch.
    EXPECT_TRUE(result.find("instanceId")->is_null());
    EXPECT_EQ(result.find("graphDigest")->as_string(), "c72f160489f982dbd94b78e5c14bc91fe97d2035e64b55e640fc70fbae265344");
    // This is the SHA-256 of the five bytes "hello", the same bytes the bundle file must hold
    // below. It covers the decoded bundle, not its base64 text.
    EXPECT_EQ(result.find("bundleSha256")->as_string(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(result.find("runtimeGeneration")->as_u64(), 2u);
    // The header is set to "indeterminate" when the outcome is in doubt; a settled plan must not
    // carry it.
    EXPECT_EQ(reply.header("x-lw-capability-outcome"), "");

    const Value state = client_->state();
    ASSERT_EQ(count(state, "runtimePlans"), 1u);
    // The bindings refer into `state`, so that copy has to stay alive for as long as they are
    // used.
    const auto& [plan_key, record] = *state.find("runtimePlans")->as_object().begin();
    EXPECT_EQ(record.find("status")->as_string(), "planned");
    EXPECT_EQ(record.find("bundleFile")->as_string(), "bundles/" + plan_key + ".zuzod");
    // The intent gives way to the plan record. Had it stayed, the command would still count as
    // undetermined.
    EXPECT_EQ(count(state, "runtimePlanIntents"), 0u);
    // The highest generation is kept per lineage, apart from the plan record. After this value of
    // 2, a request with generation 1 is stale.
    EXPECT_EQ(state.find("runtimeGenerations")->find(record.find("lineageKey")->as_string())->as_u64(), 2u);
    const std::string bundle = bundle_folder() + "/" + plan_key + ".zuzod";
    EXPECT_EQ(read_file(bundle), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the bundle, and only the
    // owner may enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(bundle_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same inputs under another command, and an older generation: answered from the state.
    Value again = body;
    // Only the command id changes and nothing is signed again. The reply is still "already bound"
    // and not a digest mismatch, so the digests do not cover the command id.
    again.set("commandId", "cmd-2");
    auto bound = client_->plan(again, "cmd-2");
    EXPECT_EQ(bound.status, 409);
    EXPECT_EQ(reply_code(bound), "AGENT_RUNTIME_PLAN_ALREADY_BOUND");
    Value older = client_->plan_body("cmd-3", 1);
    auto stale = client_->plan(older, "cmd-3");
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(reply_code(stale), "AGENT_RUNTIME_GENERATION_STALE");
    // Still the one request of the first plan: both refusals were made without asking the facade.
    EXPECT_EQ(facade_.seen().size(), 1u);
}

// Once a request has gone out, an answer that proves nothing may not be read as failure or
// success. Each case must end as 502 with an indeterminate outcome, keep its intent, and block a
// second dispatch of the same command.
TEST_F(AgentRuntimePlan, AnAnswerThatIsNotTheExactReceiptLeavesTheIntentPending) {
    // A short time limit keeps the stalled case from holding up the test.
    start({{"LW_ROVOZE_RUNTIME_FACADE_TIMEOUT_MS", "1500"}});
    struct Case {
        const char* what;
        FakeTesseryFacade::Script answer;
        std::string code;
        std::string message;  // empty: not compared
    };
    // Starts from the honest receipt and spoils one thing. With `reseal` the seal is made anew
    // after the edit, so the refusal must come from the content; without it the seal stays the one
    // made before the edit.
    auto envelope_edit = [](std::function<void(Value&)> edit, bool reseal) {
        return [edit, reseal](const Seen& seen) {
            Value e = plan_receipt(seen.body);
            edit(e);
            if (reseal) e = sealed_envelope(std::move(e));
            return Answer{200, fdn::json::to_compact(e)};
        };
    };
    const std::string non_contract = "the local Runtime returned a non-contract response; verify before any retry";
    // The codes tell how far the check got. RESULT_UNKNOWN means a broken transport or a body of
    // the wrong shape; PLAN_RESULT_UNKNOWN means a well-formed receipt that does not prove this
    // plan; BUNDLE_INVALID means a bundle that cannot be taken. Five bytes need eight base64
    // characters, and "aGVsbG8" has seven.
    const Case cases[] = {
        {"an empty object", [](const Seen&) { return Answer{200, "{}"}; }, "AGENT_RUNTIME_RESULT_UNKNOWN", non_contract},
        {"not JSON", [](const Seen&) { return Answer{200, "plan ok"}; }, "AGENT_RUNTIME_RESULT_UNKNOWN", non_contract},
        {"trailing text", [](const Seen& s) { auto a = exact_plan(s); a.body += " x"; return a; },
         "AGENT_RUNTIME_RESULT_UNKNOWN", non_contract},
        {"an extra member", envelope_edit([](Value& e) { e.set("extra", 1u); }, false), "AGENT_RUNTIME_RESULT_UNKNOWN",
         non_contract},
        {"closed before the head", [](const Seen&) { return Answer{200, "", Fault::close_before_head}; },
         "AGENT_RUNTIME_RESULT_UNKNOWN",
         "the local Runtime transport failed after dispatch; verify the same command receipt before any retry"},
        {"closed mid-body", [](const Seen& s) { auto a = exact_plan(s); a.fault = Fault::close_mid_body; return a; },
         "AGENT_RUNTIME_RESULT_UNKNOWN", ""},
        {"no answer in time", [](const Seen&) { return Answer{200, "", Fault::stall}; }, "AGENT_RUNTIME_RESULT_UNKNOWN", ""},
        {"the exact receipt with status 500", [](const Seen& s) { return exact_plan(s, {}, 500); },
         "AGENT_RUNTIME_PLAN_RESULT_UNKNOWN",
         "Tessery did not return an exact verified plan receipt; verify before retry"},
        {"a wrong graph digest", envelope_edit([](Value& e) { e.set("graphDigest", std::string(64, 'a')); }, false),
         "AGENT_RUNTIME_PLAN_RESULT_UNKNOWN", ""},
        {"another authority", envelope_edit([](Value& e) { e.find("authority")->set("id", "lw-agent-runtime2"); }, true),
         "AGENT_RUNTIME_PLAN_RESULT_UNKNOWN", ""},
        {"an unpadded bundle",
         [](const Seen& s) { return exact_plan(s, PlanAnswer{.bundle_base64 = "aGVsbG8"}); },
         "AGENT_RUNTIME_PLAN_BUNDLE_INVALID", ""},
    };
    // The generation rises with each case, so no case is stale against an earlier one, and it also
    // gives every case its own command id.
    std::uint64_t generation = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        facade_.answer_with(c.answer);
        const std::string cmd = "cmd-" + std::to_string(generation);
        // The increment comes after the id is made, so the two match: cmd-10 has generation 10,
        // cmd-11 has generation 11.
        Value body = client_->plan_body(cmd, generation++);
        // The facade keeps its list over all cases, so each case counts from where the last one
        // ended.
        const std::size_t before = facade_.seen().size();
        auto reply = client_->plan(body, cmd);
        EXPECT_EQ(reply.status, 502) << reply.body;
        EXPECT_EQ(reply.header("x-lw-capability-outcome"), "indeterminate");
        EXPECT_EQ(reply_code(reply), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(reply_message(reply), c.message);
        }
        EXPECT_EQ(facade_.seen().size(), before + 1);
        // The same command again under a new claim is not sent: its receipt must be asked for.
        auto again = client_->plan(body, cmd);
        // The script is still in place and would answer a second dispatch too, so the unchanged
        // request count, and not the status, shows that nothing was sent.
        EXPECT_EQ(again.status, 502);
        EXPECT_EQ(reply_code(again), "AGENT_RUNTIME_PLAN_RECEIPT_REQUIRED");
        EXPECT_EQ(facade_.seen().size(), before + 1);
    }
    const Value state = client_->state();
    // One intent for each case: none was dropped or overwritten by a later one, and none became a
    // plan.
    EXPECT_EQ(count(state, "runtimePlanIntents"), std::size(cases));
    EXPECT_EQ(count(state, "runtimePlans"), 0u);
}

// A refused connection is the one transport failure with a certain outcome: nothing was sent. So
// the reply is 503 without the indeterminate mark, the intent is removed, and the same command id
// may be used again.
TEST(AgentRuntimeReach, AFacadeThatIsNotListeningGetsNothingAndTheCommandGoesThroughLater) {
    fdn::test::TempDir tmp;
    // The port is chosen before any facade exists, because the service is given its facade URL at
    // start and facades come and go on that port later.
    const fdn::test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", "http://127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(client.started()) << client.service().stderr_text();
    const Value body = client.plan_body("cmd-1");
    auto refused = client.plan(body, "cmd-1");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(reply_code(refused), "AGENT_RUNTIME_FACADE_UNAVAILABLE");
    EXPECT_EQ(reply_message(refused), "the local Runtime facade could not be reached; nothing was sent");
    EXPECT_EQ(refused.header("x-lw-capability-outcome"), "");
    // If the intent stayed, the second attempt with cmd-1 would be answered with "receipt
    // required" and never sent.
    EXPECT_EQ(count(client.state(), "runtimePlanIntents"), 0u);

    // Declared outside the block because the record is needed after the facade in the block is
    // gone.
    Value record;
    {
        // Lives only to the end of the block, so the launch that follows again finds nobody
        // listening.
        FakeTesseryFacade facade(200, "{}", port);
        facade.answer_with([](const Seen& seen) { return exact_plan(seen); });
        auto planned = client.plan(body, "cmd-1");
        EXPECT_EQ(planned.status, 200) << planned.body;
        EXPECT_EQ(facade.seen().size(), 1u);
        const Value state = client.state();
        // A copy of the record, since `state` ends with the block.
        record = state.find("runtimePlans")->as_object().begin()->second;
    }
    // The same holds for a launch: its intent is taken back when the facade was never reached.
    const Value launch = AgentRuntimeClient::binding_members(record, "launch", "launch-1");
    auto unsent = client.launch(launch, "launch-1");
    EXPECT_EQ(unsent.status, 503) << unsent.body;
    EXPECT_EQ(reply_code(unsent), "AGENT_RUNTIME_FACADE_UNAVAILABLE");
    const Value after = client.plan_record(record.find("planKey")->as_string());
    EXPECT_EQ(after.find("pendingOperation"), nullptr);
    // Not only is the pending mark gone, the time stamp is the old one too: the record looks as if
    // the launch had never been tried.
    EXPECT_EQ(after.find("updatedAt")->as_string(), record.find("updatedAt")->as_string());
    FakeTesseryFacade facade(200, "{}", port);
    facade.answer_with([](const Seen& seen) { return Answer{200, fdn::json::to_compact(launch_receipt(seen.body, "i1", "r1"))}; });
    // The same launch id is accepted now, which shows that the failed attempt did not use it up.
    EXPECT_EQ(client.launch(launch, "launch-1").status, 200);
}

// An exact receipt that says "not completed" is a final answer, unlike the doubtful ones above.
// The intent is replaced by a tombstone, and a repeat is served from that.
TEST_F(AgentRuntimePlan, TheExactRejectionIsRecordedAndAnsweredAgainFromItsTombstone) {
    start();
    Value graph = json_of(R"({"nodes":[{"id":"n1","title":"T","type":"task","status":"done"}]})");
    facade_.answer_with([&](const Seen& seen) { return exact_plan(seen, PlanAnswer{.completed = false, .graph = graph}); });
    const Value body = client_->plan_body("cmd-1");
    auto rejected = client_->plan(body, "cmd-1");
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(reply_code(rejected), "AGENT_RUNTIME_COMMAND_REJECTED");
    // The graph of the rejection reaches the caller unchanged; the compact text makes this an
    // exact comparison.
    EXPECT_EQ(fdn::json::to_compact(*json_of(rejected.body).find("runtimeGraph")), fdn::json::to_compact(graph));

    const Value state = client_->state();
    EXPECT_EQ(count(state, "runtimePlanIntents"), 0u);
    ASSERT_EQ(count(state, "runtimeCommandTombstones"), 1u);
    // A plan's tombstone keeps the intent it settles. It has no runtime record, because no plan
    // was ever bound, and its envelope holds no bundle bytes.
    const Value& tombstone = state.find("runtimeCommandTombstones")->as_object().begin()->second;
    EXPECT_EQ(tombstone.find("operation")->as_string(), "plan");
    EXPECT_NE(tombstone.find("planIntent"), nullptr);
    EXPECT_EQ(tombstone.find("runtimeRecord"), nullptr);
    EXPECT_EQ(tombstone.find("envelope")->find("bundleBase64"), nullptr);

    auto again = client_->plan(body, "cmd-1");
    EXPECT_EQ(again.status, 409);
    // The bodies are equal byte for byte, so a caller that lost the first reply can ask again and
    // learn the same.
    EXPECT_EQ(again.body, rejected.body);
    EXPECT_EQ(facade_.seen().size(), 1u);
}

}  // namespace
}  // namespace rediru::testing
