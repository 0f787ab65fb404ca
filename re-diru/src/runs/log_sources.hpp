#pragma once
// The log sources: every log file the log tail can show, in three groups (run logs, the product
// workspace's development logs, the Tessery runtime's logs and audit files), each entry with the
// source id the tail takes back. Only folder listings and file metadata are read.
#include <filesystem>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "runs/context.hpp"

namespace rediru {

// The folder that holds the service registry, whose ".run/logs" holds the development logs: the
// parent of the registry path (empty for a bare file name, "/" for the root).
std::filesystem::path product_workspace_dir(const RunsContext& ctx);

// {"groups":[runs, dev, tessery],"ok":true}; what cannot be listed is left out. Fails (503 with the
// cause) only when a folder could not be listed for want of descriptors or memory. Blocks (lists
// folders).
fdn::Result<fdn::json::Value> list_log_sources(const RunsContext& ctx);

}  // namespace rediru
