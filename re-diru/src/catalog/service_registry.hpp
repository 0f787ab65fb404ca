#pragma once
// The service registry: the local services of the product workspace, exported by a tool outside
// re-diru as "lw-service-registry-export/v1" and read anew by every request that needs it (the
// service start, the factory summary, the apps overview). re-diru never writes it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "service_core/environment.hpp"
#include "service_core/paths.hpp"

namespace rediru {

inline constexpr std::string_view kRegistrySchema = "lw-service-registry-export/v1";

struct RegistryLaunch {
    std::string cwd;               // empty: re-diru's own working folder
    std::vector<std::string> cmd;  // program, then its arguments
    std::map<std::string, std::string> env;
};

struct RegistryService {
    std::string id;
    std::string name;
    std::string layer;
    std::string kind;
    std::optional<std::uint16_t> realPort;
    std::optional<std::uint16_t> devPort;
    std::optional<std::string> probe;
    std::vector<std::string> dependsOn;
    bool managed = false;
    std::vector<std::string> notes;
    std::optional<RegistryLaunch> launch;
    std::optional<std::string> url;
};

struct ServiceRegistry {
    std::string schema;
    std::optional<std::string> generatedAt;
    std::vector<RegistryService> services;
};

// The registry in `text`. Failures: "registry JSON: <reader text>" for any syntax, member, type or
// range fault (one bad service refuses the whole file), "unexpected registry schema '<found>'
// (want 'lw-service-registry-export/v1')".
fdn::Result<ServiceRegistry> load_service_registry(std::string_view text);

// The file's whole text: the system's error ("No such file or directory (os error 2)"), or
// "stream did not contain valid UTF-8" for text that is not UTF-8.
fdn::Result<std::string> read_registry_text(const std::string& path);

// The port a service is started on: devPort when managed, else realPort, else devPort.
std::optional<std::uint16_t> start_port(const RegistryService& service);

// The first service with this id, byte for byte.
const RegistryService* find_registry_service(const ServiceRegistry& registry, std::string_view id);

}  // namespace rediru
