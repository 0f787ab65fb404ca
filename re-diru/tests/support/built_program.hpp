#pragma once
// The re-diru program this build made, which the black-box tests start.
#include <string>

namespace rediru::testing {

std::string rediru_program();

}  // namespace rediru::testing
