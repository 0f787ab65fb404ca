/*
 * Reads the service registry's file and text into typed records and answers questions about one
 * service. The path is read_registry_text for the bytes, load_service_registry for the records,
 * then find_registry_service and start_port on the result. The record tables nest, services
 * holding launches, so a single read fills the whole tree. No state is kept between calls.
 */
#include "catalog/service_registry.hpp"

#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"

namespace rediru {

namespace json = fdn::json;

namespace {

// Outside documents: unknown members are skipped, a repeated or missing one refuses the file, and
// each record may also be written as the array of its member values.
constexpr auto kRegistryLaunch = json::record<RegistryLaunch>(
    "RegistryLaunch", json::Lenient,
    json::member<&RegistryLaunch::cwd>("cwd"),
    json::member<&RegistryLaunch::cmd>("cmd"),
    json::member<&RegistryLaunch::env>("env").defaulted());

constexpr auto kRegistryService = json::record<RegistryService>(
    "RegistryService", json::Lenient,
    json::member<&RegistryService::id>("id"),
    json::member<&RegistryService::name>("name"),
    json::member<&RegistryService::layer>("layer"),
    json::member<&RegistryService::kind>("kind"),
    json::member<&RegistryService::realPort>("realPort"),
    json::member<&RegistryService::devPort>("devPort"),
    json::member<&RegistryService::probe>("probe"),
    json::member<&RegistryService::dependsOn>("dependsOn").defaulted(),
    json::member<&RegistryService::managed>("managed").defaulted(),
    json::member<&RegistryService::notes>("notes").defaulted(),
    json::member<&RegistryService::launch>("launch", kRegistryLaunch),
    json::member<&RegistryService::url>("url"));

constexpr auto kServiceRegistry = json::record<ServiceRegistry>(
    "ServiceRegistry", json::Lenient,
    json::member<&ServiceRegistry::schema>("schema"),
    json::member<&ServiceRegistry::generatedAt>("generatedAt"),
    json::member<&ServiceRegistry::services>("services", kRegistryService));

}  // namespace

fdn::Result<ServiceRegistry> load_service_registry(std::string_view text) {
    auto registry = json::read_record(text, kServiceRegistry, json::stored_document(json::Input::Text));
    if (!registry) return fdn::fail(fdn::Error::context("registry JSON", registry.error()));
    // Judged only after the whole record has been read, so a file of another schema whose members
    // do not fit fails above as "registry JSON" instead.
    if (registry->schema != kRegistrySchema)
        return fdn::fail("unexpected registry schema '" + registry->schema + "' (want '" + std::string(kRegistrySchema) +
                         "')");
    return std::move(*registry);
}

fdn::Result<std::string> read_registry_text(const std::string& path) {
    auto bytes = fdn::read_regular_file(path, kServiceRegistryBound);
    // The error is flattened to text here, so its shortage status is passed beside it: the service
    // start relies on that to answer 503 rather than 500.
    if (!bytes) return fdn::fail(bytes.error().described(), shortage_status(bytes.error()));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

std::optional<std::uint16_t> start_port(const RegistryService& service) {
    // No fallback to realPort: managed with realPort 8080 and no devPort gives no port, and the
    // service start then skips its check for a listener.
    if (service.managed) return service.devPort;
    return service.realPort ? service.realPort : service.devPort;
}

// The result points into `registry.services`, so the registry must outlive it unchanged; nullptr
// when no id matches.
const RegistryService* find_registry_service(const ServiceRegistry& registry, std::string_view id) {
    for (const auto& service : registry.services)
        if (service.id == id) return &service;
    return nullptr;
}

}  // namespace rediru
