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
#include <variant>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "agent_runtime/facade_config.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "service_core/outbound_client.hpp"

namespace rediru::capability {

inline constexpr std::string_view kOutcomeHeader = "x-lw-capability-outcome";

// 502 in the capability error form with the outcome header "indeterminate", so the gate closes the
// request's receipt as indeterminate: the command may have acted, and its receipt must be asked for
// before anything is sent again.
fdn::http::Response indeterminate_error(std::string_view code, std::string message);
// A reply in the capability error form without the outcome header.
fdn::http::Response runtime_error_reply(int status, std::string_view code, std::string message);

struct FacadeAnswer {
    std::uint16_t status = 0;
    AgentRuntimeEnvelope envelope;
};

// A reply instead of an answer. `nothing_sent`: the request never left (the connection was refused,
// the request could not be formed, the service is stopping), so the caller may take back the intent
// it wrote for it; the reply is then the indeterminate transport failure, for when it cannot.
struct FacadeRefusal {
    fdn::http::Response reply;
    bool nothing_sent = false;
};

using FacadeOutcome = std::variant<FacadeAnswer, FacadeRefusal>;

fdn::http::Task<FacadeOutcome> call_runtime_facade(const RuntimeFacadeConfig& config, std::string method,
                                                   std::string path, std::optional<fdn::json::Value> body);
// The same with the body's compact JSON text already written (for a body too large to hold twice).
fdn::http::Task<FacadeOutcome> call_runtime_facade_text(const RuntimeFacadeConfig& config, std::string method,
                                                        std::string path, std::string json_text);

// 503 AGENT_RUNTIME_FACADE_UNAVAILABLE, no outcome header: the facade was not reached and the
// intent written for the command was taken back.
fdn::http::Response facade_unavailable_reply();

}  // namespace rediru::capability
