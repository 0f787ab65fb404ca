#pragma once
// How the service words an operating-system failure inside its own texts ("write catalog: " + ...).
#include <string>
#include <system_error>

namespace rediru {

// The platform's description of an error code: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace rediru
