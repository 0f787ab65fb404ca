#include "catalog/routes.hpp"

#include "catalog/apps_overview.hpp"
#include "catalog/curation.hpp"
#include "catalog/factory_summary.hpp"
#include "catalog/install.hpp"
#include "catalog/service_start.hpp"
#include "service_core/replies.hpp"
#include "service_core/request_records.hpp"
#include "service_core/route.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace http = fdn::http;
using fdn::json::Value;

http::Task<http::Response> post_zuzod_install_route(CatalogContext& ctx, http::Request& req) {
    auto query = read_query(req.query, kInstallQuery);
    if (!query) co_return http::body_rejection(query.error());
    BundleUpload upload(ctx, *query);
    auto received = co_await req.stream_body(upload);
    if (!received) {
        co_await upload.abandon();
        co_return http::body_rejection(received.error());
    }
    auto installed = co_await install_zuzod_bundle(ctx, upload);
    if (!installed) co_return error_reply(installed.error());
    Value compliance = Value::array();
    for (const auto& problem : installed->compliance) compliance.push(json_string_value(problem));
    co_return http::Response::json(200, Value::object()
                                            .set("appId", json_string_value(installed->app_id))
                                            .set("category", json_string_value(installed->category))
                                            .set("compliance", std::move(compliance))
                                            .set("dir", json_string_value(installed->dir))
                                            .set("entry", json_string_value(installed->entry))
                                            .set("ok", true)
                                            .set("overwritten", installed->overwritten)
                                            .set("title", json_string_value(installed->title)));
}

http::Task<http::Response> start_registry_service_route(CatalogContext& ctx, http::Request& req) {
    auto started = co_await start_registry_service(ctx, std::string(req.param("id")));
    if (!started) co_return error_reply(started.error());
    co_return http::Response::json(200, Value::object()
                                            .set("id", json_string_value(started->id))
                                            .set("log", json_string_value(started->log))
                                            .set("note", "已发起启动（探测以端口看板为准，数秒后刷新）")
                                            .set("ok", true)
                                            .set("port", started->port ? Value(*started->port) : Value()));
}

http::Task<http::Response> get_factory_summary_route(CatalogContext& ctx, http::Request&) {
    auto summary = co_await build_factory_summary(ctx);
    if (!summary) co_return error_reply(summary.error());
    co_return http::Response::json(200, *summary);
}

http::Task<http::Response> post_curation_archive_route(CatalogContext& ctx, http::Request& req) {
    auto body = co_await read_body(req, kCurationRequest);
    if (!body) co_return http::body_rejection(body.error());
    auto archived = co_await archive_catalog_apps(ctx, std::move(body->appIds));
    if (!archived) co_return error_reply(archived.error());
    co_return http::Response::json(200, *archived);
}

http::Task<http::Response> restore_catalog_apps_route(CatalogContext& ctx, http::Request& req) {
    auto body = co_await read_body(req, kCurationRequest);
    if (!body) co_return http::body_rejection(body.error());
    auto restored = co_await restore_catalog_apps(ctx, std::move(body->appIds));
    if (!restored) co_return error_reply(restored.error());
    co_return http::Response::json(200, *restored);
}

http::Task<http::Response> list_archived_apps_route(CatalogContext& ctx, http::Request&) {
    auto listed = co_await fdn::http::try_run_blocking([&] { return list_archived_apps(ctx.agent_apps_root); });
    if (!listed) co_return error_reply(listed.error());
    co_return http::Response::json(200, *listed);
}

http::Task<http::Response> get_apps_route(CatalogContext& ctx, http::Request&) {
    auto overview = co_await build_apps_overview(ctx);
    if (!overview) co_return error_reply(overview.error());
    co_return http::Response::json(200, *overview);
}

}  // namespace rediru
