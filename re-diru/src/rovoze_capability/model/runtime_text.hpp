#pragma once
// Text rules the agent-runtime records share: control characters (U+0000..U+001F, U+007F..U+009F)
// and Unicode white space found by code point (foundation's trim_unicode_space trims the ends).
// Texts reach these as UTF-8; a stray byte counts as a code point of its own, so a scan always
// advances.
#include <string_view>

#include "foundation/text.hpp"

namespace rediru::capability {

bool is_control_code_point(char32_t c);
bool has_control_character(std::string_view text);
// Any code point that is Unicode white space.
bool has_unicode_white_space(std::string_view text);

}  // namespace rediru::capability
