#pragma once
// Outbound HTTP requests from coroutines: the blocking client (http_client.hpp) on the outbound pool,
// except a request whose failure is known before anything is sent. A loopback service that is not
// running refuses the connection at once (connect_at_once), and waiting for a pool thread to learn
// that would cost more than the whole attempt.
#include <expected>
#include <type_traits>
#include <utility>

#include "foundation/executors.hpp"
#include "foundation/http_client.hpp"

namespace fdn::http {

// Sends `request` and hands the client's whole answer (the response, or the failure with its kind and
// what arrived before it) to `read`, which returns a T or a Result<T>. Gives the Result<T>, or once
// the runtime is stopping the stopping failure (runtime_stopping_error()) with nothing sent.
// `read` runs on the outbound pool, or on the calling thread when the peer refused the connection at
// once: it must not block. A connection the peer took waits with the request while every outbound
// thread is busy.
template <class Read>
auto exchange_outbound(HttpRequest request, Read read)
    -> Task<detail::Offloaded<std::invoke_result_t<Read&, std::expected<HttpResponse, HttpError>>>> {
    using Answer = std::expected<HttpResponse, HttpError>;
    using R = std::invoke_result_t<Read&, Answer>;
    using Out = detail::Offloaded<R>;
    // The awaits stand alone: g++ 12 ends temporaries too early in a co_await inside a condition.
    const bool stopping = co_await detail::pool_stopping(detail::PoolKind::outbound);
    if (stopping) co_return std::unexpected(runtime_stopping_error());
    EarlyConnect early = connect_at_once(request);
    if (early.refused) {
        if constexpr (std::is_void_v<R>) {
            read(Answer(std::unexpect, std::move(*early.refused)));
            co_return Out{};
        } else {
            co_return Out(read(Answer(std::unexpect, std::move(*early.refused))));
        }
    }
    // A named job and a named result: g++ 12 mishandles a lambda temporary in a co_await.
    auto job = [request = std::move(request), read = std::move(read),
                connection = std::move(early.connection)]() mutable {
        return read(connection ? http_request(request, std::move(connection)) : http_request(request));
    };
    Out sent = co_await run_outbound(std::move(job));
    co_return sent;
}

}  // namespace fdn::http
