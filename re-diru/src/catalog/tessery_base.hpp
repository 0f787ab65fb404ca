#pragma once
#include <string>

namespace rediru {

// The default base URL of the local Tessery runtime.
std::string default_tessery_base();

}  // namespace rediru
