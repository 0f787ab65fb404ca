#pragma once
// Small helpers the catalog's route files share: failures carrying the HTTP status their route
// answers, and the read of an optional string member.
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "service_core/os_error.hpp"

namespace rediru::catalog_routes {

inline fdn::Error bad_request(std::string text) { return fdn::Error(std::move(text), 400); }
inline fdn::Error conflict(std::string text) { return fdn::Error(std::move(text), 409); }
inline fdn::Error refused(std::string text) { return fdn::Error(std::move(text), 422); }
inline fdn::Error refused(fdn::Error cause) { return std::move(cause).with_status(422); }
inline fdn::Error failed(std::string text, int status = 500) { return fdn::Error(std::move(text), status); }
// A cause that is the service's shortage (503: descriptors, memory, disk, or the service stopping)
// keeps its status.
inline fdn::Error failed(fdn::Error cause, int status = 500) { return unless_shortage(std::move(cause), status); }

using fdn::json::string_member;

}  // namespace rediru::catalog_routes
