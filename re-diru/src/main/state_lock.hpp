#pragma once
// One re-diru to a state root: the lock a start takes before it reads or repairs anything there.
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"

namespace rediru {

// The lock file below the state root.
inline constexpr std::string_view kStateLockFile = "state/re-diru.lock";
// The code of a start refused for a state root another re-diru holds, or whose lock cannot be taken
// (exit code 101); the error's text is the whole line written to standard error.
inline constexpr std::string_view kStateRootInUse = "STATE_ROOT_IN_USE";

// Takes the exclusive lock of `state_root` (made with its `state` folder when missing) for as long
// as the returned lock lives, and writes this process's id into the lock file for the next start to
// name. The kernel drops the lock when the process ends, however it ends; the programs the service
// starts do not inherit it. Fails, having changed nothing else, when another process holds it
// ("the state root <root> is in use by another re-diru (process <pid>)") or when no lock can be
// taken there (a link, a file with further names or something other than a regular file in the lock
// file's place included). A lock file the user may only read is locked without the id.
fdn::Result<fdn::FileLock> lock_state_root(const std::string& state_root);

}  // namespace rediru
