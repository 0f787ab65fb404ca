#pragma once
// Desktop entry files (the freedesktop.org format the session reads for the link scheme's handler and
// for programs started at login): how one program argument is written into an `Exec` value.
#include <string>
#include <string_view>

namespace lwcore::platform {

// `argument` as one quoted argument of an `Exec` value, so that the session hands it to the program
// unchanged: in double quotes, with '"', '`', '$' and '\' escaped by a backslash; every '%' doubled
// (field codes are expanded inside quotes too); then the value's own escapes for '\', line feed, tab
// and carriage return. Bytes that are not UTF-8 (an entry is UTF-8 text) become U+FFFD.
std::string desktop_entry_exec_argument(std::string_view argument);

}  // namespace lwcore::platform
