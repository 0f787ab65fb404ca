#include "platform/desktop_entry.hpp"

#include "foundation/utf8.hpp"

namespace lwcore::platform {

std::string desktop_entry_exec_argument(std::string_view argument) {
    const std::string text = fdn::utf8_lossy(argument);
    // A reader undoes the value escapes first, then expands the field codes and splits at the quotes;
    // the quoting layer is written first here, the value escapes last.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    std::string value;
    value.reserve(quoted.size());
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

}  // namespace lwcore::platform
