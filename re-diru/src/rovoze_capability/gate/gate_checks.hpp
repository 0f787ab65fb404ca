#pragma once
// The checks of a signed request that need no authority state: headers, route scopes, resource and
// claim binding, authority kind, the time window and the write body. Each passes or gives the
// refusal (status, "CAPABILITY_" code, message) that the gate answers in the capability error form.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/http_server.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/model/bundle.hpp"

namespace rediru::capability {

// The gate's refusal reply: the capability error form of `status`, `code` and `message`.
fdn::http::Response refusal_reply(int status, const char* code, std::string message);

// The first value of `name`, non-empty, every byte a TAB or 0x20..0x7E; otherwise 401
// CAPABILITY_AUTHORITY_REQUIRED "<name> is required".
fdn::Result<std::string> require_header(const fdn::http::Headers& headers, std::string_view name);

// The 22 scope names a signed action may carry; `rediru.runtime_deploy` permits no route.
bool is_known_action(std::string_view action);
// The actions that act on an existing workspace lease (the merge's lease set included).
bool is_lease_bound_action(std::string_view action);
// Whether `action` permits `method` on `path` (the received path with the "/api/rovoze" prefix,
// without the query).
bool scope_permits_route(std::string_view method, std::string_view path, std::string_view action);

fdn::Result<> check_resource_binding(const AuthorityBundle& bundle);
fdn::Result<> check_authority_kind(const AuthorityBundle& bundle);
bool claim_binding_matches(const ClaimBinding& binding, const ExecutionClaim& claim);

// An RFC 3339 date-time with any offset, as UTC; otherwise 403 CAPABILITY_TIME_INVALID
// "<field> must be an RFC3339 timestamp".
fdn::Result<fdn::TimePoint> parse_capability_time(std::string_view text, std::string_view field);
// The claim's live window: 410 CAPABILITY_GRANT_EXPIRED at or after its expiry, 403
// CAPABILITY_TTL_INVALID when issued more than 5 s ahead, not after its issue or living over 300 s.
fdn::Result<> check_capability_ttl(fdn::TimePoint issued_at, fdn::TimePoint expires_at, fdn::TimePoint now);
// Lease and run bodies must ask for an isolated workspace.
fdn::Result<> check_write_body(std::string_view action, std::string_view body);

// Authority time text: UTC, the fewest of 0, 3, 6 or 9 fraction digits, "+00:00".
std::string authority_time_text(fdn::TimePoint t);

}  // namespace rediru::capability
