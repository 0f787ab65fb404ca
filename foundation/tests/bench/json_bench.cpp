// Parse and compact-write speed of our JSON engine against nlohmann/json and Boost.JSON on the
// same ~1 MiB document shaped like the authority state file (maps of records, hex digests, times,
// numbers, nested free JSON graphs), written indented as the state file is. After the usual
// table it prints each peer's median time over ours (above 1: ours is faster).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
// Header-only build of Boost.JSON, so that no program links it.
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "foundation/json.hpp"

namespace {

// Makes 64 hex digits that depend on n alone, so each run gets the same document. The first
// multiplication spreads neighbouring n apart, and unsigned arithmetic simply wraps around.
std::string hex_of(unsigned n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    unsigned x = n * 2654435761u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 19, as the lowest bits of such a generator repeat after a few steps.
        // For n = 0, x is 12345 first, giving '0', then 3554416254, giving 'c'.
        c = kHex[(x >> 16) & 15];
    }
    return s;
}

// Built on the first call and kept, so that the benchmarks all work on the same bytes and none
// pays for building them again.
const std::string& state_document() {
    static const std::string text = [] {
        using fdn::json::Value;
        Value challenges = Value::object(), receipts = Value::object(), plans = Value::object(), epochs = Value::object();
        unsigned i = 0;
        std::string out;
        // Each round adds one challenge, one receipt, one plan and one epoch. The maps keep
        // growing across rounds until the written document is large enough.
        while (true) {
            std::string id = "lch_" + hex_of(i).substr(0, 32);
            Value ch = Value::object();
            ch.set("schema", "re-diru.capability-challenge.v1").set("challengeId", id).set("nonce", hex_of(i + 1))
                .set("action", "workspace.lease.grant").set("requestDigest", hex_of(i + 2)).set("resourceDigest", hex_of(i + 3))
                .set("issuedAt", "2026-12-13T10:11:12.345+00:00").set("expiresAt", "2026-12-13T10:16:12.345+00:00")
                .set("consumedAt", i % 2 ? Value("2026-12-13T10:12:00+00:00") : Value()).set("receiptId", Value());
            challenges.set(id, ch);
            // Mixes the kinds of number: unsigned, negative, and fractions such as 0.1 * 3, which
            // has no short exact form. responseBody is JSON text inside a string, so its quotes
            // and backslashes need escaping on writing and unescaping on parsing.
            Value rc = Value::object();
            rc.set("schema", "re-diru.capability-receipt.v1").set("receiptId", "lcr_" + hex_of(i).substr(0, 32))
                .set("tenantId", "tenant-" + std::to_string(i % 7)).set("fencingEpoch", std::uint64_t{i} * 977)
                .set("status", "completed").set("responseStatus", 200).set("responseBody", "{\"ok\":true,\"note\":\"line\\nbreak \\u00e9\"}")
                .set("evidenceDigest", hex_of(i + 4)).set("ratio", 0.1 * i).set("delta", -static_cast<std::int64_t>(i));
            receipts.set("lcr_" + hex_of(i).substr(0, 32), rc);
            // A small nested graph: four nodes with weights 0, 1.5, 3 and 4.5, each with a
            // two-number array of edges.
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
            // The shift makes large integers soon: round 3 stores 3145728.
            epochs.set("claim-" + std::to_string(i), std::uint64_t{i} << 20);
            ++i;
            // Writing the whole document to measure it is costly, so this happens only every 64
            // rounds. The result therefore passes 1048576 bytes by up to 64 rounds of records.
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

// The parsed value is destroyed at the end of each iteration, inside the timed loop, so freeing
// the tree counts as part of parsing. The peers below are measured in the same way.
void BM_Parse_Ours(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto v = fdn::json::parse(text, fdn::json::Input::Bytes);
        // Makes the compiler treat the result as used, so that it cannot drop the work being
        // timed.
        benchmark::DoNotOptimize(v);
    }
    // Iterations times input size gives the bytes per second column. The rate refers to the
    // indented text that is read.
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

// The text comes from our own writer, so a peer also has to accept that output for its benchmark
// to run.
void BM_Parse_BoostJson(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// Parsing happens once before the loop, so only writing is timed.
void BM_WriteCompact_Ours(benchmark::State& state) {
    const auto v = *fdn::json::parse(state_document());
    std::size_t size = 0;
    for (auto _ : state) {
        auto s = fdn::json::to_compact(v);
        size = s.size();
        benchmark::DoNotOptimize(s);
    }
    // Counts the compact output, not the indented input, so this rate is not directly comparable
    // with the parse rates.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// dump() without an indent argument writes the compact form, matching to_compact.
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

void BM_WriteCompact_BoostJson(benchmark::State& state) {
    const auto v = boost::json::parse(state_document());
    std::size_t size = 0;
    for (auto _ : state) {
        auto s = boost::json::serialize(v);
        size = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Times the full round trip, including the freeing of the temporary tree. The rate is based on the
// input size, as in the parse benchmarks.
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

void BM_ParseAndWrite_BoostJson(benchmark::State& state) {
    const auto& text = state_document();
    for (auto _ : state) {
        auto s = boost::json::serialize(boost::json::parse(text));
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// The console table as usual, then one line per operation with each peer's time over ours.
// Takes the median aggregate when repetitions are asked for, the single run otherwise.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour codes are used only when standard output is a terminal, so output sent to a file or
    // pipe stays plain.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Prints the usual table rows first, then keeps the times that Finalize needs.
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& run : reports) {
            if (run.error_occurred) continue;
            // Without repetitions the one run counts. With, say, 5 repetitions the five runs are
            // passed over and the median aggregate is taken, while mean and deviation are ignored.
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) continue;
            const auto& name = run.run_name.function_name;  // BM_<operation>_<engine>
            // Splits at the first and last underscore: BM_ParseAndWrite_Ours has them at 2 and 16,
            // which gives "ParseAndWrite" and "Ours". A name with fewer than two underscores is
            // skipped.
            auto first = name.find('_'), last = name.rfind('_');
            if (first == std::string::npos || last == first) continue;
            // The adjusted time is in the benchmark's own unit. The "median ms" heading is right
            // because each registration below asks for milliseconds.
            times_[name.substr(first + 1, last - first - 1)][name.substr(last + 1)] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto& out = GetOutputStream();
        char line[160];
        std::snprintf(line, sizeof line, "\n%-14s %10s %10s %12s %14s %14s\n", "median ms", "ours", "nlohmann",
                      "boost.json", "nlohmann/ours", "boost.json/ours");
        out << line;
        // A fixed list keeps the rows in this order rather than the map's alphabetical one.
        // Operations left out by a benchmark filter have no entry and get no row.
        for (const char* op : {"Parse", "WriteCompact", "ParseAndWrite"}) {
            auto it = times_.find(op);
            if (it == times_.end()) continue;
            auto& t = it->second;
            // Looks before indexing, since operator[] would add an empty entry for an engine that
            // did not run. Such an engine shows as 0.
            auto cell = [&](const char* engine) { return t.contains(engine) ? t[engine] : 0.0; };
            // With ours at 2 ms and a peer at 5 ms this gives 2.50x. Without a time for ours it
            // gives 0 instead of dividing by zero.
            auto ratio = [&](const char* peer) { return cell("Ours") > 0 ? cell(peer) / cell("Ours") : 0.0; };
            std::snprintf(line, sizeof line, "%-14s %10.3f %10.3f %12.3f %13.2fx %13.2fx\n", op, cell("Ours"),
                          cell("Nlohmann"), cell("BoostJson"), ratio("Nlohmann"), ratio("BoostJson"));
            out << line;
        }
        out.flush();
    }

private:
    // Operation, then engine, then time, as in times_["Parse"]["Ours"].
    std::map<std::string, std::map<std::string, double>> times_;
};

// The first benchmark of a run would otherwise also pay for growing the heap to its working size.
void warm_up() {
    // This call also builds the document, which keeps that cost out of the first benchmark.
    const auto& text = state_document();
    for (int i = 0; i < 3; ++i) {
        benchmark::DoNotOptimize(fdn::json::to_compact(*fdn::json::parse(text)));
        benchmark::DoNotOptimize(nlohmann::json::parse(text).dump());
        benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(text)));
    }
}

}  // namespace

// The names must keep the BM_<operation>_<engine> pattern, with operations and engines spelled as
// in Finalize, or their times will be missing from the closing table.
BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_BoostJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_BoostJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite_BoostJson)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so what is left is a mistake and ends
    // the program before the costly warm-up.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    warm_up();
    RatioReporter reporter;
    // Runs the benchmarks through our reporter and calls its Finalize at the end, which prints the
    // comparison.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
