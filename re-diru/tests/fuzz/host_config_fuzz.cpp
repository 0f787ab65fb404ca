// libFuzzer target for the two configuration files other tools write for re-diru: the host profile
// (input starting with "p") and the service registry (input starting with "s"); the rest of the input
// is the file.
//
// A host profile that is not UTF-8 is passed over for the built-in one; one that is either loads or
// is refused naming its file, and a loaded one, written back member by member, loads the same, with
// the environment's overrides over it and its facade settings judged without failing. A registry
// file reads as its text exactly when it is UTF-8; a registry that loads has the one schema, reads
// back the same from its members written out, finds each service's first entry by id, and makes
// probe addresses only with the port asked for.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agent_runtime/facade_config.hpp"
#include "catalog/apps_overview.hpp"
#include "catalog/service_registry.hpp"
#include "foundation/json.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "fuzz_scratch.hpp"
#include "main/host_profile.hpp"

using fuzz::require;
namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru;

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Serves both as the text written for the second load and as the form in which two profiles are
// compared, so a member left out here would be neither carried over nor checked.
json::Value profile_json(const HostProfile& p) {
    return json::Value::object()
        .set("tesseryRoot", p.tessery_root)
        .set("lwAgentAppsRoot", p.lw_agent_apps_root)
        .set("runtimeManagerBase", p.runtime_manager_base)
        .set("tesseryBase", p.tessery_base)
        .set("rovozeRuntimeTesseryBase", p.rovoze_runtime_tessery_base)
        .set("rovozeRuntimeSecretRoot", p.rovoze_runtime_secret_root)
        .set("rovozeRuntimeTokenRef", p.rovoze_runtime_token_ref)
        .set("rovozeRuntimeDeviceId", p.rovoze_runtime_device_id)
        .set("rovozeRuntimeWorkerNodeId", p.rovoze_runtime_worker_node_id)
        .set("baseRoot", p.base_root)
        .set("lwProjectsRoot", p.lw_projects_root)
        .set("serviceRegistryPath", p.service_registry_path);
}

void host_profile(std::string_view bytes) {
    const fs::path dir = fuzz::Scratch::get().fresh();
    const fs::path file = dir / "host-profile.json";
    fuzz::write_file(file, bytes);
    // HOME and LW_BASE_ROOT point into this input's scratch folder, which makes the built-in
    // profile's paths predictable for the check below. LW_BASE_HOST_PROFILE leads the loader to
    // the file just written.
    Variables vars{{"HOME", (dir / "home").native()},
                   {"LW_BASE_ROOT", (dir / "base").native()},
                   {"LW_BASE_HOST_PROFILE", file.native()}};
    auto profile = load_host_profile(MapEnvironment(vars));
    // The built-in profile is recognised by two members that follow from the variables above: the
    // tessery root under HOME and the base root from LW_BASE_ROOT.
    if (!fdn::is_valid_utf8(bytes)) {
        require(profile.has_value() && profile->tessery_root == (dir / "home/Documents/LWCode-Lite-tessery").native() &&
                    profile->base_root == (dir / "base").native(),
                "a profile that is not UTF-8 is passed over for the built-in one");
        return;
    }
    if (!profile) {
        fuzz::require_reason(profile.error(), "the host profile");
        // The fixed part ends at the colon; the detail after it depends on what was wrong in the
        // input, so it is not compared.
        require(profile.error().text.starts_with("host profile " + file.native() + " is invalid JSON for HostProfile: "),
                "a refused profile names its file");
        return;
    }
    require(!profile->base_root.empty(), "a loaded profile has a base root");
    const json::Value written = profile_json(*profile);
    // The same path is used again, so `vars` still leads to it. The first profile is already in
    // memory and does not depend on the file any more.
    fuzz::write_file(file, json::to_indented(written));
    auto again = load_host_profile(MapEnvironment(vars));
    require(again.has_value() && profile_json(*again) == written, "a profile written back loads the same");

    // A copy, because the facade check below needs the variables without overrides.
    Variables overridden = vars;
    overridden["LW_TESSERY_URL"] = "http://127.0.0.1:1/over";
    overridden["LW_ROVOZE_DEVICE_ID"] = "device-over";
    auto over = load_host_profile(MapEnvironment(overridden));
    // tessery_root has no override here, so it must still come from the file: an override replaces
    // its own member and leaves the rest of the profile alone.
    require(over.has_value() && over->tessery_base == "http://127.0.0.1:1/over" &&
                over->rovoze_runtime_device_id == "device-over" && over->tessery_root == profile->tessery_root,
            "the environment's overrides lie over the profile");

    // The base and the token reference come from the loaded profile, but the third value is a path
    // in the scratch folder instead of the profile's rovoze_runtime_secret_root, so the input does
    // not choose it.
    const auto facade = capability::load_runtime_facade_config(
        {profile->rovoze_runtime_tessery_base, profile->rovoze_runtime_token_ref, (dir / "secret").native()},
        MapEnvironment(vars), (dir / "home").native());
    // Holds in both directions: with an origin but no bearer there must be a failure, and with
    // both present there must be none.
    require(facade.failure.has_value() == (!facade.origin || !facade.bearer), "a facade failure is kept exactly when one is absent");
    if (facade.failure) require(!facade.failure->empty() && fdn::is_valid_utf8(*facade.failure), "a facade failure says why");
    // Emptiness is tested first because back() on an empty string is undefined.
    if (facade.origin) require(!facade.origin->empty() && facade.origin->back() != '/', "an origin has no trailing slash");
}

// An absent value is still written as a member, holding a default Value, so the reload must take
// that as absent for the round trip to hold.
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }
json::Value optional_port(const std::optional<std::uint16_t>& p) { return p ? json::Value(*p) : json::Value(); }
json::Value texts(const std::vector<std::string>& list) {
    json::Value out = json::Value::array();
    for (const auto& t : list) out.push(t);
    return out;
}

json::Value registry_json(const ServiceRegistry& r) {
    json::Value services = json::Value::array();
    for (const auto& s : r.services) {
        // Stays a default Value for a service without a launch, as the optional members do.
        json::Value launch;
        if (s.launch) {
            json::Value env = json::Value::object();
            for (const auto& [name, value] : s.launch->env) env.set(name, value);
            launch = json::Value::object().set("cwd", s.launch->cwd).set("cmd", texts(s.launch->cmd)).set("env", env);
        }
        services.push(json::Value::object()
                          .set("id", s.id)
                          .set("name", s.name)
                          .set("layer", s.layer)
                          .set("kind", s.kind)
                          .set("realPort", optional_port(s.realPort))
                          .set("devPort", optional_port(s.devPort))
                          .set("probe", optional_text(s.probe))
                          .set("dependsOn", texts(s.dependsOn))
                          .set("managed", s.managed)
                          .set("notes", texts(s.notes))
                          .set("launch", std::move(launch))
                          .set("url", optional_text(s.url)));
    }
    return json::Value::object()
        .set("schema", r.schema)
        .set("generatedAt", optional_text(r.generatedAt))
        .set("services", std::move(services));
}

// Having no address for a probe and port is accepted; only an address that is made gets checked.
void check_probe(const std::optional<std::string>& probe, std::uint16_t port) {
    const auto url = probe_url_for_port(probe, port);
    if (!url) return;
    auto parsed = fdn::parse_url(*url);
    require(parsed.has_value(), "a probe address is a URL");
    // port_or_default also covers an address that leaves its port out because it is the scheme's
    // own, such as 80 for http.
    require(parsed->port_or_default() == port, "a probe address has the port asked for");
}

void service_registry(std::string_view bytes) {
    const fs::path file = fuzz::Scratch::get().fresh() / "service-registry.json";
    fuzz::write_file(file, bytes);
    auto text = read_registry_text(file.native());
    // The text is compared with the input only when there is one, so a refused file never has its
    // missing value read.
    require(text.has_value() == fdn::is_valid_utf8(bytes) && (!text || *text == bytes),
            "a registry file reads as its text exactly when it is UTF-8");
    if (!text) {
        fuzz::require_reason(text.error(), "the registry file");
        return;
    }
    auto registry = load_service_registry(*text);
    if (!registry) {
        fuzz::require_reason(registry.error(), "the registry");
        // The text was UTF-8 to get this far, so a refusal quoting a piece of it cut in
        // mid-character would fail here.
        require(fdn::is_valid_utf8(registry.error().text), "a registry refusal is UTF-8");
        return;
    }
    require(registry->schema == kRegistrySchema, "a loaded registry has the one schema");
    const json::Value written = registry_json(*registry);
    // The second load takes the compact text directly; reading through a file was covered above.
    auto again = load_service_registry(json::to_compact(written));
    require(again.has_value() && registry_json(*again) == written, "a registry written back loads the same");
    for (const auto& s : registry->services) {
        // Both pointers lie in registry->services, so `first <= &s` means the same entry or an
        // earlier one. With ids a, b, a, the entry at index 0 can only be answered by itself, and
        // the one at index 2 by either a. `s` must stay a reference, since a copy's address would
        // make the comparison meaningless.
        const auto* first = find_registry_service(*registry, s.id);
        require(first && first->id == s.id && first <= &s, "an id finds its first service");
        // One probe is tried with each port the service has; a service with neither is not probed.
        if (s.realPort) check_probe(s.probe, *s.realPort);
        if (s.devPort) check_probe(s.probe, *s.devPort);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no first byte to read, and `size - 1` would wrap round to a huge length.
    if (size == 0) return 0;
    const auto bytes = fuzz::text_of(data + 1, size - 1);
    // For example, `s{}` hands `{}` to service_registry. An input starting with any other byte
    // does nothing.
    if (data[0] == 'p') host_profile(bytes);
    else if (data[0] == 's') service_registry(bytes);
    return 0;
}
