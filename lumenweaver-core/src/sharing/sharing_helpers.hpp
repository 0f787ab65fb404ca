#pragma once
// Small pieces the sharing works share: query encoding, member and pointer reads of free JSON, the
// worker's device id check, the desktop session as the sharing side asks for it, and whether the
// desktop's sign-in owns the worker home.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "platform/environment.hpp"
#include "session_broker/session_broker.hpp"

namespace lwcore {

// The most a Cloud reply may hold.
inline constexpr std::size_t kCloudReplyLimit = 4 * 1024 * 1024;

// Every byte of the UTF-8 text but ASCII letters, digits and "-", ".", "_", "~" as "%XX" (upper-case
// hexadecimal): for values placed in URL query strings.
std::string percent_encode_query(std::string_view text);

// The member's text when `value` is an object (either form) whose member `name` is a JSON text; the
// empty text otherwise.
std::string json_str_field(const fdn::json::Value& value, std::string_view name);

// Objects of either form.
bool is_json_object(const fdn::json::Value& value);

// The value at a JSON pointer ("/a/b/0"; "~1" and "~0" escapes), or null when there is none.
const fdn::json::Value* json_at(const fdn::json::Value& value, std::string_view pointer);

// The worker config's `deviceId` when it is well formed ("dev_" and 1 to 160 more ASCII letters,
// digits, "-" or "_"); none otherwise.
std::optional<std::string> check_identity_summary(const fdn::json::Value& worker_config);

// The broker's session status, or "Core session broker is not running" when the shell has none.
fdn::Result<fdn::json::Value> session_broker_status_or_down(const SessionBrokerHandle* broker);

// "self-reserve unreadable: {}" with the error's text.
std::string format_self_reserve_unreadable(const fdn::Error& error);

// Whether the desktop's verified sign-in is the account the worker home belongs to: the status says
// `signedIn` true and `authority` "verified", and its /account/id equals, byte for byte, the worker
// config's non-empty `platformAccountId`.
bool probe_signed_in(const fdn::json::Value& worker_config, const fdn::json::Value& broker_status);

// The user home folder: HOME, else USERPROFILE (a set but empty value is used as it is); "cannot
// locate the user home directory" when neither is set.
fdn::Result<std::filesystem::path> user_home_folder(const platform::Environment& env);

// A path as text for documents and messages, invalid UTF-8 replaced.
std::string display_text(const std::filesystem::path& path);

// The text with every occurrence of `secret` replaced by "[REDACTED]": peers' texts that reach an
// error or a log line may echo what the shell sent them.
using fdn::redact_secret;

}  // namespace lwcore
