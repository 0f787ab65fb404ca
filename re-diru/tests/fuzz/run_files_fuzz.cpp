// libFuzzer target for the files of a run, which the runner writes beside the service. The input,
// cut at its first three NUL bytes, is a run's run.json, its events.jsonl, the record of a runner's
// job that an ended service left ("{run}" standing for the run's folder, "{root}" for the agent-apps
// root) and its runner.log. The run's record reads exactly when it is UTF-8 JSON; the run list counts
// the records that read, newest id first; a run's detail holds its record, the events that parse and
// the last 60 lines of a UTF-8 log; ending a run sets its status unless it has ended, and leaves JSON
// that is no object as it was; ending the left runs touches nothing outside the agent-apps root.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "fuzz_scratch.hpp"
#include "runs/left_runs.hpp"
#include "runs/run_files.hpp"
#include "runs/run_views.hpp"
#include "service_core/list_order.hpp"
#include "service_core/support_readers.hpp"

using fuzz::require;
namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru;

namespace {

constexpr std::size_t kLogLines = 60;

struct Setup {
    fs::path root;     // the agent-apps root
    fs::path runs;     // <root>/3-general/app-a/Runs
    fs::path outside;  // a folder beside the root, which nothing may change
    std::shared_ptr<RunsContext> ctx;
};

const Setup& setup() {
    static const Setup s = [] {
        Setup made;
        const fs::path base = fuzz::Scratch::get().root();
        made.root = base / "apps";
        made.runs = made.root / "3-general/app-a/Runs";
        made.outside = base / "outside";
        fuzz::write_file(made.root / "3-general/app-a/app.zuzod", "PK\x03\x04");
        fuzz::write_file(made.outside / "run.json", R"({"runId":"outside","status":"running"})");
        made.ctx = std::make_shared<RunsContext>();
        made.ctx->agent_apps_root = made.root.native();
        made.ctx->environment = std::make_shared<MapEnvironment>();
        made.ctx->clock = system_clock();
        made.ctx->find_app = [bundle = made.root / "3-general/app-a/app.zuzod"](std::string_view id) {
            return id == "app-a" ? std::optional<RunApp>(RunApp{"3-general", bundle}) : std::nullopt;
        };
        return made;
    }();
    return s;
}

std::array<std::string_view, 4> parts_of(std::string_view input) {
    std::array<std::string_view, 4> parts;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto cut = input.find('\0');
        parts[i] = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    parts[3] = input;
    return parts;
}

std::string replaced(std::string_view text, std::string_view mark, const std::string& with) {
    std::string out;
    for (;;) {
        const auto at = text.find(mark);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        out += with;
        text.remove_prefix(at + mark.size());
    }
}

std::string file_text(const fs::path& path) {
    auto bytes = fdn::read_regular_file(path.native(), 1u << 20);
    require(bytes.has_value(), "a run file written reads");
    return std::move(*bytes);
}

// The record as the service reads it from these bytes, ignoring UTF-8 as the writer's reader does.
std::optional<json::Value> record_of(std::string_view bytes) {
    auto parsed = json::parse_value(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string expected_log_tail(std::string_view log) {
    std::vector<std::string> lines = collect_lines(log);
    if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!fdn::is_valid_utf8(lines[i])) return {};
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

bool terminal(const json::Value& record) {
    return record.is_object() && is_terminal_status(record.find("status"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Setup& s = setup();
    const auto [run_json, events, job_record, log] = parts_of(fuzz::text_of(data, size));
    std::error_code ec;
    fs::remove_all(s.runs, ec);
    const fs::path run = s.runs / "run_a";
    fuzz::write_file(run / "run.json", run_json);
    fuzz::write_file(run / "events.jsonl", events);
    fuzz::write_file(run / "runner.log", log);
    fuzz::write_file(s.runs / "run_b/run.json", R"({"runId":"run_b","status":"running"})");

    std::optional<json::Value> record;
    if (fdn::is_valid_utf8(run_json)) record = record_of(run_json);
    const auto read = read_run_record(run);
    require(read.has_value() == record.has_value() && (!read || *read == *record),
            "a run record reads exactly when it is UTF-8 JSON");

    const auto listed = list_zuzod_runs(*s.ctx, "app-a");
    auto list = json::parse_value(listed.body);
    require(listed.status == 200 && list.has_value(), "the run list answers JSON");
    const json::Value* runs = list->find("runs");
    require(runs && runs->is_array() && runs->as_array().size() == (record ? 2u : 1u), "the run list holds every record that reads");
    for (std::size_t i = 1; i < runs->as_array().size(); ++i)
        require(!text_precedes(member_sort_key(runs->as_array()[i - 1], "runId"),
                               member_sort_key(runs->as_array()[i], "runId")),
                "the newest run id comes first");

    const auto detail = get_zuzod_run(*s.ctx, "app-a", "run_a");
    if (!record || record->is_null()) {
        require(detail.status == 404, "a run without a record is not found");
    } else {
        auto body = json::parse_value(detail.body);
        require(detail.status == 200 && body.has_value(), "a run's detail answers JSON");
        require(body->find("run") && *body->find("run") == *record, "a run's detail holds its record");
        json::Value want_events = json::Value::array();
        if (fdn::is_valid_utf8(events))
            for (auto& e : collect_tail_lines(events)) want_events.push(std::move(e));
        require(body->find("events") && *body->find("events") == want_events, "a run's detail holds its events");
        const json::Value* tail = body->find("logTail");
        require(tail && tail->is_string() && tail->as_string() == expected_log_tail(log),
                "a run's detail holds the end of a UTF-8 log");
    }

    // A left run's job record: whatever folder it names, nothing outside the root changes.
    const std::string outside_before = file_text(s.outside / "run.json");
    std::string left = replaced(job_record, "{run}", run.native());
    left = replaced(left, "{root}", s.root.native());
    close_left_runs(*s.ctx, {left});
    require(file_text(s.outside / "run.json") == outside_before, "ending left runs changes nothing outside the root");
    if (auto named = json::parse_value(left); named && named->is_object() && named->find("runDir") &&
                                             *named->find("runDir") == json::Value(run.native())) {
        const auto now = record_of(file_text(run / "run.json"));
        require(now && (terminal(*now) || !now->is_object()), "a left run is ended");
    }

    // Ending the run.
    const std::string before = file_text(run / "run.json");
    finalize_run_record(*s.ctx->clock, run, "failed", std::string("boom"), std::string("E_FUZZ"));
    const std::string after = file_text(run / "run.json");
    const auto old = record_of(before);
    if (old && terminal(*old)) {
        require(after == before, "an ended run's record is left as it is");
    } else if (old && !old->is_object()) {
        require(record_of(after) == old, "a record that is no object is written back as it was");
    } else {
        const auto now = record_of(after);
        require(now && now->is_object(), "an ended run's record is an object");
        for (auto [name, want] : {std::pair{"status", "failed"}, {"terminatedBy", "control-plane"},
                                  {"error", "boom"}, {"errorCode", "E_FUZZ"}})
            require(now->find(name) && *now->find(name) == json::Value(want), "an ended run records how it ended");
        if (old)
            for (const auto& [name, value] : old->as_object())
                if (name != "status" && name != "endedAt" && name != "terminatedBy" && name != "error" &&
                    name != "errorCode")
                    require(now->find(name) && *now->find(name) == value, "ending a run keeps its other members");
    }
    return 0;
}
