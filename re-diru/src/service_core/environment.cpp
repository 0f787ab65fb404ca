/*
 * Looks variables up either in the live process environment or in a fixed map. Each source
 * supplies raw(), and text() builds on it, so both share one UTF-8 check.
 */
#include "service_core/environment.hpp"

#include <cstdlib>
#include <cstring>

#include "foundation/utf8.hpp"

extern char** environ;

namespace rediru {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> raw(std::string_view name) const override {
        // getenv needs a terminating NUL, which a string_view need not have, hence the copy of the
        // name.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }

    std::vector<std::pair<std::string, std::string>> variables() const override {
        std::vector<std::pair<std::string, std::string>> out;
        // environ itself can be null, for example after clearenv().
        for (char** e = environ; e && *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (!eq) continue;
            // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
            out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
        }
        return out;
    }
};

}  // namespace

std::optional<std::string> Environment::text(std::string_view name) const {
    auto v = raw(name);
    if (!v || !fdn::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::shared_ptr<const Environment> process_environment() {
    static const auto env = std::make_shared<const ProcessEnvironment>();
    return env;
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> MapEnvironment::variables() const {
    return {values_.begin(), values_.end()};
}

}  // namespace rediru
