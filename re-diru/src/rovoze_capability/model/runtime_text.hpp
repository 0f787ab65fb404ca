#pragma once
// Text rules the agent-runtime records share: Unicode white space trimmed at both ends, and control
// characters (U+0000..U+001F, U+007F..U+009F) found by code point. Texts reach these as UTF-8; a
// stray byte counts as a code point of its own, so a scan always advances.
#include <string_view>

namespace rediru::capability {

std::string_view trim_unicode_white_space(std::string_view text);
bool is_unicode_white_space(char32_t c);
bool is_control_code_point(char32_t c);
bool has_control_character(std::string_view text);
// Any code point that is Unicode white space.
bool has_unicode_white_space(std::string_view text);

}  // namespace rediru::capability
