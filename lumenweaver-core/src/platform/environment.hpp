#pragma once
// Environment variables and the known folders, the Linux way (XDG base directories). Logic never asks
// the process for a variable itself: it is handed an Environment, a copy that the program's entry
// takes of the process environment once and a test makes from a map. The programs the shell starts
// get the one they are handed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process.hpp"

namespace lwcore::platform {

class Environment {
public:
    using Variables = std::map<std::string, std::string, std::less<>>;

    // A copy of the process environment as it is now; later changes to the process do not reach it.
    static Environment process();
    // Exactly these variables, nothing of the process.
    static Environment of(Variables variables);

    // The value's bytes when the variable is set; an empty value counts as set.
    std::optional<std::string> raw(std::string_view name) const;
    // The value when it is set and valid UTF-8 text; an empty value counts as present.
    std::optional<std::string> text(std::string_view name) const;
    // Set to something other than the empty text.
    bool has_value(std::string_view name) const;
    // A time scale that tests give to shorten the program's waits: the value when it is a number
    // above 0 and at most 1 (the whole value, as strtod reads it); any other value, or none, is 1.
    double time_scale(std::string_view name) const;
    // `wait` shortened by the time scale `name` gives (truncated to whole milliseconds).
    std::chrono::milliseconds scaled_wait(std::string_view name, std::chrono::milliseconds wait) const;
    // Every variable as "NAME=value", for a program's start.
    std::vector<std::string> entries() const;
    // Makes `spec` start its program with exactly these variables, those `spec` sets itself put over
    // them: nothing of the process's own environment reaches the program.
    void start_with(fdn::ProcessSpec& spec) const;

private:
    explicit Environment(Variables variables) : variables_(std::move(variables)) {}
    Variables variables_;
};

enum class KnownFolder {
    // Roaming and local application data: $XDG_DATA_HOME, else $HOME/.local/share.
    ApplicationData,
    LocalApplicationData,
    // $HOME, else $USERPROFILE.
    UserProfile,
    // $XDG_DOCUMENTS_DIR, else $HOME/Documents.
    Documents,
    // The other user folders the same way: $XDG_<NAME>_DIR, else $HOME/<Name>.
    Desktop,
    Downloads,
    Music,
    Pictures,
    Public,
    Templates,
    Videos,
    // $XDG_CONFIG_HOME, else $HOME/.config.
    Config,
    // $XDG_CACHE_HOME, else $HOME/.cache.
    Cache,
    // $XDG_RUNTIME_DIR only: it has no default.
    Runtime,
    // $XDG_BIN_HOME, else $HOME/.local/bin.
    Executables,
};

// None when the folder cannot be derived from the environment.
std::optional<std::filesystem::path> known_folder(KnownFolder folder, const Environment& env);

}  // namespace lwcore::platform
