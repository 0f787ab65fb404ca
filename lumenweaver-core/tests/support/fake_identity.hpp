#pragma once
// The fake identity authority as the shell's tests meet it: the shared fake, with the redemption path
// answering a session token of the shell's own contract.
#include <string>

#include "support/fake_identity_authority.hpp"

namespace lwcore::test {

// A token the fake accepts (the authority's prefix and 58 more bytes).
std::string fake_session_token(char fill = 'a');

class FakeIdentity : public fdn::test::FakeIdentityAuthority {
public:
    // Besides the shared defaults, "/api/auth/redeem-token" hands out fake_session_token() for
    // account acct-1 in tenant-a.
    FakeIdentity();
};

}  // namespace lwcore::test
