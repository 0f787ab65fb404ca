/*
 * Returns a new string holding a plain HTTP loopback base URL.
 */
#include "catalog/tessery_base.hpp"

namespace rediru {

std::string default_tessery_base() { return "http://127.0.0.1:4310"; }

}  // namespace rediru
