#include "service_core/os_error.hpp"

#include "foundation/text.hpp"

namespace rediru {

std::string os_error_text(int errno_value) {
    return fdn::errno_text(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const fdn::OsError& error) {
    return error.refusal_code.empty() ? os_error_text(error.code) : error.text;
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace rediru
