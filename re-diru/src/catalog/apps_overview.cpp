/*
 * Builds one JSON overview from two HTTP peers, the catalog, projects and distributions on disk,
 * and live port probes of the registered services. The console and the app-instance projection are
 * fetched first, one after the other; a single blocking step then does the file work and merges
 * the projection's states into the catalog; the probes run last because they need the registry
 * read in that step. A peer that is down or answers badly, or an unreadable registry, becomes a
 * section with "available" false and an error text. Only a failure of the fetch machinery or of
 * the blocking step itself fails the whole overview.
 */
#include "catalog/apps_overview.hpp"

#include <map>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "catalog/catalog_scan.hpp"
#include "catalog/distributions.hpp"
#include "catalog/projects_scan.hpp"
#include "catalog/service_registry.hpp"
#include "foundation/json_record.hpp"
#include "foundation/url.hpp"
#include "runs/port_probe.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace json = fdn::json;
using json::Value;

namespace {

// ---- Fetching a section's document -------------------------------------------------------------

// A GET's outcome as the overview words it: the body of a 2xx answer, or the failure text.
struct Fetched {
    // Set only for a 2xx answer whose body was read completely; otherwise `error` holds the text
    // to show.
    std::optional<std::string> body;
    std::string error;
    bool decoding = false;  // the failure came while reading a 2xx answer's body
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_text(int status) {
    namespace http = boost::beast::http;
    // int_to_status maps a number it does not know to `unknown`, whose reason phrase would say
    // nothing about the code received, so the number itself is printed instead.
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return std::to_string(status) + " <unknown status code>";
    const auto reason = http::obsolete_reason(known);
    return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

// Failures have two levels. A bad address, a failed connection or a non-2xx status comes back as a
// Fetched with an error text, which the caller turns into a section; a failed Result comes only
// from the exchange and makes the caller give up the overview.
fdn::http::Task<fdn::Result<Fetched>> fetch(const OutboundClient& client, const std::string& address) {
    auto url = fdn::parse_url(address);
    if (!url) co_return Fetched{std::nullopt, fdn::Error::context("builder error", std::move(url.error())).text};
    // The messages show the parsed and serialized form of the address, which is also what is sent,
    // and not the text passed in.
    const std::string shown = url->serialize();
    if (url->scheme() != "http" && url->scheme() != "https")
        co_return Fetched{std::nullopt, "builder error for url (" + shown + ")"};
    fdn::HttpRequest request;
    request.url = shown;
    // The callback holds `shown` by reference. That is sound because the string lives in this
    // coroutine's frame, which waits here until the exchange is over.
    co_return co_await client.exchange(std::move(request), [&shown](std::expected<fdn::HttpResponse, fdn::HttpError> reply) {
        if (!reply && reply.error().kind == fdn::HttpError::Kind::invalid_request)
            return Fetched{std::nullopt, "builder error for url (" + shown + ")"};
        // An error may still carry the response head received before it. The status then decides
        // the wording: a 503 whose body broke off reads "HTTP 503 Service Unavailable", while a
        // 200 whose body broke off is a decoding failure.
        const fdn::HttpResponse* head = reply ? &*reply : reply.error().received ? &*reply.error().received : nullptr;
        if (!head) return Fetched{std::nullopt, "error sending request for url (" + shown + ")"};
        if (head->status < 200 || head->status > 299) return Fetched{std::nullopt, "HTTP " + status_text(head->status)};
        // Must follow the status test, so that `decoding` is set for 2xx answers only.
        if (!reply) return Fetched{std::nullopt, "error decoding response body", true};
        return Fetched{std::move(reply->body), {}};
    });
}

Value failure_form(std::string error, const std::string& source) {
    return Value::object().set("available", false).set("error", std::move(error)).set("source", source);
}

// ---- Console -----------------------------------------------------------------------------------

Value console_section(const Fetched& fetched, const std::string& source) {
    // The "console JSON: " prefix marks trouble with the content of an answer; connection and
    // status failures are shown without it.
    if (!fetched.body) return failure_form(fetched.decoding ? "console JSON: " + fetched.error : fetched.error, source);
    auto document = json::parse(*fetched.body);
    if (!document) return failure_form("console JSON: error decoding response body", source);
    // Both pointers lead into `document`, which is local, so the values can be moved out instead
    // of copied. A missing "groupHost" becomes an empty Value and missing "projects" an empty
    // array, which keeps the section's shape the same.
    Value* group_host = document->find("groupHost");
    Value* projects = document->find("projects");
    Value section = Value::object();
    section.set("available", true)
        .set("groupHost", group_host ? std::move(*group_host) : Value())
        .set("projects", projects ? std::move(*projects) : Value::array())
        .set("source", source);
    return section;
}

// ---- App-instance projection -------------------------------------------------------------------

struct ProjectionResponse {
    std::string schema;
    std::vector<ProjectionItem> items;
};

// Used both for the items of a whole projection and for the single item read by
// decode_projection_item, so a change here affects both readers.
constexpr auto kProjectionItemRecord = json::record<ProjectionItem>(
    "ProjectionItem", json::Lenient,
    json::member<&ProjectionItem::appId>("appId"),
    json::member<&ProjectionItem::instanceId>("instanceId"),
    json::member<&ProjectionItem::status>("status"));

constexpr auto kProjectionResponse = json::record<ProjectionResponse>(
    "ProjectionResponse", json::Lenient,
    json::member<&ProjectionResponse::schema>("schema"),
    json::member<&ProjectionResponse::items>("items", kProjectionItemRecord));

// The items, or the failure text of the projection section.
std::variant<std::vector<ProjectionItem>, std::string> projection_items(const Fetched& fetched) {
    if (!fetched.body) return fetched.decoding ? "projection JSON: " + fetched.error : fetched.error;
    // The record is read before its schema is compared, so a document that does not fit the table
    // is reported as a decoding failure even when its schema is also a different one.
    auto response = json::read_record(*fetched.body, kProjectionResponse, json::stored_document(json::Input::Bytes));
    if (!response) return std::string("projection JSON: error decoding response body");
    if (response->schema != kProjectionSchema)
        return "unexpected projection schema '" + response->schema + "' (want '" + std::string(kProjectionSchema) +
               "')";
    return std::move(response->items);
}

// Ranked: a recognised state replaces a lower one.
enum class InstanceState { deployed, armed, running };

// Matches the exact lowercase words. "error" and "stopped" count as deployed, and "paused" and
// "waiting_human" as running. An unrecognised word gives no state instead of the lowest one, so
// that roll_up can report it.
std::optional<InstanceState> classify(std::string_view status) {
    if (status == "idle" || status == "error" || status == "stopped") return InstanceState::deployed;
    if (status == "armed") return InstanceState::armed;
    if (status == "paused" || status == "running" || status == "starting" || status == "waiting_human")
        return InstanceState::running;
    return std::nullopt;
}

std::string_view state_word(InstanceState state) {
    switch (state) {
        case InstanceState::deployed: return "deployed";
        case InstanceState::armed: return "armed";
        case InstanceState::running: return "running";
    }
    // Reached only by a value outside the enumerators; without it the function could end without
    // returning.
    return "deployed";
}

// All items of one app taken together. `state` stays empty when none of them had a recognised
// status.
struct InstanceRollup {
    std::optional<InstanceState> state;
    std::optional<std::string> armed_instance;  // the first "armed" item's instance
    std::vector<std::string> unknown;           // texts of items with unrecognised statuses
};

std::map<std::string, InstanceRollup, std::less<>> roll_up(const std::vector<ProjectionItem>& items) {
    // The transparent comparator lets write_app_states look up a string_view without building a
    // string.
    std::map<std::string, InstanceRollup, std::less<>> rollups;
    for (const auto& item : items) {
        InstanceRollup& rollup = rollups[item.appId];
        if (auto state = classify(item.status)) {
            // Relies on the order of the enumerators. Statuses "armed", "idle", "running" for one
            // app give armed, then armed again because deployed ranks lower, then running.
            if (!rollup.state || *state > *rollup.state) rollup.state = state;
            // Kept even if a later item lifts the app to running; the writer therefore checks the
            // final state before using it.
            if (*state == InstanceState::armed && !rollup.armed_instance) rollup.armed_instance = item.instanceId;
        } else {
            rollup.unknown.push_back("unknown instance status '" + item.status + "' (instance " + item.instanceId +
                                     ")");
        }
    }
    return rollups;
}

// Writes each catalog app's state: from its rollup when the projection named it, else "deployed".
void write_app_states(Value& scan, const std::vector<ProjectionItem>* items) {
    Value* apps = scan.find("apps");
    // A scan without an app list is left as it is.
    if (!apps || !apps->is_array()) return;
    // Without a readable projection the map is empty, so each app object is marked deployed; the
    // reason appears only in the scan's "projection" member.
    const auto rollups = items ? roll_up(*items) : std::map<std::string, InstanceRollup, std::less<>>{};
    for (Value& app : apps->as_array()) {
        if (!app.is_object()) continue;
        const Value* id = app.find("appId");
        auto rollup = rollups.find(id && id->is_string() ? std::string_view(id->as_string()) : std::string_view());
        if (rollup == rollups.end()) {
            app.set("state", "deployed");
            continue;
        }
        const InstanceRollup& r = rollup->second;
        // With nothing but unrecognised statuses no state is written, and the app gets only the
        // "stateError" below.
        if (r.state) {
            app.set("state", state_word(*r.state));
            // An app with one armed and one running instance is shown as running and gets no
            // "armedInstanceId".
            if (*r.state == InstanceState::armed && r.armed_instance) app.set("armedInstanceId", *r.armed_instance);
        }
        // Independent of the state: an app with a running instance and one of unknown status gets
        // both members. Several texts are joined with "; ".
        if (!r.unknown.empty()) {
            std::string joined;
            for (const auto& text : r.unknown) joined += (joined.empty() ? "" : "; ") + text;
            app.set("stateError", std::move(joined));
        }
    }
}

// ---- Registry and port probes --------------------------------------------------------------------

struct RegistryRead {
    // The path is filled in on success and failure alike, since both forms of the registry section
    // name it.
    std::string source;
    std::optional<ServiceRegistry> registry;
    std::string error;
};

RegistryRead read_registry(const CatalogContext& ctx) {
    // Starts with neither registry nor error. Each path below then sets exactly one of them, and
    // the caller tells success by whether `registry` has a value.
    RegistryRead read{service_registry_path(*ctx.environment, ctx.service_registry_path), std::nullopt, {}};
    auto text = read_registry_text(read.source);
    if (!text) {
        read.error = text.error().text;
        return read;
    }
    auto registry = load_service_registry(*text);
    if (!registry) read.error = registry.error().text;
    else read.registry = std::move(*registry);
    return read;
}

ProbeTarget probe_target(const RegistryService& service, const std::optional<std::uint16_t>& port) {
    // A service without this port still yields a target, with both parts empty. A port without a
    // usable probe address is passed on with the port alone.
    return {port, port ? probe_url_for_port(service.probe, *port) : std::nullopt};
}

// One task per service, all started together; a task that ends abnormally leaves its slot empty.
fdn::http::Task<std::vector<std::optional<PortProbePair>>> probe_services(const CatalogContext& ctx,
                                                                           const ServiceRegistry& registry) {
    const std::size_t n = registry.services.size();
    std::vector<std::optional<PortProbePair>> by_index(n);
    // With no services there is nothing to wait for, so the parallel group is never built.
    if (n == 0) co_return by_index;
    auto executor = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(executor, std::declval<fdn::http::Task<PortProbePair>>(), asio::deferred));
    std::vector<Spawned> tasks;
    tasks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RegistryService& service = registry.services[i];
        // With asio::deferred the spawn is only described here and starts when the group is
        // launched. Each task carries its index so that its result can be put back in registry
        // order.
        tasks.push_back(asio::co_spawn(executor,
                                       probe_port_task(i, probe_target(service, service.realPort),
                                                       probe_target(service, service.devPort), ctx.probe_client,
                                                       ctx.own_port),
                                       asio::deferred));
    }
    // wait_for_all lets each task finish, so one that fails does not cancel the others. The
    // results are parallel vectors: completion order, exceptions and values.
    auto [order, failures, pairs] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // The exception is tested first because the pair beside a failed task holds no result, so its
    // index means nothing. Slots not filled here stay empty, and service_record shows them as
    // empty "dev" and "real" values.
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (!failures[k] && pairs[k].index < n) by_index[pairs[k].index] = std::move(pairs[k]);
    co_return by_index;
}

Value texts(const std::vector<std::string>& list) {
    Value array = Value::array();
    for (const auto& t : list) array.push(t);
    return array;
}

// Absent text becomes an empty Value, so the member is still present in the record.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Sets the same members for every service, whatever it lacks. "canStart" says only that the
// registry has a launch entry; the probes do not influence it.
Value service_record(const RegistryService& service, const std::optional<PortProbePair>& probes) {
    const auto port = start_port(service);
    return Value::object()
        .set("canStart", service.launch.has_value())
        .set("dependsOn", texts(service.dependsOn))
        .set("dev", probes ? probes->dev : Value())
        .set("id", service.id)
        .set("kind", service.kind)
        .set("layer", service.layer)
        .set("managed", service.managed)
        .set("name", service.name)
        .set("notes", texts(service.notes))
        .set("probe", optional_text(service.probe))
        .set("real", probes ? probes->real : Value())
        .set("startPort", port ? Value(*port) : Value())
        .set("url", optional_text(service.url));
}

// The sections that read files: the catalog scan with its apps' states, projects, distributions and
// the registry file.
struct FileSections {
    // Carries everything from the blocking step back to the coroutine in one value.
    Value scan;
    Value projects;
    DistributionProjection distributions;
    RegistryRead registry;
};

}  // namespace

fdn::Result<ProjectionItem> decode_projection_item(const Value& item) {
    auto read = json::record_from_value(item, kProjectionItemRecord);
    // The reader's own error is reduced to its text.
    if (!read) return fdn::fail(read.error().text());
    return std::move(*read);
}

std::optional<std::string> probe_url_for_port(const std::optional<std::string>& probe, std::uint16_t port) {
    if (!probe) return std::nullopt;
    auto url = fdn::parse_url(*probe);
    // Only the port of the registered address is replaced. No address comes back when the probe is
    // missing, does not parse or cannot take a port, and the target then has no URL.
    if (!url || !url->set_port(port)) return std::nullopt;
    return url->serialize();
}

fdn::http::Task<fdn::Result<Value>> build_apps_overview(CatalogContext& ctx) {
    const std::string console_source = ctx.runtime_manager_base + "/api/console";
    auto console_fetched = co_await fetch(*ctx.http_client, console_source);
    // An unreachable console does not end up here: it is a successful fetch with an error text,
    // which console_section turns into a failure form.
    if (!console_fetched) co_return fdn::fail(std::move(console_fetched.error()));
    Value console = console_section(*console_fetched, console_source);

    // The projection is fetched before the catalog is scanned, so that all the file work below is one
    // hand-off to the blocking pool: when both peers refuse at once, nothing else leaves this thread.
    const std::string projection_source = ctx.tessery_base + "/api/app-instances/projection";
    auto projection_fetched = co_await fetch(*ctx.http_client, projection_source);
    if (!projection_fetched) co_return fdn::fail(std::move(projection_fetched.error()));

    // The lambda captures this frame by reference, including the fetched projection and the
    // console section. They stay alive because the coroutine is suspended until the blocking work
    // has ended.
    auto files = co_await fdn::http::try_run_blocking([&] {
        FileSections sections;
        sections.scan = scan_catalog(ctx.agent_apps_root);
        // States and the "projection" member are added only to an object; any other scan result
        // passes through untouched.
        if (sections.scan.is_object()) {
            const auto items = projection_items(*projection_fetched);
            // The variant holds either the items or the failure text. The null pointer got for the
            // text makes write_app_states fall back to "deployed" and selects the failure form
            // below.
            const auto* listed = std::get_if<std::vector<ProjectionItem>>(&items);
            write_app_states(sections.scan, listed);
            sections.scan.set("projection", listed ? Value::object()
                                                         .set("available", true)
                                                         .set("schema", kProjectionSchema)
                                                         .set("source", projection_source)
                                                   : failure_form(std::get<std::string>(items), projection_source));
        }
        sections.projects = scan_lw_projects(*ctx.environment, ctx.projects_root);
        // Has to come after the scan and the projects, which it takes as input together with the
        // console section fetched earlier.
        sections.distributions = project_distributions(ctx.agent_apps_root, console, sections.scan, sections.projects);
        sections.registry = read_registry(ctx);
        return sections;
    });
    if (!files) co_return fdn::fail(std::move(files.error()));

    Value system_services;
    const RegistryRead& registry = files->registry;
    // Without a registry no port is probed and "services" is an empty array, so a reader finds the
    // same two members in both cases.
    if (!registry.registry) {
        system_services = Value::object()
                              .set("registry", failure_form(registry.error, registry.source))
                              .set("services", Value::array());
    } else {
        // Has one slot per service in registry order, which is why the loop below can pair both
        // lists by index.
        const auto probes = co_await probe_services(ctx, *registry.registry);
        Value services = Value::array();
        for (std::size_t i = 0; i < registry.registry->services.size(); ++i)
            services.push(service_record(registry.registry->services[i], probes[i]));
        system_services = Value::object()
                              .set("registry", Value::object()
                                                   .set("available", true)
                                                   .set("generatedAt", optional_text(registry.registry->generatedAt))
                                                   .set("schema", registry.registry->schema)
                                                   .set("source", registry.source))
                              .set("services", std::move(services));
    }

    // Named and moved out: returning the reference a set() chain yields would copy every section.
    Value overview = Value::object();
    // `registry` above refers into `files`, so its last use has to come before these moves. Each
    // section is moved exactly once.
    overview.set("distributionRegistry", std::move(files->distributions.registry))
        .set("distributions", std::move(files->distributions.distributions))
        .set("lwApps", std::move(console))
        .set("lwProjects", std::move(files->projects))
        .set("systemServices", std::move(system_services))
        .set("zuzodApps", std::move(files->scan));
    co_return std::move(overview);
}

}  // namespace rediru
