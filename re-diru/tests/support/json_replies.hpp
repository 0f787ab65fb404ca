#pragma once
// JSON read back in tests: a text that is not JSON fails the test (naming the text, or the reply's
// status, body and transport error) and reads as null.
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "support/service_process.hpp"

namespace rediru::testing {

fdn::json::Value json_of(const std::string& text);
fdn::json::Value body_of(const HttpReply& reply);
// A text member of `v`; "" when it is absent or not text.
std::string text_or_empty(const fdn::json::Value& v, std::string_view name);

}  // namespace rediru::testing
