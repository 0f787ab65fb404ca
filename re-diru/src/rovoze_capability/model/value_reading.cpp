/*
 * Reads parsed JSON values into typed results and words the refusals. The small readers each check
 * one kind of value, while read_strict_record walks a whole record and passes its members to a
 * caller's setter by index. The first failure ends a read and is returned as the error.
 */
#include "rovoze_capability/model/value_reading.hpp"

#include "foundation/json_record.hpp"

namespace rediru::capability::detail {

using fdn::json::Value;

std::string invalid_type(const Value& found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += fdn::json::describe_found(found);
    out += ", expected ";
    out += expected;
    return out;
}

// The wording follows the count: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`,
// `c`".
std::string expected_names(std::span<const std::string_view> names) {
    std::string out = "expected ";
    if (names.size() == 1) {
        out += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += "`" + std::string(names[i]) + "`";
        }
    }
    return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
    return "unknown field `" + std::string(name) + "`, " + expected_names(names);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string length_text(std::string_view record, std::size_t count) {
    return "struct " + std::string(record) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

fdn::Result<std::string> read_text(const Value& v) {
    if (!v.is_string()) return fdn::fail(invalid_type(v, "a string"));
    return v.as_string();
}

// JSON null gives an empty optional, while an empty string stays a present value.
fdn::Result<std::optional<std::string>> read_optional_text(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fdn::fail(invalid_type(v, "a string"));
    return std::optional<std::string>(v.as_string());
}

fdn::Result<std::uint64_t> read_u64(const Value& v) {
    auto n = fdn::json::number_as_u64(v);
    if (!n) return fdn::fail(n.error().text());
    return *n;
}

fdn::Result<std::vector<std::string>> read_text_list(const Value& v) {
    if (!v.is_array()) return fdn::fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    // One element that is not a string fails the whole list; no partial list is returned.
    for (const auto& e : v.as_array()) out.push_back(TRY(read_text(e)));
    return out;
}

// Accepts a record as an object or as an array whose positions follow `names`, so the order of
// `names` fixes both the setter's indexes and the array form. The setter runs as members are met,
// which means some may already be set when a later one fails; the target is complete only on
// success.
fdn::Result<void> read_strict_record(const Value& v, std::string_view record, std::span<const std::string_view> names,
                                     const MemberSetter& set) {
    if (v.is_object()) {
        std::vector<bool> seen(names.size(), false);
        for (const auto& [name, member] : v.as_object()) {
            std::size_t index = names.size();
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) {
                    index = i;
                    break;
                }
            // An unknown name is refused as soon as it is met, before the check for missing
            // members.
            if (index == names.size()) return fdn::fail(unknown_field(name, names));
            TRY(set(index, member));
            seen[index] = true;
        }
        // Runs after all present members were read, so a bad value is reported ahead of a missing
        // member, and of several missing ones the first in `names` is named.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!seen[i]) return fdn::fail(missing_field(names[i]));
        return {};
    }
    if (v.is_array()) {
        const auto& elements = v.as_array();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A short array fails only at its first absent position, after the earlier elements
            // were set. With three names and two elements the text reads "invalid length 2,
            // expected struct R with 3 elements", where R is `record`.
            if (i >= elements.size())
                return fdn::fail("invalid length " + std::to_string(elements.size()) + ", expected " +
                                 length_text(record, names.size()));
            TRY(set(i, elements[i]));
        }
        // Surplus elements are refused only once each named position was read, so an error in one
        // of those comes first.
        if (elements.size() > names.size())
            return fdn::fail("invalid length " + std::to_string(elements.size()) +
                             ", expected fewer elements in array");
        return {};
    }
    return fdn::fail(invalid_type(v, "struct " + std::string(record)));
}

}  // namespace rediru::capability::detail
