#pragma once
// Message patterns of the transfers and the pack store ("cannot write {}: {}") filled in order: each
// "{}" takes the next value (text or integer). g++ 12 has no std::format.
#include <concepts>
#include <string>
#include <string_view>

namespace lwcore {
namespace detail {
inline void fill_one(std::string& out, std::string_view& pattern, std::string_view value) {
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(0, at));
    out.append(value);
    pattern.remove_prefix(at + 2);
}
template <std::integral I>
void fill_one(std::string& out, std::string_view& pattern, I value) {
    fill_one(out, pattern, std::to_string(value));
}
}  // namespace detail

template <class... A>
std::string fill(std::string_view pattern, const A&... values) {
    std::string out;
    (detail::fill_one(out, pattern, values), ...);
    out.append(pattern);
    return out;
}

}  // namespace lwcore
