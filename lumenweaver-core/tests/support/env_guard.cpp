/*
 * Saves a variable's value before its first change and puts the saved values back on destruction.
 */
#include "support/env_guard.hpp"

#include <stdlib.h>
#include <time.h>

namespace lwcore::test {

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
        const char* old = ::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

LocalZone::LocalZone(const std::string& tz) {
    env_.emplace().set("TZ", tz);
    ::tzset();
}

LocalZone::~LocalZone() {
    // Ends the guard here because a member outlives the destructor's body, and tzset() must see
    // the restored TZ.
    env_.reset();
    ::tzset();
}

}  // namespace lwcore::test
