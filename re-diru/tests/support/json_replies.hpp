#pragma once
// JSON read back in tests: a text that is not JSON fails the test (naming the text, or the reply's
// status, body and transport error) and reads as null.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json.hpp"
#include "support/service_process.hpp"

namespace rediru::testing {

fdn::json::Value json_of(const std::string& text);
fdn::json::Value body_of(const HttpReply& reply);
// A text member of `v`; "" when it is absent or not text.
std::string text_or_empty(const fdn::json::Value& v, std::string_view name);
// The compact reply {"error":<error>,"ok":false}.
std::string plain_error(const std::string& error);
// An object of these members, in this order, for expected values written inline.
fdn::json::Value obj(std::initializer_list<std::pair<const char*, fdn::json::Value>> members);

}  // namespace rediru::testing
