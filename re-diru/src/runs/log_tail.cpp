/*
 * Turns a source id into a folder and a file name, then answers with the last lines of that file
 * as JSON. resolve_log_source checks the id and forms the path; read_log_tail calls it first,
 * opens the name through the returned folder, reads the tail from the open descriptor and shapes
 * the body by the file's kind. Each step that fails ends the request with its own error reply, so
 * the body is built only from a finished read.
 */
#include "runs/log_tail.hpp"

#include <algorithm>

#include "runs/log_files.hpp"
#include "runs/log_sources.hpp"
#include "service_core/os_error.hpp"
#include "service_core/replies.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/git.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::uint64_t kDefaultLines = 200;
constexpr std::uint64_t kMostLines = 2000;

std::unexpected<fdn::Error> refused(std::string text) { return fdn::fail(std::move(text), 400); }

// A safe file name of at least `min_length` characters ending in `suffix`.
bool is_log_name(std::string_view name, std::size_t min_length, std::string_view suffix) {
    // Callers pass the suffix's own length as `min_length`, 4 for ".log" and 6 for ".jsonl", so
    // whether a bare ".log" passes is up to is_safe_file_name.
    return name.size() >= min_length && name.ends_with(suffix) && is_safe_file_name(name);
}

}  // namespace

fdn::Result<LogSourceFile> resolve_log_source(const RunsContext& ctx, std::string_view source) {
    // Splits at the first colon only; "ws:a:b.log" gives the scheme "ws" and the name "a:b.log".
    const std::size_t colon = source.find(':');
    if (colon == std::string_view::npos) return refused("source id missing scheme");
    const std::string_view scheme = source.substr(0, colon);
    const std::string rest(source.substr(colon + 1));
    if (scheme == "ws") {
        if (!is_log_name(rest, 4, ".log")) return refused("ws source must be a .log file name");
        return LogSourceFile{product_workspace_dir(ctx) / ".run/logs", rest, false};
    }
    if (scheme == "tessery-log") {
        if (!is_log_name(rest, 4, ".log")) return refused("tessery-log source must be a .log file name");
        return LogSourceFile{fs::path(ctx.tessery_root) / ".lw-code/logs", rest, false};
    }
    if (scheme == "tessery-audit") {
        if (!is_log_name(rest, 6, ".jsonl")) return refused("tessery-audit source must be a .jsonl file name");
        return LogSourceFile{fs::path(ctx.tessery_root) / ".lw-code/audit", rest, true};
    }
    if (scheme == "run") {
        const auto parts = collect_lines_b(rest);
        if (parts.size() != 4) return refused("run source needs category/appId/runId/file");
        // The first three parts become folders of the path, so each must pass as a plain name. The
        // fourth needs no such test because it must equal one of two fixed names.
        if (!std::all_of(parts.begin(), parts.begin() + 3, [](const auto& p) { return is_safe_file_name(p); }))
            return refused("bad path component");
        if (parts[3] != "runner.log" && parts[3] != "events.jsonl")
            return refused("run file must be runner.log or events.jsonl");
        return LogSourceFile{join_path3(ctx.agent_apps_root, parts[0], parts[1]) / "Runs" / parts[2], std::string(parts[3]),
                             parts[3] == "events.jsonl"};
    }
    return refused("unknown source scheme '" + std::string(scheme) + "'");
}

fdn::http::Response read_log_tail(const RunsContext& ctx, const LogTailQuery& query) {
    // `source` must be set: get_log_tail_route refuses a query without it before calling here.
    const std::string& source = *query.source;
    // A missing count gives 200 lines, 0 becomes 1 and 5000 becomes 2000.
    const std::uint64_t lines = std::clamp<std::uint64_t>(query.lines.value_or(kDefaultLines), 1, kMostLines);
    auto file = resolve_log_source(ctx, source);
    if (!file) return error_reply(file.error());
    const fs::path path = file->folder / file->name;

    // Two outcomes are kept apart: an error means the open itself failed, an empty value means
    // there is no such log and gives 404.
    auto opened = open_file_inside(file->folder, file->name);
    if (!opened) return error_reply(fdn::Error("tail: " + opened.error().described(), shortage_status(opened.error(), 500)));
    if (!*opened) return error_reply(fdn::Error("no such log: " + path_text(path), 404));
    auto tail = read_tail_lines((*opened)->fd(), static_cast<std::size_t>(lines), kTailByteCap);
    // Nothing below needs the descriptor, so it is given back before the reply is built.
    opened->reset();
    if (!tail) return error_reply(fdn::Error::context("tail", std::move(tail.error())).with_status(500));

    json::Value body = json::Value::object();
    body.set("ok", true);
    body.set("source", source);
    body.set("path", path_text(path));
    body.set("kind", file->jsonl ? "jsonl" : "log");
    body.set("fileSize", tail->file_size);
    body.set("bytesScanned", tail->bytes_scanned);
    // True only when the scan stopped before the start of the file with fewer lines than asked
    // for. With 200 asked, 200 found in a longer file is not truncated, but 120 found is.
    body.set("truncated", !tail->reached_start && tail->lines.size() < lines);
    body.set("lineCount", static_cast<std::uint64_t>(tail->lines.size()));
    json::Value entries = json::Value::array();
    if (file->jsonl) {
        for (auto& item : parse_jsonl_lines(tail->lines)) entries.push(std::move(item));
        body.set("entries", std::move(entries));
    } else {
        for (auto& line : tail->lines) entries.push(std::move(line));
        body.set("lines", std::move(entries));
    }
    return fdn::http::Response::json(200, body);
}

}  // namespace rediru
