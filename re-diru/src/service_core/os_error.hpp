#pragma once
// How the service words an operating-system failure inside its own texts ("write catalog: " + ...).
#include <string>
#include <system_error>

#include "foundation/fs.hpp"

namespace rediru {

// The platform's description of an error code: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);
// The same for a failed file operation; a path refused before reaching the system (one holding a
// NUL byte) is described by the refusal's own text, as its errno says nothing true about it.
std::string os_error_text(const fdn::OsError& error);

// The status of a failure of the service's own files: 503 when the system is short of descriptors,
// memory or disk (the service's shortage, which passes and is never the client's fault), else
// `otherwise`.
inline int shortage_status(int errno_value, int otherwise = 0) { return fdn::is_shortage(errno_value) ? 503 : otherwise; }
inline int shortage_status(const fdn::OsError& error, int otherwise = 0) {
    return error.refusal_code.empty() ? shortage_status(error.code, otherwise) : otherwise;
}

// Whether a failure is the service's own shortage (descriptors, memory, disk): status 503.
inline bool is_service_shortage(const fdn::Error& error) { return error.status == 503; }
// `cause` answered with `status`, unless it is the service's shortage, which keeps its 503.
inline fdn::Error unless_shortage(fdn::Error cause, int status) {
    const int kept = is_service_shortage(cause) ? 503 : status;
    return std::move(cause).with_status(kept);
}

}  // namespace rediru
