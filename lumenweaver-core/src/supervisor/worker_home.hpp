#pragma once
// Read-only checks on the worker's arrangement: the gateway ownership receipt (`startedFrom`) and
// whether a folder is a usable worker home (a folder holding config.json).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/error.hpp"
#include "platform/environment.hpp"

namespace lwcore {

struct ReceiptAbsent {};
struct ReceiptStartedFrom {
    std::filesystem::path home;
};
struct ReceiptUnusable {
    std::string message;
};
using ReceiptReading = std::variant<ReceiptAbsent, ReceiptStartedFrom, ReceiptUnusable>;

ReceiptReading read_gateway_ownership_receipt(const std::filesystem::path& receipt);

enum class WorkerHomeState { not_absolute, missing, not_a_directory, empty_directory, not_a_worker_home, inaccessible };
std::string_view worker_home_state_name(WorkerHomeState state);

struct WorkerHomeCheck {
    bool usable = false;
    WorkerHomeState state = WorkerHomeState::missing;  // when not usable
    std::filesystem::path path;
    std::string source;
    std::string error;  // for inaccessible
};

WorkerHomeCheck usable_worker_home(std::filesystem::path candidate, std::string source);

// `.rovoze/up.json` in the user home ($HOME, else $USERPROFILE); "cannot locate the user home
// directory" when neither is set.
fdn::Result<std::filesystem::path> gateway_receipt_path(const platform::Environment& env);

// The configured worker home: the receipt's `startedFrom` decides alone when there is a receipt (an
// unusable receipt is a problem of its own), else ROVOZE_WORKER_HOME; neither: none configured.
struct WorkerHomeNone {};
struct WorkerHomeReceiptUnusable {
    std::string message;
};
using WorkerHomeResolution = std::variant<WorkerHomeNone, WorkerHomeCheck, WorkerHomeReceiptUnusable>;
WorkerHomeResolution resolve_worker_home(const platform::Environment& env);

// The one sentence that says why a configured home cannot be used.
std::string worker_home_error_text(const WorkerHomeCheck& check);

// None when no home is configured, the usable home, or the reason the configured one is not usable.
// Only reads.
fdn::Result<std::optional<std::filesystem::path>> resolve_validated_worker_home(const platform::Environment& env);

}  // namespace lwcore
