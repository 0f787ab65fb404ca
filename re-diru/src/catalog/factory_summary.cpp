/*
 * Assembles the factory summary from three sources read one after another: the service registry
 * for the port, the service's own HTTP status, and an index file on disk. Without a port the reply
 * ends there; a failure of either later source is written into its own section and leaves the
 * other intact. File reads go to the blocking pool and the HTTP request is awaited, so neither
 * holds up the executor. Only a stopping runtime turns into a failed result.
 */
#include "catalog/factory_summary.hpp"

#include <variant>

#include "catalog/service_registry.hpp"
#include "foundation/fs.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/paths.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

// Relative to the Tessery root, which component_summary joins in front of it.
constexpr std::string_view kComponentIndex = ".lw-code/local-services/factory/component-root/component-index.json";

Value unavailable(std::string error) {
    return Value::object().set("available", false).set("error", std::move(error));
}

// The member's value copied, null when absent or when `holder` is no object.
Value copied(const Value& holder, std::string_view name) {
    // The result is a copy, so it stays valid after the parsed document it came from is gone.
    const Value* m = holder.find(name);
    return m ? *m : Value();
}

// The factory's port, or the unavailable reply.
std::variant<std::uint16_t, Value> factory_port(const CatalogContext& ctx) {
    auto text = read_registry_text(service_registry_path(*ctx.environment, ctx.service_registry_path));
    if (!text) return unavailable(fdn::Error::context("registry 不可读", std::move(text.error())).text);
    auto registry = load_service_registry(*text);
    if (!registry) return unavailable(registry.error().text);
    // A missing entry and an entry without a port get the same answer, as neither gives an address
    // to ask.
    const RegistryService* factory = find_registry_service(*registry, "factory");
    if (!factory || !factory->realPort) return unavailable("service-registry 无 factory 条目/端口");
    return *factory->realPort;
}

Value component_summary(const CatalogContext& ctx) {
    auto bytes = fdn::read_regular_file(join_path(ctx.tessery_root, kComponentIndex), kComponentIndexBound);
    if (!bytes) return unavailable("component-index 不可读: " + bytes.error().described());
    if (!fdn::is_valid_utf8(*bytes)) return unavailable("component-index 不可读: stream did not contain valid UTF-8");
    auto index = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!index) return unavailable(fdn::Error::context("component-index JSON", index.error()).text);
    // The three members are passed on unchecked; one the index lacks appears as null, so the
    // object keeps its shape.
    return Value::object()
        .set("available", true)
        .set("byKind", copied(*index, "byKind"))
        .set("indexVersion", copied(*index, "indexVersion"))
        .set("total", copied(*index, "total"));
}

// "reachable" tells whether an HTTP answer came at all: a body that is not JSON still gives
// reachable true, with ok false. The response's status code is not consulted.
Value runtime_summary(const fdn::Result<fdn::HttpResponse>& answer) {
    if (!answer) return Value::object().set("error", answer.error().text).set("reachable", false);
    auto body = fdn::json::parse(answer->body);
    if (!body)
        return Value::object()
            .set("error", fdn::Error::context("runtime-status 非 JSON", body.error()).text)
            .set("ok", false)
            .set("reachable", true);
    // Stays an empty array when the body has no "checks" or it is not an array.
    Value checks = Value::array();
    if (const Value* listed = body->find("checks"); listed && listed->is_array())
        for (const Value& check : listed->as_array())
            checks.push(Value::object().set("label", copied(check, "label")).set("status", copied(check, "status")));
    // Passed on with whatever type the service gave it; false when absent.
    const Value* ok = body->find("ok");
    return Value::object().set("checks", std::move(checks)).set("ok", ok ? *ok : Value(false)).set("reachable", true);
}

}  // namespace

fdn::http::Task<fdn::Result<Value>> build_factory_summary(CatalogContext& ctx) {
    // Two layers come back: the outer result fails when the pool refuses the work, and the variant
    // inside holds either the port or a finished unavailable reply.
    auto port = co_await fdn::http::try_run_blocking([&] { return factory_port(ctx); });
    if (!port) co_return fdn::fail(std::move(port.error()));
    if (auto* reply = std::get_if<Value>(&*port)) co_return std::move(*reply);
    const std::uint16_t real_port = std::get<std::uint16_t>(*port);

    fdn::HttpRequest request;
    auto url = fdn::parse_url("http://127.0.0.1/api/runtime-status");
    if (url && url->set_port(real_port)) request.url = url->serialize();
    auto answer = co_await ctx.http_client->send(std::move(request));
    // A refused connection or other transport error is not returned here; runtime_summary reports
    // it as reachable false.
    if (!answer && fdn::http::is_runtime_stopping(answer.error()))
        co_return fdn::fail(std::move(answer.error()));
    Value runtime = runtime_summary(answer);

    auto components = co_await fdn::http::try_run_blocking([&] { return component_summary(ctx); });
    if (!components) co_return fdn::fail(std::move(components.error()));

    co_return Value::object()
        .set("available", true)
        .set("components", std::move(*components))
        .set("runtime", std::move(runtime))
        .set("url", "http://localhost:" + std::to_string(real_port) + "/");
}

}  // namespace rediru
