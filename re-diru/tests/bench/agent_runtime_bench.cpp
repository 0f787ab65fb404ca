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
//   receipt: receipt queries settling undetermined pauses, on a state file seeded with 1,000 plans and
//   1,000 tombstones, against as many signed health requests plus one atomic replace of a file of
//   that size and one direct GET to the fake; then the state file's size and one whole-file write
//   at 1,000 and 10,000 records of each kind.
//
//   agent-runtime-bench plan|launch|control|receipt [COMMANDS]   (default 5; control, receipt: 100)
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "support/agent_runtime_client.hpp"
#include "support/capability_signer.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/runtime_receipts.hpp"

using namespace rediru::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, so an adjustment of the system time during a run can't distort a
// duration or make it negative.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Finds the kernel's high-water mark of the process's resident memory, in KiB, in Linux's /proc.
// The mark covers the whole life of the process up to this call, so start-up and earlier commands
// count too. The process must still be running: a status file that can't be opened, or one with no
// VmHWM line, gives 0.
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

// Plans once, then launches that plan n times under a new command id each time, binding every
// launch to the record as it stood after planning. The direct loop then repeats the unavoidable
// work on the very bundle file the plan stored.
int launch_bench(AgentRuntimeClient& client, FakeTesseryFacade& facade, int n) {
    constexpr std::size_t kBundle = 64u * 1024 * 1024;
    auto bound = client.plan(client.plan_body("bench-plan"), "bench-plan");
    if (bound.status != 200) {
        std::fprintf(stderr, "plan refused: %ld\n", bound.status);
        return 1;
    }
    // This mode starts from an unseeded state, so the first entry in the map is the plan just
    // made.
    const fdn::json::Value state = client.state();
    const fdn::json::Value record = state.find("runtimePlans")->as_object().begin()->second;
    // The record holds the bundle's path relative to the agent-runtime directory, so the state
    // root has to be put in front of it.
    const std::string bundle_path = client.service().state_root() + "/state/rovoze-agent-runtime/" +
                                    record.find("bundleFile")->as_string();
    double launched = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "launch-" + std::to_string(i);
        const auto body = AgentRuntimeClient::binding_members(record, "launch", cmd);
        // The body is built before the clock starts, so only the client's launch call is counted.
        const auto t0 = Clock::now();
        auto reply = client.launch(body, cmd);
        launched += ms_since(t0);
        if (reply.status != 200) {
            std::fprintf(stderr, "launch refused: %ld %s\n", reply.status, reply.body.substr(0, 400).c_str());
            return 1;
        }
    }
    // Taken while the service still runs. It includes the plan request that fetched the bundle,
    // not just the launches.
    const long peak = peak_kib(client.service().pid());
    double direct = 0;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto bytes = fdn::read_file(bundle_path);
        // The hash is part of the cost being compared, and the check also proves that the file
        // read is the planned bundle.
        if (!bytes || fdn::sha256_hex(*bytes) != record.find("bundleSha256")->as_string()) return 1;
        fdn::json::Value body = fdn::json::Value::object();
        // Base64 turns 3 bytes into 4 characters, so 64 MiB becomes about 85.3 MiB of text. The
        // raw bytes are dropped before the body is serialized, so they aren't held beside the JSON
        // text.
        body.set("bundleBase64", fdn::base64_encode(*bytes));
        body.set("commandId", "direct-" + std::to_string(i));
        *bytes = std::string();
        const HttpReply reply = http_request(facade.port(), "POST", "/api/rovoze/runtime/launch",
                                             {{"Content-Type", "application/json"}}, fdn::json::to_compact(body));
        // Only a status of 0 counts as failure here; the baseline needs a completed exchange, not
        // a particular answer.
        if (reply.status == 0) return 1;
        direct += ms_since(t0);
    }
    report("signed launches of a 64 MiB-bundle plan", "read, hash and POST the bundle with curl", launched / n,
           direct / n, peak, kBundle);
    return 0;
}

// One pair is two commands, so 100 pairs send 200 and every mean below divides by 2 * pairs. The
// instance i1 and run r1 named here are what the fake in main hands out for its first launch, so
// exactly one launch must come before the loop.
int control_bench(AgentRuntimeClient& client, FakeTesseryFacade& facade, const fdn::test::TempDir& tmp, int pairs) {
    if (client.plan(client.plan_body("bench-plan"), "bench-plan").status != 200) return 1;
    fdn::json::Value record = client.state().find("runtimePlans")->as_object().begin()->second;
    if (client.launch(AgentRuntimeClient::binding_members(record, "launch", "bench-launch"), "bench-launch").status != 200)
        return 1;
    // Read again because the pause and resume bodies must be built from the record as the launch
    // left it.
    record = client.state().find("runtimePlans")->as_object().begin()->second;
    // Unlike in the launch benchmark, the clock spans the whole loop, so building the bodies
    // counts as well. The baseline loop is timed in the same way.
    const auto t0 = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        // Pause comes first and resume second, so each pair ends with the instance reported
        // running and the next pause has something to act on.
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
    const double controlled = ms_since(t0) / (2 * pairs);

    const std::string state_path = client.service().state_root() + "/state/rovoze-capability-authority.json";
    // Read after the commands, so the baseline writes a file of the size they left behind.
    const std::string state_text = fdn::read_file(state_path).value_or("");
    CapabilitySigner signer = CapabilitySigner::load(tmp.path());
    const auto t1 = Clock::now();
    for (int i = 0; i < 2 * pairs; ++i) {
        SignedRequest health;
        health.idempotency_key = "bench-health-" + std::to_string(i);
        // The challenge is made for this particular request, so the idempotency key has to be set
        // before it.
        health.challenge = signer.challenge_for(client.service().port(), health);
        if (signer.send(client.service().port(), health).status != 200) return 1;
        // The writes go to a copy, leaving the state file of the running service alone.
        for (int w = 0; w < 2; ++w)
            if (!fdn::replace_file(tmp.path().string() + "/state-copy.json", state_text, {.mode = 0600})) return 1;
        // The fake answers a body of exactly {} with {} and builds no receipt, so this adds little
        // more than the HTTP exchange.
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

// A state of `count` plan records and as many command tombstones, each under keys of its own.
rediru::capability::PersistedAuthorityState seeded_state(int count) {
    namespace cap = rediru::capability;
    cap::PersistedAuthorityState state;
    // Parsed once and copied into each record, so every seeded plan carries a graph of the same
    // size.
    fdn::json::Value graph = fdn::json::parse(R"({"nodes":[{"id":"n1","title":"T","type":"task","status":"done"}]})").value();
    for (int i = 0; i < count; ++i) {
        // The words "plan", "lineage" and "tombstone" before the number keep the three kinds of
        // key apart even for the same i.
        const std::string key = fdn::sha256_hex("plan " + std::to_string(i));
        cap::RuntimePlanRecord r;
        r.schema = cap::kRuntimePlanSchema;
        r.plan_key = key;
        r.lineage_key = fdn::sha256_hex("lineage " + std::to_string(i));
        r.identity = {"t1", "a1", "p1", "k1", "w1", "dev", "node", "wsm_1", "/tmp/root", std::string(64, 'a'), 1,
                      "flow", "v1", std::string(64, 'b')};
        // Fillers of 64 characters have the length of a hex SHA-256, so the serialized records
        // take up as much room as ones with computed digests.
        r.plan_digest = r.exec_digest = r.bundle_sha256 = r.permission_digest = std::string(64, 'c');
        r.app_id = "flow";
        r.plan_command_id = "cmd-" + std::to_string(i);
        r.bundle_file = "bundles/" + key + ".zuzod";
        // The seeded plans look launched: running, with a graph, an instance and a run of their
        // own.
        r.status = "running";
        r.runtime_graph = graph;
        r.graph_digest = std::string(64, 'd');
        r.instance_id = "i" + std::to_string(i);
        r.run_id = "r" + std::to_string(i);
        r.updated_at = "2026-12-13T10:00:00+00:00";
        cap::AgentRuntimeEnvelope e;
        e.operation = "pause";
        e.authority = {"lw-agent-runtime", true};
        e.flow_ref = "flow";
        e.version = "v1";
        e.graph_digest = std::string(64, 'd');
        e.receipt = {"lw-agent-runtime-receipt.v1", "cmd-" + std::to_string(i), "failed", std::string(64, 'e'),
                     "2026-12-13T10:00:00+00:00"};
        e.command_id = "cmd-" + std::to_string(i);
        e.receipt_digest = std::string(64, 'e');
        e.observed_at = "2026-12-13T10:00:00+00:00";
        // The tombstone is built from r, so it must be made before r is moved into the plan map
        // below.
        state.runtime_command_tombstones.emplace(
            fdn::sha256_hex("tombstone " + std::to_string(i)),
            cap::new_command_tombstone("pause", e.command_id, key, std::nullopt, r, e));
        state.runtime_plans.emplace(key, std::move(r));
    }
    return state;
}

// Must run before the service starts if the service is to load these records. The path needs a
// '/', since everything before the last one is created as the parent folder: for /a/b/c.json that
// is /a/b.
void seed_state(const std::string& path, int count) {
    (void)fdn::create_folders(path.substr(0, path.rfind('/')));
    (void)fdn::replace_file(path, rediru::capability::serialize_authority_state(seeded_state(count)), {.mode = 0600});
}

// Each round sends a pause whose outcome the fake withholds, then times only the receipt query
// that settles it. The flag is shared with the fake's answer function in main, which keeps the
// true receipt for that query.
int receipt_bench(AgentRuntimeClient& client, FakeTesseryFacade& facade, const fdn::test::TempDir& tmp, int n,
                  std::atomic<bool>& undetermined) {
    if (client.plan(client.plan_body("bench-plan"), "bench-plan").status != 200) return 1;
    const fdn::json::Value planned = client.state();
    // The new plan sits among 1,000 seeded ones in the map, so taking the first entry won't do.
    // Seeded plans have command ids such as cmd-7, so bench-plan matches only the new one. The key
    // is returned as a copy, and is empty if nothing matches.
    const std::string key = [&] {
        for (const auto& [k, r] : planned.find("runtimePlans")->as_object())
            if (r.find("planCommandId")->as_string() == "bench-plan") return k;
        return std::string();
    }();
    fdn::json::Value record = client.plan_record(key);
    if (client.launch(AgentRuntimeClient::binding_members(record, "launch", "bench-launch"), "bench-launch").status != 200)
        return 1;
    record = client.plan_record(key);
    double settling = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "pause-" + std::to_string(i);
        auto body = AgentRuntimeClient::binding_members(record, "pause", cmd);
        body.set("runId", "r1");
        // Set for this one pause only. The fake then replies with {} in place of a receipt.
        undetermined = true;
        // A 502 is the wanted result: the service can't tell whether the pause took effect. With
        // another status there would be nothing for the query to settle.
        if (client.instance_command("i1", "pause", body, cmd).status != 502) return 1;
        undetermined = false;
        const auto query = AgentRuntimeClient::receipt_query(record, "pause");
        const auto t0 = Clock::now();
        // Asks under the pause's own command id, since that is the command left open.
        auto reply = client.receipt(cmd, query);
        settling += ms_since(t0);
        if (reply.status != 200) {
            std::fprintf(stderr, "receipt refused: %ld %s\n", reply.status, reply.body.substr(0, 300).c_str());
            return 1;
        }
    }
    const std::string state_path = client.service().state_root() + "/state/rovoze-capability-authority.json";
    const std::string state_text = fdn::read_file(state_path).value_or("");
    CapabilitySigner signer = CapabilitySigner::load(tmp.path());
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
        SignedRequest health;
        health.idempotency_key = "bench-health-" + std::to_string(i);
        health.challenge = signer.challenge_for(client.service().port(), health);
        if (signer.send(client.service().port(), health).status != 200) return 1;
        if (!fdn::replace_file(tmp.path().string() + "/state-copy.json", state_text, {.mode = 0600})) return 1;
        // The fake checks for "/receipt?" before anything else and ignores the id, so x gets the
        // last stored receipt, a reply of the same kind as the service received.
        if (http_request(facade.port(), "GET", "/api/rovoze/runtime/commands/x/receipt?operation=pause").status == 0)
            return 1;
    }
    const double baseline = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / n;
    std::printf("receipt queries settling pauses (1,000 plans, 1,000 tombstones): %.2f ms each\n", settling / n);
    std::printf("signed health + one state-size replace + one facade GET: %.2f ms each\n", baseline);
    // Total over n gives the mean, which is then set against the baseline's mean: 500 ms over 100
    // queries is 5 ms, and against 4 ms that prints 1.25.
    std::printf("ratio: %.2f\n", settling / n / baseline);
    for (int count : {1000, 10000}) {
        // Built before the clock starts, so making up the records isn't counted as writing them.
        const auto state = seeded_state(count);
        const auto t2 = Clock::now();
        const std::string path = tmp.path().string() + "/sized-" + std::to_string(count) + ".json";
        if (!rediru::capability::persist_authority_state(path, state)) return 1;
        const double written = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        std::printf("%d plans and %d tombstones: state file %.1f MiB, one whole-file write %.1f ms\n", count, count,
                    static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024), written);
    }
    return 0;
}

}  // namespace

// Builds the bundle and the fake's answers, starts the service against the fake and hands over to
// the chosen mode. The plan benchmark is written out below and also runs for a mode that isn't
// recognised.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "plan";
    const bool small = mode == "control" || mode == "receipt";
    const int n = argc > 2 ? std::atoi(argv[2]) : (small ? 100 : 5);
    // Control and receipt measure requests and state writes, so a 1 KiB bundle keeps bundle
    // handling out of their figures.
    const std::size_t kBundle = small ? 1024 : 64u * 1024 * 1024;
    std::string bundle(kBundle, '\0');
    // A fixed pattern gives the same bytes, and so the same digest, on every run without being one
    // repeated value: it starts 0, 187, 119.
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>((i * 2654435761u) >> 13);
    PlanAnswer answer;
    answer.bundle_base64 = fdn::base64_encode(bundle);
    answer.bundle_sha256 = fdn::sha256_hex(bundle);
    // Only the encoded text and the digest are used from here on, so the raw copy is released.
    bundle = std::string();

    FakeTesseryFacade facade;
    int runs = 0;
    std::atomic<bool> undetermined{false};
    fdn::json::Value last_receipt;
    std::mutex receipt_mutex;
    // The order of the tests matters. Receipt queries are caught first by their target, then the
    // bare {} bodies of the baseline, which hold nothing to build a receipt from, and whatever is
    // left is answered as a plan.
    facade.answer_with([&](const FakeTesseryFacade::Seen& seen) {
        if (seen.target.find("/receipt?") != std::string::npos) {
            // The receipt is written while answering one request and read while answering another,
            // so both sides take the lock.
            std::lock_guard lock(receipt_mutex);
            return FakeTesseryFacade::Answer{200, fdn::json::to_compact(last_receipt)};
        }
        if (seen.body == "{}") return FakeTesseryFacade::Answer{200, "{}"};
        if (undetermined && seen.target.ends_with("/pause")) {
            std::lock_guard lock(receipt_mutex);
            // Keeps what really happened to the pause, while the reply below says nothing about
            // it. A later receipt query returns this value.
            last_receipt = command_receipt(seen.target, seen.body, {.status = "paused"});
            return FakeTesseryFacade::Answer{200, "{}"};
        }
        if (seen.target.find("/instances/") != std::string::npos) {
            const bool pause = seen.target.ends_with("/pause");
            return FakeTesseryFacade::Answer{
                200, fdn::json::to_compact(command_receipt(seen.target, seen.body,
                                                           {.status = pause ? "paused" : "running"}))};
        }
        if (seen.target.ends_with("/launch")) {
            // Counts from 1, so the first launch gets i1 and r1, the names the control and receipt
            // benchmarks rely on.
            ++runs;
            return FakeTesseryFacade::Answer{200, fdn::json::to_compact(launch_receipt(
                                                      seen.body, "i" + std::to_string(runs), "r" + std::to_string(runs), "done"))};
        }
        return FakeTesseryFacade::Answer{200, fdn::json::to_compact(plan_receipt(seen.body, answer))};
    });
    fdn::test::TempDir tmp;
    // Seeded before the client below is constructed, because that is what starts the service. The
    // first "state" is the state root and the second is the folder inside it.
    if (mode == "receipt") seed_state(tmp.path().string() + "/state/state/rovoze-capability-authority.json", 1000);
    AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade.origin()}});
    if (!client.started()) {
        std::fprintf(stderr, "re-diru did not start: %s\n", client.service().stderr_text().c_str());
        return 1;
    }

    if (mode == "launch") return launch_bench(client, facade, n);
    if (mode == "control") return control_bench(client, facade, tmp, n);
    if (mode == "receipt") return receipt_bench(client, facade, tmp, n, undetermined);

    double planned = 0;
    for (int i = 0; i < n; ++i) {
        const std::string cmd = "bench-" + std::to_string(i);
        // The second argument runs from 1 to n, so the plan requests differ in more than their
        // command id.
        const auto body = client.plan_body(cmd, static_cast<std::uint64_t>(i + 1));
        const auto t0 = Clock::now();
        auto reply = client.plan(body, cmd);
        planned += ms_since(t0);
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
        // The reply carries the bundle as base64, about 85.3 MiB for 64 MiB, plus the envelope
        // around it, so the limit must be well above the bundle's own size.
        request.max_response_bytes = 96u * 1024 * 1024;
        request.total_timeout = std::chrono::minutes(2);
        // The request is complete by now, so serializing its body is left out of the baseline.
        const auto t0 = Clock::now();
        auto reply = fdn::http_request(request);
        if (!reply) return 1;
        auto envelope = rediru::capability::decode_agent_runtime_envelope(reply->body);
        if (!envelope) return 1;
        auto bytes = fdn::base64_decode(*envelope->bundle_base64);
        if (!bytes || fdn::sha256_hex(*bytes) != envelope->bundle_sha256) return 1;
        // Every round replaces the same file, so the copies don't pile up at 64 MiB each.
        if (!fdn::replace_file(tmp.path().string() + "/direct.zuzod", *bytes, {.mode = 0600})) return 1;
        direct += ms_since(t0);
    }

    report("signed plans with a 64 MiB bundle", "fetch, decode, hash and write the same reply", planned / n,
           direct / n, peak, kBundle);
    return 0;
}
