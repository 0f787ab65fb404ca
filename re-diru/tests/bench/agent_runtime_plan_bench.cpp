// What planning an agent app with a 64 MiB bundle costs, against what it cannot avoid: signed plan
// requests to a running re-diru whose fake facade answers each with the exact receipt and the
// bundle, and, in the same run, fetching that same reply from the fake with the foundation client,
// decoding the envelope and the bundle, hashing it and writing it atomically. A benchmark, not a
// test: it prints the ratio and re-diru's peak resident memory against the bundle's size.
//
//   agent-runtime-plan-bench [PLANS]   (default 5)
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

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 5;
    constexpr std::size_t kBundle = 64u * 1024 * 1024;
    std::string bundle(kBundle, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>((i * 2654435761u) >> 13);
    PlanAnswer answer;
    answer.bundle_base64 = fdn::base64_encode(bundle);
    answer.bundle_sha256 = fdn::sha256_hex(bundle);
    bundle = std::string();

    FakeTesseryFacade facade;
    facade.answer_with([&](const FakeTesseryFacade::Seen& seen) {
        return FakeTesseryFacade::Answer{200, fdn::json::to_compact(plan_receipt(seen.body, answer))};
    });
    TempDir tmp;
    AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade.origin()}});
    if (!client.started()) {
        std::fprintf(stderr, "re-diru did not start: %s\n", client.service().stderr_text().c_str());
        return 1;
    }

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

    std::printf("signed plans with a 64 MiB bundle: %.1f ms each\n", planned / n);
    std::printf("fetch, decode, hash and write the same reply: %.1f ms each\n", direct / n);
    std::printf("ratio: %.2f\n", planned / direct);
    std::printf("re-diru peak resident memory: %.1f MiB (%.2f times the bundle)\n", peak / 1024.0,
                peak * 1024.0 / static_cast<double>(kBundle));
    return 0;
}
