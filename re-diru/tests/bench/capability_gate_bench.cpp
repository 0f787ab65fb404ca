// What the capability gate costs a request, against what it cannot avoid: signed health requests to a
// running re-diru (their challenges issued beforehand), and, in the same run, one Ed25519
// verification plus the two whole-state atomic replaces each authorised request makes, at the state
// file's size. A benchmark, not a test: it prints the ratio.
//
//   capability-gate-bench [REQUESTS]   (default 300)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "support/capability_signer.hpp"
#include "support/git_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace rediru::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    auto svc = ServiceProcess::start(tmp, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                                           {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"}});
    if (!svc.wait_for_banner()) {
        std::fprintf(stderr, "re-diru did not start: %s\n", svc.stderr_text().c_str());
        return 1;
    }

    std::vector<std::pair<SignedRequest, HeaderList>> prepared;
    for (int i = 0; i < n; ++i) {
        SignedRequest req;
        req.idempotency_key = "bench-" + std::to_string(i);
        req.challenge = signer.challenge_for(svc.port(), req);
        auto headers = signer.headers(req);
        prepared.emplace_back(std::move(req), std::move(headers));
    }

    const auto t0 = Clock::now();
    for (const auto& [req, headers] : prepared) {
        auto reply = signer.send(svc.port(), req, headers);
        if (reply.status != 200) {
            std::fprintf(stderr, "request refused: %ld %s\n", reply.status, reply.body.c_str());
            return 1;
        }
    }
    const double guarded = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;

    // The baseline at the state file's size as the requests left it.
    const std::string state_text = read_file(svc.state_root() + "/state/rovoze-capability-authority.json");
    auto state = rediru::capability::deserialize_authority_state(state_text);
    if (!state) return 1;
    const auto doc = CapabilitySigner::bundle_document(prepared.front().first, "k1");
    const std::string message = fdn::json::canonical_bytes(doc);
    const std::string signature = signer.signature_of(doc);
    const std::string pem = read_file(signer.public_key_path());
    const std::string raw = fdn::ed25519_public_key_from_pem(pem).value();
    const std::string path = tmp.path().string() + "/baseline/state.json";
    std::filesystem::create_directories(tmp.path().string() + "/baseline");
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!fdn::ed25519_verify_raw(raw, message, signature).value_or(false)) return 1;
        if (!rediru::capability::persist_authority_state(path, *state)) return 1;
        if (!rediru::capability::persist_authority_state(path, *state)) return 1;
    }
    const double baseline = std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / n;

    std::printf("requests: %d, state file: %zu bytes\n", n, state_text.size());
    std::printf("guarded request: %.1f us, baseline (verify + 2 replaces): %.1f us, ratio %.2f (goal <= 1.2)\n",
                guarded, baseline, guarded / baseline);
    svc.stop();
    return 0;
}
