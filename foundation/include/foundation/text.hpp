#pragma once
// Small text helpers that every layer needs: ASCII case rules for protocol words, the text of an
// errno value, environment variables read as text, a secret taken out of a text, Unicode white space,
// and the refusal of texts holding NUL.
#include <cstddef>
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

// The C interfaces end a text at its first NUL byte, so a path or an argument holding one would reach
// the system cut short and name something else. The file and process layers refuse such texts with
// this error code.
inline constexpr std::string_view kNulByteCode = "TEXT_HOLDS_NUL";

// The text with every occurrence of `secret` replaced by "[REDACTED]", left to right without overlaps;
// an empty secret changes nothing.
std::string redact_secret(std::string text, std::string_view secret);

// Whether a code point is Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c) noexcept;
// The length in bytes of the one white-space code point `text` starts with; 0 when it starts with
// none (empty, another code point, or no well-formed sequence).
std::size_t leading_unicode_space(std::string_view text) noexcept;
// Unicode white space removed from both ends of UTF-8 text. Only well-formed sequences count: a byte
// that starts none, or an overlong form of a space, ends the trimming on its side.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// A text as it is shown inside a message: invalid UTF-8 repaired (U+FFFD), each NUL written "\0".
std::string shown_text(std::string_view text);

}  // namespace fdn
