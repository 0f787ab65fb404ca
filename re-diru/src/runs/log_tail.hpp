#pragma once
// The log tail: the last lines of one log file that the log sources list, named by its source id.
// The id is checked before any path is formed, so only files of those places can be reached.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/http_server.hpp"
#include "runs/context.hpp"
#include "service_core/query.hpp"

namespace rediru {

// GET /api/logs/tail?source=<id>[&lines=<n>]; other keys are ignored.
struct LogTailQuery {
    std::optional<std::string> source;  // required
    std::optional<std::uint64_t> lines;
};
inline constexpr std::array kLogTailQuery = {
    query_member<&LogTailQuery::source>("source"),
    query_member<&LogTailQuery::lines>("lines"),
};

// The file a source id names: the folder it lies in and its name there.
struct LogSourceFile {
    std::filesystem::path folder;
    std::string name;
    bool jsonl = false;
};
// Refusals are 400 with the id's fault ("source id missing scheme", "bad path component", ...).
fdn::Result<LogSourceFile> resolve_log_source(const RunsContext& ctx, std::string_view source);

// The reply for a decoded query: 200 with the tail, or the plain error form (400, 404, 500).
// Blocks (reads the file).
fdn::http::Response read_log_tail(const RunsContext& ctx, const LogTailQuery& query);

}  // namespace rediru
