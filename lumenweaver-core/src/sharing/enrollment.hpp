#pragma once
// Pairing the worker on this machine with the user's account: with the desktop's Core session (a
// single-use join token from the identity authority) or with an install code the user pasted. Both
// run the worker's program, one enrollment at a time on this device.
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/enrollment_gate.hpp"

namespace lwcore {

// The refusal while another enrollment runs, or while a program run that timed out still lives.
inline constexpr std::string_view kEnrollmentBusy =
    "a device enrollment is already running on this device; wait for it to finish";

// The code in what the user pasted: trimmed of Unicode white space; when a word is exactly --token and
// another word follows, that word; else the whole trimmed text.
std::string clean_install_code(std::string_view pasted);

}  // namespace lwcore
