#pragma once
// Building request bodies for the conformance tables: a complete record as a JSON value, turned
// into the object form (with raw member text in front, where a row's fault sits) or the array form.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.hpp"

namespace rediru::capability::testing {

using fdn::json::Value;

inline Value parsed(std::string_view text) { return fdn::json::parse(text).value(); }
inline std::string compact(const Value& v) { return fdn::json::to_compact(v); }

// "{" + `front` + the members of `base` but `drop`. A fault at the end of `front` is reported at
// column 1 + front.size().
inline std::string object_of(const Value& base, std::initializer_list<std::string_view> drop,
                             const std::string& front = "") {
    Value v = base;
    for (auto name : drop) v.as_object().erase(std::string(name));
    std::string rest = compact(v).substr(1);
    if (front.empty()) return "{" + rest;
    return "{" + front + (rest == "}" ? "" : ",") + rest;
}

// The first `count` members of `base` in `order`, as an array.
inline std::string array_of(const Value& base, const std::vector<std::string>& order, std::size_t count) {
    Value a = Value::array();
    for (std::size_t i = 0; i < count; ++i) a.push(*base.find(order[i]));
    return compact(a);
}

// `base` with members replaced or added.
inline Value with(Value base, std::initializer_list<std::pair<const char*, Value>> changes) {
    for (const auto& [name, value] : changes) base.as_object().insert_or_assign(name, value);
    return base;
}

inline std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace rediru::capability::testing
