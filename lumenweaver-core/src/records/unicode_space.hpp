#pragma once
// Unicode white space around the ids that reach the shell as text: profile ids from the command line
// and pack version stamps.
#include <string>
#include <string_view>

namespace lwcore {

// Unicode white space removed from both ends of UTF-8 text; a byte that starts no code point ends
// the trimming on its side.
std::string trim_unicode_space(std::string_view text);

}  // namespace lwcore
