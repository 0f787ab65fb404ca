#pragma once
// Handlers that take a JSON body record: the body is read and decoded before the handler runs, so a
// handler receives a complete record or is never called. A required body that cannot be read is
// answered with the plain-text refusal (415, 413, 400 or 422); an optional body that cannot be read
// is handed over as no record at all.
#include <functional>
#include <optional>
#include <utility>

#include "foundation/http_server.hpp"
#include "main/request_bodies.hpp"

namespace rediru {

template <class R>
using BodyHandler = std::function<fdn::http::Task<fdn::http::Response>(fdn::http::Request&, R)>;

template <class R>
using OptionalBodyHandler = std::function<fdn::http::Task<fdn::http::Response>(fdn::http::Request&, std::optional<R>)>;

// The body within the route's limit, read as R, or the refusal to answer in its place.
template <class R>
fdn::http::Task<fdn::Result<R>> extract_json_body(fdn::http::Request& req) {
    return fdn::http::decode_json_body(req, &decode_body<R>, req.body_limit());
}

// The body read as R when it can be; no record for a missing, non-JSON, oversized or unreadable body.
template <class R>
fdn::http::Task<std::optional<R>> extract_optional_json_body(fdn::http::Request& req) {
    auto record = co_await extract_json_body<R>(req);
    if (!record) co_return std::nullopt;
    co_return std::move(*record);
}

template <class R>
fdn::http::Handler with_json_body(BodyHandler<R> handler) {
    return [handler = std::move(handler)](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        auto record = co_await extract_json_body<R>(req);
        if (!record) co_return fdn::http::body_rejection(record.error());
        co_return co_await handler(req, std::move(*record));
    };
}

template <class R>
fdn::http::Handler with_optional_json_body(OptionalBodyHandler<R> handler) {
    return [handler = std::move(handler)](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        auto record = co_await extract_optional_json_body<R>(req);
        co_return co_await handler(req, std::move(record));
    };
}

}  // namespace rediru
