#pragma once
// The one way the bridge talks to the local runtime's facade: one request to a fixed route under
// "/api/rovoze/runtime/", authorised with the configured bearer, on a fresh connection, bounded in
// time and size, never re-sent. The answer is either a finished reply for the handler to return, or
// the facade's status with its well-formed envelope, whatever that status; whether the envelope is
// the exact receipt of the command sent is for the caller to judge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "agent_runtime/facade_config.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "service_core/outbound_client.hpp"

namespace rediru::capability {

inline constexpr std::string_view kOutcomeHeader = "x-lw-capability-outcome";

inline constexpr std::string_view kFacadeUnavailable = "AGENT_RUNTIME_FACADE_UNAVAILABLE";

// The cause re-coded as 502 `code` with the outcome header "indeterminate", so the gate closes the
// request's receipt as indeterminate: the command may have acted, and its receipt must be asked for
// before anything is sent again. The cause's text stays.
fdn::Error indeterminate(std::string_view code, fdn::Error cause);
// That failure in the capability error form.
fdn::http::Response indeterminate_error(std::string_view code, std::string message);
// A reply in the capability error form without the outcome header.
fdn::http::Response runtime_error_reply(int status, std::string_view code, std::string message);
// The cause re-coded as `status` `code`, its text kept.
fdn::Error runtime_error(int status, std::string_view code, fdn::Error cause);

struct FacadeAnswer {
    std::uint16_t status = 0;
    AgentRuntimeEnvelope envelope;
};

// The facade's answer, or the failure to answer the request with. When the request never left
// (the connection was refused, the request could not be formed, the service is stopping) the
// failure is 503 AGENT_RUNTIME_FACADE_UNAVAILABLE (`nothing_sent`): a caller that wrote an intent
// for the command takes it back and answers with it, or with `facade_transport_failed` when it
// cannot.
using FacadeOutcome = fdn::Result<FacadeAnswer>;

fdn::http::Task<FacadeOutcome> call_runtime_facade(const RuntimeFacadeConfig& config, std::string method,
                                                   std::string path, std::optional<fdn::json::Value> body);
// The same with the body's compact JSON text already written (for a body too large to hold twice).
fdn::http::Task<FacadeOutcome> call_runtime_facade_text(const RuntimeFacadeConfig& config, std::string method,
                                                        std::string path, std::string json_text);

// The facade was not reached: nothing left, so the intent written for the command may be taken back.
bool nothing_sent(const fdn::Error& failure);
// 503 AGENT_RUNTIME_FACADE_UNAVAILABLE, no outcome header: the facade was not reached and the
// intent written for the command was taken back.
fdn::http::Response facade_unavailable_reply();
// The indeterminate transport failure, for a command that may have left or whose intent could not
// be taken back.
fdn::Error facade_transport_failed();

}  // namespace rediru::capability
