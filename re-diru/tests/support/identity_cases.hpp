#pragma once
// The fake identity authority's "/api/auth/me" as a table of cases chosen by the bearer token, so
// one instance serves them all:
//
//   ok        200 {"account":{"id":"a1"},"authMode":"session","memberships":[{"tenantId":"t1"}]}
//   partial   200 {"account":{"id":"a1"},"memberships":null}
//   notjson   200 plain words            array     200 [1,2]
//   reject403 403 with 1,000 characters (the first 300 are two-byte "é")
//   reject401 401 {"error":"expired"}     badutf8   418 with bytes that are not UTF-8
//   status599 599 "odd"                   redirect  302 to another address
//   huge200   200 with a 3 MiB JSON body  huge403   403 with a 3 MiB body
//   slow      nothing for `stall`
//   stall200 / stall403  status and part of the body, then nothing for `stall`
//   any other 401 {"error":"unknown token"}
#include <chrono>

#include "support/fake_identity_authority.hpp"

namespace rediru::testing {

void answer_identity_cases(fdn::test::FakeIdentityAuthority& authority,
                           std::chrono::seconds stall = std::chrono::seconds(14));

}  // namespace rediru::testing
