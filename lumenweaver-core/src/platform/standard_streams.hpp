#pragma once
// Standard output of the command-line words: a result that cannot be written is a failure of the
// word, not a silent success.
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore::platform {

// A standard stream that the caller left closed is held by /dev/null opened the other way round
// (standard output read-only), so that no file this process opens later takes its number and
// becomes "standard output", and a write to it still fails (EBADF). Call first thing in main.
void hold_closed_standard_streams();

// Writes the text to standard output and flushes it: "cannot write standard output: <reason>".
fdn::Result<void> write_standard_output(std::string_view text);

// Flushes and closes standard output, for errors that only the close reports. Nothing may be
// written to standard output afterwards.
fdn::Result<void> close_standard_output();

}  // namespace lwcore::platform
