#pragma once
// From handler to route. A subsystem's handler takes the subsystem's own context and the request;
// bind_context makes it a route handler that shares one context among all its requests. Handlers
// read their body record first, through read_body; a body that cannot be read ends the request
// with the framework's plain-text refusal.
//
//     r.post("/api/workspace/mounts", bind_context(workspace, create_workspace_mount_route));
//
//     Task<Response> create_workspace_mount_route(WorkspaceContext& ctx, Request& req) {
//         auto body = co_await read_body(req, kMountRequest);
//         if (!body) co_return fdn::http::body_rejection(body.error());
//         ...
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/http_json_body.hpp"
#include "foundation/http_server.hpp"

namespace rediru {

template <class Context>
using ContextHandler = fdn::http::Task<fdn::http::Response> (*)(Context&, fdn::http::Request&);

// The context lives as long as the router holds the route, so a handler's coroutine may keep the
// reference for its whole run.
template <class Context>
fdn::http::Handler bind_context(std::shared_ptr<Context> context, ContextHandler<Context> handler) {
    return [context = std::move(context), handler](fdn::http::Request& req) { return handler(*context, req); };
}

// The body within the route's limit, read as a record of `table`, or why it cannot be (with the
// status of the plain-text refusal).
template <class R, std::size_t N>
fdn::http::Task<fdn::Result<R>> read_body(fdn::http::Request& req, const fdn::json::Record<R, N>& table) {
    return fdn::http::extract_json_body(req, table, req.body_limit());
}

// The body read as a record when it can be; no record for a missing, non-JSON, oversized or
// unreadable body.
template <class R, std::size_t N>
fdn::http::Task<std::optional<R>> read_optional_body(fdn::http::Request& req, const fdn::json::Record<R, N>& table) {
    auto record = co_await read_body(req, table);
    if (!record) co_return std::nullopt;
    co_return std::move(*record);
}

}  // namespace rediru
