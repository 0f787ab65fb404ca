/*
 * Pins the stored form of a session: what the writer emits, what the reader accepts or refuses,
 * and which fields decide that two sessions are the same. The reader has two errors, one for text
 * that does not have the record's shape and one for a well-formed record whose schema, token or
 * audience is not accepted. The comparison test works on structs alone and needs no text.
 */
#include <gtest/gtest.h>

#include "session_broker/session_contract.hpp"
#include "session_broker/stored_session.hpp"
#include "support/fake_identity.hpp"

namespace lwcore {
namespace {

const std::string kToken = test::fake_session_token();

// Builds a record with the four leading members only. `members` must bring its own leading comma,
// and has to include the audience if the record is to be readable.
std::string object_with(const std::string& members) {
    return R"({"schema":"lumenweaver.core-auth-session.v1","token":")" + kToken +
           R"(","rovozeOrigin":"https://id.example","accountId":"acct-1")" + members + "}";
}

TEST(StoredSession, WritesAllNineMembersInOrderWithNulls) {
    StoredSession s{std::string(kSessionSchema), kToken, "https://id.example", "acct-1", "ada@example.test",
                    std::nullopt, "tenant-\xc3\xa9", std::nullopt, std::string(kSessionAudience)};
    const std::string text = serialize_stored_session(s);
    EXPECT_EQ(text, R"({"schema":"lumenweaver.core-auth-session.v1","token":")" + kToken +
                        R"(","rovozeOrigin":"https://id.example","accountId":"acct-1","accountEmail":"ada@example.test",)"
                        "\"accountDisplayName\":null,\"tenantId\":\"tenant-\xc3\xa9\",\"expiresAt\":null,\"audience\":\"core\"}");
    auto back = decode_stored_session(text);
    ASSERT_TRUE(back) << back.error().text;
    // Decoding and writing again must give the same bytes, which covers all members at once
    // without comparing them singly.
    EXPECT_EQ(serialize_stored_session(*back), text);
}

// Optional members may be missing or null, unknown ones are ignored, and whitespace around the
// record is allowed. A repeated member, other trailing text or a number in place of a string makes
// it malformed.
TEST(StoredSession, ReaderTable) {
    const std::string malformed = "secure session record is malformed";
    const std::string schema = "secure session record has an invalid schema";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
        std::optional<std::string> email = std::nullopt;
    };
    // A record may also be an array, read by position. It then needs all nine elements: the row
    // with eight is malformed, even though its last element is still "core".
    const Case cases[] = {
        {object_with(R"(,"accountEmail":"a@b.c","audience":"core")"), "", "a@b.c"},
        {" \n" + object_with(R"(,"audience":"core","extra":[1,{"x":2}])") + "\t ", ""},
        {object_with(R"(,"accountEmail":null,"audience":"core")"), ""},
        {R"(["lumenweaver.core-auth-session.v1",")" + kToken +
             R"(","https://id.example","acct-1","a@b.c",null,null,null,"core"])",
         "", "a@b.c"},
        {R"(["lumenweaver.core-auth-session.v1",")" + kToken + R"(","https://id.example","acct-1",null,null,null,"core"])",
         malformed},
        {object_with(""), malformed},  // no audience
        {object_with(R"(,"token":")" + kToken + R"(","audience":"core")"), malformed},
        {object_with(R"(,"audience":"core")") + "x", malformed},
        {object_with(R"(,"accountEmail":5,"audience":"core")"), malformed},
        {"", malformed},
        {"\"text\"", malformed},
        {object_with(R"(,"audience":"lwc")"), schema},
        {R"({"schema":"lumenweaver.core-auth-session.v2","token":")" + kToken +
             R"(","rovozeOrigin":"o","accountId":"a","audience":"core"})",
         schema},
        {R"({"schema":"lumenweaver.core-auth-session.v1","token":"sess_abcdef","rovozeOrigin":"o","accountId":"a","audience":"core"})",
         schema},
        {R"({"schema":"lumenweaver.core-auth-session.v1","token":"rvzs","rovozeOrigin":"o","accountId":"a","audience":"core"})",
         schema},
    };
    for (const auto& c : cases) {
        auto r = decode_stored_session(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text;
            // Rows that name no e-mail expect none, so null and a missing member must read alike.
            EXPECT_EQ(r->account_email, c.email) << c.text;
            EXPECT_EQ(r->token, kToken);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text, c.error) << c.text;
        }
    }
}

// Identity rests on token, origin, account and tenant. E-mail, display name and expiry may change
// without making it another session.
TEST(StoredSession, SameSessionTable) {
    const StoredSession base{std::string(kSessionSchema), kToken, "https://id.example", "acct-1", "a@b.c", "Ada",
                             "tenant-a", "2030-01-01T00:00:00Z", "core"};
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, which is what lets them convert to a plain
        // function pointer.
        void (*change)(StoredSession&);
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](StoredSession&) {}, true},
        {"e-mail, name and expiry only",
         [](StoredSession& s) {
             s.account_email = "other@b.c";
             s.account_display_name.reset();
             s.expires_at = "2031-01-01T00:00:00Z";
         },
         true},
        {"token replaced", [](StoredSession& s) { s.token += "x"; }, false},
        {"origin", [](StoredSession& s) { s.rovoze_origin = "https://id2.example"; }, false},
        {"account", [](StoredSession& s) { s.account_id = "acct-2"; }, false},
        {"tenant changed", [](StoredSession& s) { s.tenant_id = "tenant-b"; }, false},
        {"tenant removed", [](StoredSession& s) { s.tenant_id.reset(); }, false},
    };
    for (const auto& c : cases) {
        StoredSession other = base;
        c.change(other);
        EXPECT_EQ(same_session(base, other), c.same) << c.what;
        // Compared in both directions, so that a tenant present on one side only is noticed
        // whichever side it is on.
        EXPECT_EQ(same_session(other, base), c.same) << c.what;
    }
}

}  // namespace
}  // namespace lwcore
