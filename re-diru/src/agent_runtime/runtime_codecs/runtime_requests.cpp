#include "agent_runtime/runtime_codecs/runtime_requests.hpp"

namespace rediru::capability {

fdn::http::Task<fdn::Result<RuntimePlanRequest>> extract_runtime_plan_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimePlanRequest);
}

fdn::http::Task<fdn::Result<RuntimeLaunchRequest>> extract_runtime_launch_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeLaunchRequest);
}

fdn::http::Task<fdn::Result<RuntimeInstanceRequest>> extract_runtime_instance_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeInstanceRequest);
}

fdn::http::Task<fdn::Result<RuntimeNodeResultRequest>> extract_runtime_node_result_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeNodeResultRequest);
}

fdn::http::Task<fdn::Result<RuntimeRerunRequest>> extract_runtime_rerun_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeRerunRequest);
}

}  // namespace rediru::capability
