/*
 * Parses and builds JSON values for test expectations; a failed parse is recorded with EXPECT, not
 * thrown, so the test goes on with a default value and its later checks still run.
 */
#include "support/json_replies.hpp"

#include <gtest/gtest.h>

namespace rediru::testing {

fdn::json::Value json_of(const std::string& text) {
    auto v = fdn::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : fdn::json::Value();
}

fdn::json::Value body_of(const HttpReply& r) {
    auto v = fdn::json::parse_value(r.body);
    EXPECT_TRUE(v) << r.status << " " << r.body << " " << r.error;
    return v ? *v : fdn::json::Value();
}

std::string text_or_empty(const fdn::json::Value& v, std::string_view name) {
    // The pointer is null for an absent member, so its type is asked only when it exists.
    const fdn::json::Value* m = v.find(name);
    return m && m->is_string() ? m->as_string() : std::string();
}

std::string plain_error(const std::string& error) {
    return fdn::json::to_compact(fdn::json::Value::object().set("error", error).set("ok", false));
}

fdn::json::Value obj(std::initializer_list<std::pair<const char*, fdn::json::Value>> members) {
    fdn::json::Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(k, v);
    return fdn::json::Value(std::move(o));
}

}  // namespace rediru::testing
