#include "catalog/routes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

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

namespace {

// The length of the value's compact text when no string needs an escape: strings and names with
// their quotes, numbers at their longest, the punctuation between.
std::size_t compact_length_estimate(const Value& v) {
    using fdn::json::Kind;
    constexpr std::size_t kLongestNumber = 24;
    switch (v.kind()) {
        case Kind::Null: return 4;
        case Kind::Bool: return 5;
        case Kind::UInt:
        case Kind::Int:
        case Kind::Double: return kLongestNumber;
        case Kind::String: return v.as_string().size() + 2;
        case Kind::Array: {
            std::size_t n = 2;
            for (const Value& e : v.as_array()) n += compact_length_estimate(e) + 1;
            return n;
        }
        case Kind::Object: {
            std::size_t n = 2;
            for (const auto& [name, e] : v.as_object()) n += name.size() + 4 + compact_length_estimate(e);
            return n;
        }
        case Kind::OrderedObject: {
            std::size_t n = 2;
            for (const auto& [name, e] : v.as_ordered_object()) n += name.size() + 4 + compact_length_estimate(e);
            return n;
        }
    }
    return 0;
}

// A JSON reply written into one buffer sized for it. The overview runs to a megabyte at a thousand
// apps; written into a buffer that doubles as it fills, every doubling takes fresh pages from the
// system and copies into them, and the page faults cost more than the writing. The slack covers
// escapes in all but strings made mostly of them, which then cost a doubling or two.
http::Response large_json_reply(const Value& value) {
    http::Response reply;
    reply.headers.add("content-type", "application/json");
    const std::size_t estimate = compact_length_estimate(value);
    reply.body.reserve(estimate + estimate / 16 + 64);
    fdn::json::write_value(reply.body, value);
    return reply;
}

// A catalog change begins only once its request has come whole and holds its connection until
// answered (Request::hold_until_answered), so a stop writes its reply, whatever becomes of the change
// (made, or refused and undone), before it cuts the connection; once the stop has cut it, the change
// is not begun and gets this.
http::Response stopping_reply() { return error_reply(http::runtime_stopping_error()); }

}  // namespace

http::Task<http::Response> post_zuzod_install_route(CatalogContext& ctx, http::Request& req) {
    auto query = read_query(req.query, kInstallQuery);
    if (!query) co_return http::body_rejection(query.error());
    BundleUpload upload(ctx, *query);
    auto received = co_await req.stream_body(upload);
    if (!received) {
        co_await upload.abandon();
        co_return http::body_rejection(received.error());
    }
    if (!req.hold_until_answered()) {
        co_await upload.abandon();
        co_return stopping_reply();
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
    if (!req.hold_until_answered()) co_return stopping_reply();
    auto archived = co_await archive_catalog_apps(ctx, std::move(body->appIds));
    if (!archived) co_return error_reply(archived.error());
    co_return http::Response::json(200, *archived);
}

http::Task<http::Response> restore_catalog_apps_route(CatalogContext& ctx, http::Request& req) {
    auto body = co_await read_body(req, kCurationRequest);
    if (!body) co_return http::body_rejection(body.error());
    if (!req.hold_until_answered()) co_return stopping_reply();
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
    http::Response reply = large_json_reply(*overview);
    // The document goes once the reply is on its way: freeing the records of a thousand apps takes
    // milliseconds that the client need not wait for. The handler runs on this loop after the
    // server has started writing the reply.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [document = std::move(*overview)] {});
    co_return reply;
}

}  // namespace rediru
