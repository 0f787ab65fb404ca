#include "service_core/os_error.hpp"

#include "foundation/text.hpp"

namespace rediru {

std::string os_error_text(int errno_value) {
    return fdn::errno_text(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

// The file layer's own words where it has them (a special file is "not a regular file", not the bare
// EINVAL text), with the code beside them.
std::string os_error_text(const fdn::OsError& error) {
    return error.refusal_code.empty() ? error.described() : error.text;
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace rediru
