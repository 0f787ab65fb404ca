#pragma once
// Changes to the test process's own environment that are undone when the guard ends, for the code
// that reads the process environment itself (the toolkit, the C library's time zone).
#include <map>
#include <optional>
#include <string>

namespace lwcore::test {

class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // Sets the variable, or unsets it for none; the first change of a name remembers its old value.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// TZ set for the life of the object, with the C library's time zone state following it both ways.
class LocalZone {
public:
    explicit LocalZone(const std::string& tz);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<EnvGuard> env_;
};

}  // namespace lwcore::test
