#pragma once
// The framework's part of every agent-runtime route: the gate's verified context, then the strictly
// read body or query string, each refusal answered as the framework answers it, before the handler
// body runs with both.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/http_server.hpp"
#include "agent_runtime/agent_runtime.hpp"

namespace rediru::capability {

// `extract(req)` is the route's body step; `run(ctx, context, body)` the handler body.
template <class Extract, class Run>
fdn::http::Handler guarded_body_handler(std::shared_ptr<const AgentRuntimeContext> ctx, Extract extract, Run run) {
    return [ctx = std::move(ctx), extract, run](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        auto context = extract_verified_capability_context(req);
        if (!context) co_return missing_extension_rejection(context.error());
        auto body = co_await extract(req);
        if (!body) co_return fdn::http::body_rejection(body.error());
        co_return co_await run(*ctx, *context, std::move(*body));
    };
}

// The same for the instance routes: `run(ctx, instance_id, context, body)`, the instance id as the
// path gave it, decoded.
template <class Extract, class Run>
fdn::http::Handler guarded_instance_handler(std::shared_ptr<const AgentRuntimeContext> ctx, Extract extract, Run run) {
    return [ctx = std::move(ctx), extract, run](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        std::string instance_id(req.param("instance_id"));
        auto context = extract_verified_capability_context(req);
        if (!context) co_return missing_extension_rejection(context.error());
        auto body = co_await extract(req);
        if (!body) co_return fdn::http::body_rejection(body.error());
        co_return co_await run(*ctx, std::move(instance_id), *context, std::move(*body));
    };
}

// The same for the GET routes: `extract(req)` reads the query string at once; `run(ctx, value,
// context, query)` gets the path parameter `param` as the path gave it, decoded.
template <class Extract, class Run>
fdn::http::Handler guarded_query_handler(std::shared_ptr<const AgentRuntimeContext> ctx, std::string_view param,
                                         Extract extract, Run run) {
    using fdn::http::Response;
    return [ctx = std::move(ctx), param, extract, run](fdn::http::Request& req) -> fdn::http::Task<Response> {
        std::string value(req.param(param));
        auto context = extract_verified_capability_context(req);
        if (!context) co_return missing_extension_rejection(context.error());
        auto query = extract(req);
        if (!query) co_return fdn::http::body_rejection(query.error());
        co_return co_await run(*ctx, std::move(value), *context, std::move(*query));
    };
}

}  // namespace rediru::capability
