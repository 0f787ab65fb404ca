#pragma once
// The environment the service reads its settings from, passed to whoever reads it: the process
// environment in the program, a map in tests. Variables are read at each use, never cached here.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rediru {

class Environment {
public:
    virtual ~Environment() = default;
    // The value as set, whatever its bytes; nothing when the variable is unset.
    virtual std::optional<std::string> raw(std::string_view name) const = 0;
    // Every variable, for handing on to a child process.
    virtual std::vector<std::pair<std::string, std::string>> variables() const = 0;

    // The value when the variable is set and valid UTF-8 (empty included).
    std::optional<std::string> text(std::string_view name) const;
};

// The process's own environment.
std::shared_ptr<const Environment> process_environment();

// A fixed set of variables.
class MapEnvironment final : public Environment {
public:
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values = {})
        : values_(std::move(values)) {}
    std::optional<std::string> raw(std::string_view name) const override;
    std::vector<std::pair<std::string, std::string>> variables() const override;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace rediru
