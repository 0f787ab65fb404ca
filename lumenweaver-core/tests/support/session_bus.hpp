#pragma once
// A session bus of the test's own: a dbus-daemon whose address the process environment names while
// the object lives, so that the toolkit neither starts a bus of its own that outlives the test nor
// reaches the machine's.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/process.hpp"
#include "support/env_guard.hpp"

namespace lwcore::test {

class PrivateSessionBus {
public:
    // The daemon's address and log go to files in `folder`.
    explicit PrivateSessionBus(const std::filesystem::path& folder);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::optional<fdn::ChildProcess> child_;
    std::string address_;
    EnvGuard env_;
};

}  // namespace lwcore::test
