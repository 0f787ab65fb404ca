#pragma once
// Reading records out of an already parsed JSON value (the signed bundle). Error texts are the
// record reader's one-line texts, without position.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru::capability::detail {

std::string invalid_type(const fdn::json::Value& found, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view name);
// "struct X with N elements" ("with 1 element" for one member).
std::string length_text(std::string_view record, std::size_t count);

fdn::Result<std::string> read_text(const fdn::json::Value& v);
fdn::Result<std::optional<std::string>> read_optional_text(const fdn::json::Value& v);
fdn::Result<std::uint64_t> read_u64(const fdn::json::Value& v);
fdn::Result<std::vector<std::string>> read_text_list(const fdn::json::Value& v);

// A strict record of required members, read from an object (members in name order) or from an
// array of its member values in declared order. `set` reads member `index` from its value.
using MemberSetter = std::function<fdn::Result<void>(std::size_t index, const fdn::json::Value& value)>;
fdn::Result<void> read_strict_record(const fdn::json::Value& v, std::string_view record,
                                     std::span<const std::string_view> names, const MemberSetter& set);

}  // namespace rediru::capability::detail
