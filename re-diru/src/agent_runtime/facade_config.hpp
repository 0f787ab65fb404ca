#pragma once
// The settings of the link to the local runtime's facade, read once at start-up and never changed:
// the facade's origin, the bearer that authorises every call, and how long a call may take. A
// problem with either the origin or the bearer is kept as a text; while one is kept, every
// agent-runtime route refuses its requests before doing anything.
//
// The bearer is a secret: no failure text, log line, reply or file ever holds it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "service_core/environment.hpp"

namespace rediru::capability {

struct RuntimeFacadeSettings {
    std::string tessery_base;  // rovozeRuntimeTesseryBase
    std::string token_ref;     // rovozeRuntimeTokenRef
    std::string secret_root;   // rovozeRuntimeSecretRoot (empty: the file under the home folder)
};

inline constexpr std::string_view kFacadeTimeoutVariable = "LW_ROVOZE_RUNTIME_FACADE_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultFacadeTimeout{120'000};
inline constexpr std::chrono::milliseconds kFacadeConnectTimeout{5'000};
// A reply is read whole before it is judged; one longer than this is not a contract answer. It
// leaves room for the largest plan bundle (64 MiB) in base64 and the rest of the envelope.
inline constexpr std::size_t kFacadeReplyBound = 96u * 1024 * 1024;

struct RuntimeFacadeConfig {
    std::optional<std::string> origin;   // the setting's text without its trailing "/"s
    std::optional<std::string> bearer;
    std::optional<std::string> failure;  // present exactly when origin or bearer is absent
    std::uint16_t port = 0;              // the origin's port (0 without an origin)
    std::chrono::milliseconds timeout = kDefaultFacadeTimeout;  // a whole call, reply included
};

// Never fails: every problem becomes the recorded failure, the origin's winning over the bearer's.
// `home` is the home folder the default SecretRoot path is joined to.
RuntimeFacadeConfig load_runtime_facade_config(const RuntimeFacadeSettings& settings, const Environment& env,
                                               std::string_view home);

// The value after the first "=" of the deciding SecretRoot line: the bearer (empty when none was
// given), or the failure text.
fdn::Result<std::string> parse_secret_root_value(std::string_view text);

}  // namespace rediru::capability
