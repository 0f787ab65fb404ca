#pragma once
// Read-only checks on the worker's arrangement: the gateway ownership receipt (`startedFrom`) and
// whether a folder is a usable worker home (a folder holding config.json).
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace lwcore
