#pragma once
// The user's sign-in with the identity authority as one record, and its JSON form: one compact
// object, the nine members in declared order, absent optional members written as null. The reader
// also takes the array form (the nine values in order).
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

struct StoredSession {
    std::string schema;
    std::string token;
    std::string rovoze_origin;
    std::string account_id;
    std::optional<std::string> account_email;
    std::optional<std::string> account_display_name;
    std::optional<std::string> tenant_id;
    // RFC 3339 text exactly as the authority gave it; never compared with the clock here.
    std::optional<std::string> expires_at;
    std::string audience;
};

// "secure session record is malformed" for anything but one JSON object or array of the record (a
// member twice, a required one missing, a wrong type); "secure session record has an invalid schema"
// for a wrong schema or audience, or a token without the authority's prefix.
fdn::Result<StoredSession> decode_stored_session(std::string_view text);
std::string serialize_stored_session(const StoredSession& session);

// The same sign-in: token, origin and account equal byte for byte, and the tenant absent in both or
// equal. E-mail, display name and expiry do not count.
bool same_session(const StoredSession& a, const StoredSession& b);

}  // namespace lwcore
