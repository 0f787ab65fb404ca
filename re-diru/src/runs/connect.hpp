#pragma once
// Whether something accepts TCP connections on a port: the probe behind the service start's "already
// running" check and the apps overview's port board.
#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"

namespace rediru {

// How long a port probe waits for its connection, from the start of the attempt.
inline constexpr std::chrono::milliseconds kPortProbeDeadline{400};

// Resolves `host` and connects to each address in turn until one accepts, all within `deadline`;
// the connection is closed at once. Failure: the error of the last attempt, "could not resolve to
// any address" when resolution yields nothing, or "no connection within <N> ms".
fdn::http::Task<fdn::Result<>> connect_tcp(std::string host, std::uint16_t port,
                                           std::chrono::milliseconds deadline = kPortProbeDeadline);

}  // namespace rediru
