#pragma once
// Small text helpers that every layer needs: ASCII case rules for protocol words, the text of an
// errno value, and environment variables read as text.
#include <optional>
#include <string>
#include <string_view>

namespace fdn {

// Equality that ignores ASCII case only (schemes, header names, media types): no locale involved.
bool iequals(std::string_view a, std::string_view b) noexcept;
// A copy with ASCII letters lower-cased; other bytes, UTF-8 included, unchanged.
std::string ascii_lower(std::string_view s);

// The C library's description of an errno value ("No such file or directory"), safe on any thread.
std::string errno_text(int code);

// The variable's value when it is set and valid UTF-8 text; an empty value counts as present.
std::optional<std::string> env_text(const char* name);

}  // namespace fdn
