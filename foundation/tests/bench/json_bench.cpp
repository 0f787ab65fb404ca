// Parse and compact-write speed of our JSON engine against nlohmann/json on the same ~1 MiB
// document shaped like the authority state file (maps of records, hex digests, times, numbers,
// nested free JSON graphs), written indented as the state file is.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "foundation/json.hpp"

namespace {

std::string hex_of(unsigned n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    unsigned x = n * 2654435761u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = kHex[(x >> 16) & 15];
    }
    return s;
}

const std::string& state_document() {
    static const std::string text = [] {
        using fdn::json::Value;
        Value challenges = Value::object(), receipts = Value::object(), plans = Value::object(), epochs = Value::object();
        unsigned i = 0;
        std::string out;
        while (true) {
            std::string id = "lch_" + hex_of(i).substr(0, 32);
            Value ch = Value::object();
            ch.set("schema", "re-diru.capability-challenge.v1").set("challengeId", id).set("nonce", hex_of(i + 1))
                .set("action", "workspace.lease.grant").set("requestDigest", hex_of(i + 2)).set("resourceDigest", hex_of(i + 3))
                .set("issuedAt", "2026-12-13T10:11:12.345+00:00").set("expiresAt", "2026-12-13T10:16:12.345+00:00")
                .set("consumedAt", i % 2 ? Value("2026-12-13T10:12:00+00:00") : Value()).set("receiptId", Value());
            challenges.set(id, ch);
            Value rc = Value::object();
            rc.set("schema", "re-diru.capability-receipt.v1").set("receiptId", "lcr_" + hex_of(i).substr(0, 32))
                .set("tenantId", "tenant-" + std::to_string(i % 7)).set("fencingEpoch", std::uint64_t{i} * 977)
                .set("status", "completed").set("responseStatus", 200).set("responseBody", "{\"ok\":true,\"note\":\"line\\nbreak \\u00e9\"}")
                .set("evidenceDigest", hex_of(i + 4)).set("ratio", 0.1 * i).set("delta", -static_cast<std::int64_t>(i));
            receipts.set("lcr_" + hex_of(i).substr(0, 32), rc);
            Value graph = Value::object();
            Value nodes = Value::array();
            for (int n = 0; n < 4; ++n) {
                Value node = Value::object();
                node.set("id", "node-" + std::to_string(n)).set("type", "tool").set("weight", 1.5 * n).set("edges", Value(fdn::json::Array{Value(n), Value(n + 1)}));
                nodes.push(node);
            }
            graph.set("nodes", nodes).set("version", 3);
            Value plan = Value::object();
            plan.set("schema", "rovoze.agent-runtime-plan.v1").set("planKey", hex_of(i + 5)).set("runtimeGeneration", i)
                .set("permissionCeiling", Value(fdn::json::Object{{"tools", Value(fdn::json::Array{Value("fs.read"), Value("net.fetch")})}}))
                .set("runtimeGraph", graph);
            plans.set(hex_of(i + 5), plan);
            epochs.set("claim-" + std::to_string(i), std::uint64_t{i} << 20);
            ++i;
            if (i % 64 == 0) {
                Value doc = Value::object();
                doc.set("schema", "re-diru.rovoze-capability-state.v1").set("challenges", challenges).set("receipts", receipts)
                    .set("runtimePlans", plans).set("claimEpochs", epochs);
                out = fdn::json::to_indented(doc);
                if (out.size() >= (1u << 20)) break;
            }
        }
        return out;
    }();
    return text;
}

void BM_Parse_Ours(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto v = fdn::json::parse(text, fdn::json::Input::Bytes);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_Parse_Nlohmann(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_WriteCompact_Ours(benchmark::State& state) {
    const auto v = *fdn::json::parse(state_document());
    std::size_t size = 0;
    for (auto _ : state) {
        auto s = fdn::json::to_compact(v);
        size = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_WriteCompact_Nlohmann(benchmark::State& state) {
    const auto v = nlohmann::json::parse(state_document());
    std::size_t size = 0;
    for (auto _ : state) {
        auto s = v.dump();
        size = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ParseAndWrite_Ours(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto s = fdn::json::to_compact(*fdn::json::parse(text));
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_ParseAndWrite_Nlohmann(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto s = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite_Nlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
