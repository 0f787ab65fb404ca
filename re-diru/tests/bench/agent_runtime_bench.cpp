// What the agent-runtime commands with a 64 MiB bundle cost, against what they cannot avoid. A
// benchmark, not a test: it prints the ratio and re-diru's peak resident memory against the bundle.
//
//   plan: signed plan requests to a running re-diru whose fake facade answers each with the exact
//   receipt and the bundle, against fetching that same reply from the fake with the foundation
//   client, decoding the envelope and the bundle, hashing it and writing it atomically.
//   launch: signed launches of one bound plan (each run reported ended, so the next may go), against
//   reading and hashing the bundle file and POSTing the same body to the fake with libcurl.
//
//   control: pause/resume pairs on a launched plan, against as many signed health requests plus, per
//   command, two atomic replaces of a file of the state file's size and one direct POST to the fake.
//
//   agent-runtime-bench plan|launch|control [COMMANDS]   (default 5; control: pairs, default 100)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "support/agent_runtime_client.hpp"
#include "support/capability_signer.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/runtime_receipts.hpp"

using namespace rediru::testing;
using Clock = std::chrono::steady_clock;

namespace {

long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void report(const char* what, const char* baseline, double measured, double direct, long peak_kib_, std::size_t bundle) {
    std::printf("%s: %.1f ms each\n", what, measured);
    std::printf("%s: %.1f ms each\n", baseline, direct);
    std::printf("ratio: %.2f\n", measured / direct);
    std::printf("re-diru peak resident memory: %.1f MiB (%.2f times the bundle)\n", peak_kib_ / 1024.0,
                peak_kib_ * 1024.0 / static_cast<double>(bundle));
}

int launch_bench(AgentRuntimeClient& client, FakeTesseryFacade& facade, int n) {
    constexpr std::size_t kBundle = 64u * 1024 * 1024;
    auto bound = client.plan(client.plan_body("bench-plan"), "bench-plan");
    if (bound.status != 200) {
        std::fprintf(stderr, "plan refused: %ld\n", bound.status);
        return 1;
    }
    const fdn::json::Value state = client.state();
    const fdn::json::Value record = state.find("runtimePlans")->as_object().begin()->second;
    const std::string bundle_path = client.service().state_root() + "/state/rovoze-agent-runtime/" +
                                    record.find("bundleFile")->as_string();
    double launched = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "launch-" + std::to_string(i);
        const auto body = AgentRuntimeClient::binding_members(record, "launch", cmd);
        const auto t0 = Clock::now();
        auto reply = client.launch(body, cmd);
        launched += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (reply.status != 200) {
            std::fprintf(stderr, "launch refused: %ld %s\n", reply.status, reply.body.substr(0, 400).c_str());
            return 1;
        }
    }
    const long peak = peak_kib(client.service().pid());
    double direct = 0;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto bytes = fdn::read_file(bundle_path);
        if (!bytes || fdn::sha256_hex(*bytes) != record.find("bundleSha256")->as_string()) return 1;
        fdn::json::Value body = fdn::json::Value::object();
        body.set("bundleBase64", fdn::base64_encode(*bytes));
        body.set("commandId", "direct-" + std::to_string(i));
        *bytes = std::string();
        const HttpReply reply = http_request(facade.port(), "POST", "/api/rovoze/runtime/launch",
                                             {{"Content-Type", "application/json"}}, fdn::json::to_compact(body));
        if (reply.status == 0) return 1;
        direct += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    report("signed launches of a 64 MiB-bundle plan", "read, hash and POST the bundle with curl", launched / n,
           direct / n, peak, kBundle);
    return 0;
}

int control_bench(AgentRuntimeClient& client, FakeTesseryFacade& facade, const TempDir& tmp, int pairs) {
    if (client.plan(client.plan_body("bench-plan"), "bench-plan").status != 200) return 1;
    fdn::json::Value record = client.state().find("runtimePlans")->as_object().begin()->second;
    if (client.launch(AgentRuntimeClient::binding_members(record, "launch", "bench-launch"), "bench-launch").status != 200)
        return 1;
    record = client.state().find("runtimePlans")->as_object().begin()->second;
    const auto t0 = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        for (const char* operation : {"pause", "resume"}) {
            const std::string cmd = std::string(operation) + "-" + std::to_string(i);
            auto body = AgentRuntimeClient::binding_members(record, operation, cmd);
            body.set("runId", "r1");
            auto reply = client.instance_command("i1", operation, body, cmd);
            if (reply.status != 200) {
                std::fprintf(stderr, "%s refused: %ld %s\n", operation, reply.status, reply.body.c_str());
                return 1;
            }
        }
    }
    const double controlled = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / (2 * pairs);

    const std::string state_path = client.service().state_root() + "/state/rovoze-capability-authority.json";
    const std::string state_text = fdn::read_file(state_path).value_or("");
    CapabilitySigner signer = CapabilitySigner::load(tmp.path());
    const auto t1 = Clock::now();
    for (int i = 0; i < 2 * pairs; ++i) {
        SignedRequest health;
        health.idempotency_key = "bench-health-" + std::to_string(i);
        health.challenge = signer.challenge_for(client.service().port(), health);
        if (signer.send(client.service().port(), health).status != 200) return 1;
        for (int w = 0; w < 2; ++w)
            if (!fdn::replace_file(tmp.path() + "/state-copy.json", state_text, {.mode = 0600})) return 1;
        if (http_request(facade.port(), "POST", "/api/rovoze/runtime/instances/i1/pause",
                         {{"Content-Type", "application/json"}}, "{}").status == 0)
            return 1;
    }
    const double baseline = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / (2 * pairs);
    std::printf("pause/resume commands on a launched plan: %.2f ms each\n", controlled);
    std::printf("signed health + two state-size replaces + one facade POST: %.2f ms each\n", baseline);
    std::printf("ratio: %.2f (state file %zu bytes)\n", controlled / baseline, state_text.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "plan";
    const int n = argc > 2 ? std::atoi(argv[2]) : (mode == "control" ? 100 : 5);
    const std::size_t kBundle = mode == "control" ? 1024 : 64u * 1024 * 1024;
    std::string bundle(kBundle, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>((i * 2654435761u) >> 13);
    PlanAnswer answer;
    answer.bundle_base64 = fdn::base64_encode(bundle);
    answer.bundle_sha256 = fdn::sha256_hex(bundle);
    bundle = std::string();

    FakeTesseryFacade facade;
    int runs = 0;
    facade.answer_with([&](const FakeTesseryFacade::Seen& seen) {
        if (seen.body == "{}") return FakeTesseryFacade::Answer{200, "{}"};
        if (seen.target.find("/instances/") != std::string::npos) {
            const bool pause = seen.target.ends_with("/pause");
            return FakeTesseryFacade::Answer{
                200, fdn::json::to_compact(command_receipt(seen.target, seen.body,
                                                           {.status = pause ? "paused" : "running"}))};
        }
        if (seen.target.ends_with("/launch")) {
            ++runs;
            return FakeTesseryFacade::Answer{200, fdn::json::to_compact(launch_receipt(
                                                      seen.body, "i" + std::to_string(runs), "r" + std::to_string(runs), "done"))};
        }
        return FakeTesseryFacade::Answer{200, fdn::json::to_compact(plan_receipt(seen.body, answer))};
    });
    TempDir tmp;
    AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade.origin()}});
    if (!client.started()) {
        std::fprintf(stderr, "re-diru did not start: %s\n", client.service().stderr_text().c_str());
        return 1;
    }

    if (mode == "launch") return launch_bench(client, facade, n);
    if (mode == "control") return control_bench(client, facade, tmp, n);

    double planned = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "bench-" + std::to_string(i);
        const auto body = client.plan_body(cmd, static_cast<std::uint64_t>(i + 1));
        const auto t0 = Clock::now();
        auto reply = client.plan(body, cmd);
        planned += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (reply.status != 200) {
            std::fprintf(stderr, "plan refused: %ld %s\n", reply.status, reply.body.substr(0, 400).c_str());
            return 1;
        }
    }
    const long peak = peak_kib(client.service().pid());

    double direct = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "direct-" + std::to_string(i);
        fdn::HttpRequest request;
        request.method = "POST";
        request.url = facade.origin() + "/api/rovoze/runtime/plan";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = fdn::json::to_compact(client.plan_body(cmd));
        request.max_response_bytes = 96u * 1024 * 1024;
        request.total_timeout = std::chrono::minutes(2);
        const auto t0 = Clock::now();
        auto reply = fdn::http_request(request);
        if (!reply) return 1;
        auto envelope = rediru::capability::decode_agent_runtime_envelope(reply->body);
        if (!envelope) return 1;
        auto bytes = fdn::base64_decode(*envelope->bundle_base64);
        if (!bytes || fdn::sha256_hex(*bytes) != envelope->bundle_sha256) return 1;
        if (!fdn::replace_file(tmp.path() + "/direct.zuzod", *bytes, {.mode = 0600})) return 1;
        direct += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

    report("signed plans with a 64 MiB bundle", "fetch, decode, hash and write the same reply", planned / n,
           direct / n, peak, kBundle);
    return 0;
}
