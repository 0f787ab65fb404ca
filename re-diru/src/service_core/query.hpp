#pragma once
// Query strings read into a record through a table of its members, the way a request body is read
// through its record table. Each member is optional (texts, booleans or unsigned 64-bit integers);
// a name the table does not know is skipped.
//
//     struct InstallQuery { std::optional<std::string> appId; std::optional<bool> overwrite; };
//     inline constexpr std::array kInstallQuery = {query_member<&InstallQuery::appId>("appId"),
//                                                  query_member<&InstallQuery::overwrite>("overwrite")};
//     auto query = read_query(req.query, kInstallQuery);  // Result<InstallQuery>
//
// A refusal carries status 400 and "Failed to deserialize query string: <reason>", answered in the
// plain-text form (fdn::http::body_rejection).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.hpp"
#include "foundation/http_server.hpp"

namespace rediru {

template <class T>
struct QueryMember {
    std::string_view name;
    // Takes the decoded value into the record; the refusal's reason when the value does not fit.
    // `seen` is set when the member already had a value.
    std::optional<std::string> (*take)(T& record, std::string value, bool& seen);
};

namespace query_detail {

template <class T>
struct member_of;
template <class C, class F>
struct member_of<F C::*> {
    using type = F;
};

template <auto PM, class F = typename member_of<decltype(PM)>::type>
std::optional<std::string> take(auto& record, std::string value, bool& seen) {
    F& slot = record.*PM;
    seen = slot.has_value();
    if (seen) return std::nullopt;
    static_assert(std::is_same_v<F, std::optional<std::string>> || std::is_same_v<F, std::optional<bool>> ||
                      std::is_same_v<F, std::optional<std::uint64_t>>,
                  "query members are optional texts, booleans or unsigned integers");
    if constexpr (std::is_same_v<F, std::optional<std::string>>) {
        slot = std::move(value);
    } else if constexpr (std::is_same_v<F, std::optional<bool>>) {
        if (value == "true") slot = true;
        else if (value == "false") slot = false;
        else return std::string("provided string was not `true` or `false`");
    } else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) {
        auto number = fdn::http::query_u64(value);
        if (!number) return std::move(number.error());
        slot = *number;
    }
    return std::nullopt;
}

template <class T>
struct owner_of;
template <class C, class F>
struct owner_of<F C::*> {
    using type = C;
};

}  // namespace query_detail

template <auto PM>
constexpr QueryMember<typename query_detail::owner_of<decltype(PM)>::type> query_member(std::string_view name) {
    using T = typename query_detail::owner_of<decltype(PM)>::type;
    return {name, [](T& record, std::string value, bool& seen) { return query_detail::take<PM>(record, std::move(value), seen); }};
}

// `raw_query` is the part of the request target after "?" (empty when there is none); its pairs
// are read in order by fdn::http::form_pairs.
template <class T, std::size_t N>
fdn::Result<T> read_query(std::string_view raw_query, const std::array<QueryMember<T>, N>& members) {
    T record{};
    for (auto& [name, value] : fdn::http::form_pairs(raw_query)) {
        for (const auto& member : members) {
            if (member.name != name) continue;
            bool seen = false;
            auto refused = member.take(record, std::move(value), seen);
            if (seen) return fdn::fail(fdn::http::query_error("duplicate field `" + name + "`"));
            if (refused) return fdn::fail(fdn::http::query_error(*refused));
            break;
        }
    }
    return record;
}

}  // namespace rediru
