#pragma once
// Fixed texts that the stored session and the identity authority agree on. The token prefix must match
// the tokens the authority issues; the entropy must stay the same in every build that shares session
// files, or they no longer open.
#include <string_view>

namespace lwcore {

inline constexpr std::string_view kSessionSchema = "lumenweaver.core-auth-session.v1";
inline constexpr std::string_view kSessionAudience = "core";
// Four lower-case letters and "_".
inline constexpr std::string_view kSessionTokenPrefix = "rvzs_";
// Authenticated with the protected session file, never part of its key.
inline constexpr std::string_view kSessionEntropy = "lumenweaver-core-session-record/1";
static_assert(kSessionEntropy.size() == 33);
static_assert(kSessionTokenPrefix.size() == 5);

// Sent with every identity call.
inline constexpr std::string_view kProductAudienceHeader = "x-rovoze-product-audience";

}  // namespace lwcore
