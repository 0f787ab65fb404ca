/*
 * Scripts the redemption route at construction with a session token made of kSessionTokenPrefix
 * and 58 copies of one fill character, so a test can rebuild the expected token with
 * fake_session_token().
 */
#include "support/fake_identity.hpp"

#include "session_broker/session_contract.hpp"

namespace lwcore::test {

std::string fake_session_token(char fill) { return std::string(kSessionTokenPrefix) + std::string(58, fill); }

FakeIdentity::FakeIdentity() {
    answer("/api/auth/redeem-token",
           {200, R"({"session":{"token":")" + fake_session_token() +
                     R"(","expiresAt":"2030-01-01T00:00:00Z","audience":"core"},"account":{"id":"acct-1","email":"ada@example.test","displayName":"Ada"},"tenantId":"tenant-a"})"});
}

}  // namespace lwcore::test
