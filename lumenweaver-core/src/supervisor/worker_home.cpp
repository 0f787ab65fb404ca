/*
 * Finds the worker's home folder and explains why a named one cannot be used. The gateway's
 * receipt under the user's home is read first: a folder it names is the one checked, an unusable
 * receipt ends the search, and only an absent receipt lets ROVOZE_WORKER_HOME decide. The chosen
 * folder is then inspected on disk, and the check carries its state, path and source on to the
 * last step, which turns it into a path, no home or an error text. Nothing is cached, so each call
 * sees the disk as it is then.
 */
#include "supervisor/worker_home.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"

namespace lwcore {
namespace {

// The receipt is a few hundred bytes; a larger file is no receipt the worker wrote.
constexpr std::size_t kReceiptLimit = 1024 * 1024;

}  // namespace

// Absent and unusable are kept apart because the resolution goes on to the environment only for an
// absent receipt.
ReceiptReading read_gateway_ownership_receipt(const std::filesystem::path& receipt) {
    struct stat st{};
    // lstat looks at the link itself, so a dangling link is not mistaken for an absent receipt: it
    // passes here and fails in the stat below as unusable.
    if (::lstat(receipt.c_str(), &st) != 0) {
        if (errno == ENOENT) return ReceiptAbsent{};
        return ReceiptUnusable{"cannot inspect Rovoze gateway ownership receipt: " + fdn::os_error_text(errno)};
    }
    // For a link this stat also overwrites st with the target's data, so the type check that
    // follows judges the target.
    if (S_ISLNK(st.st_mode) && ::stat(receipt.c_str(), &st) != 0)
        return ReceiptUnusable{"cannot inspect Rovoze gateway ownership receipt target: " + fdn::os_error_text(errno)};
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return ReceiptUnusable{"Rovoze gateway ownership receipt is not a regular file"};
    auto text = fdn::read_regular_file(receipt.string(), kReceiptLimit);
    if (!text) return ReceiptUnusable{"cannot read Rovoze gateway ownership receipt: " + text.error().described()};
    auto value = fdn::json::parse_value(*text);
    if (!value) return ReceiptUnusable{"Rovoze gateway ownership receipt is malformed"};
    // Points into value, which must therefore outlive it; the path returned at the end is a copy.
    const fdn::json::Value* started = nullptr;
    if (value->is_object()) {
        const auto& members = value->as_object();
        if (auto it = members.find("startedFrom"); it != members.end()) started = &it->second;
    }
    // A missing member, a non-string and an empty string end alike. A relative path passes here
    // and is turned down later by usable_worker_home.
    if (!started || !started->is_string() || started->as_string().empty())
        return ReceiptUnusable{"Rovoze gateway ownership receipt has no startedFrom"};
    return ReceiptStartedFrom{std::filesystem::path(started->as_string())};
}

std::string_view worker_home_state_name(WorkerHomeState state) {
    switch (state) {
        case WorkerHomeState::not_absolute: return "not_absolute";
        case WorkerHomeState::missing: return "missing";
        case WorkerHomeState::not_a_directory: return "not_a_directory";
        case WorkerHomeState::empty_directory: return "empty_directory";
        case WorkerHomeState::not_a_worker_home: return "not_a_worker_home";
        case WorkerHomeState::inaccessible: return "inaccessible";
    }
    return "inaccessible";
}

WorkerHomeCheck usable_worker_home(std::filesystem::path candidate, std::string source) {
    // The state given here is only a starting value and a usable home keeps it, so read state only
    // when usable is false.
    WorkerHomeCheck out{false, WorkerHomeState::missing, std::move(candidate), std::move(source), {}};
    // Moves out away, so each call has to be returned at once.
    auto invalid = [&](WorkerHomeState state, std::string error = {}) {
        out.state = state;
        out.error = std::move(error);
        return std::move(out);
    };
    // Comes before any stat, which would resolve a relative path against the current directory.
    if (!out.path.is_absolute()) return invalid(WorkerHomeState::not_absolute);
    struct stat st{};
    // stat follows links, so a link to a folder is accepted and a dangling one counts as missing.
    // Other errors, such as a file in the middle of the path, give inaccessible with the system's
    // text.
    if (::stat(out.path.c_str(), &st) != 0)
        return errno == ENOENT ? invalid(WorkerHomeState::missing) : invalid(WorkerHomeState::inaccessible, fdn::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return invalid(WorkerHomeState::not_a_directory);
    // Whatever config.json is, short of a folder, names the home; reading it (a FIFO or a device
    // there is refused by the bounded reader) is the caller's, with its own failure.
    if (::stat((out.path / "config.json").c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        out.usable = true;
        return out;
    }
    // Reached whenever config.json is missing, cannot be inspected or is a folder; the scan only
    // picks which refusal to give.
    DIR* dir = ::opendir(out.path.c_str());
    if (!dir) return invalid(WorkerHomeState::inaccessible, fdn::os_error_text(errno));
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            // Saved first because closedir may change errno.
            const int err = errno;
            ::closedir(dir);
            return err != 0 ? invalid(WorkerHomeState::inaccessible, fdn::os_error_text(err)) : invalid(WorkerHomeState::empty_directory);
        }
        const std::string_view name = d->d_name;
        // Even an empty folder lists these two; the first other name settles that it is not empty.
        if (name == "." || name == "..") continue;
        ::closedir(dir);
        return invalid(WorkerHomeState::not_a_worker_home);
    }
}

}  // namespace lwcore

namespace lwcore {

// USERPROFILE counts only when HOME is not set. HOME=/home/a gives /home/a/.rovoze/up.json,
// whether or not that file exists.
fdn::Result<std::filesystem::path> gateway_receipt_path(const platform::Environment& env) {
    auto home = env.raw("HOME");
    if (!home) home = env.raw("USERPROFILE");
    if (!home) return fdn::fail("cannot locate the user home directory");
    return std::filesystem::path(*home) / ".rovoze" / "up.json";
}

WorkerHomeResolution resolve_worker_home(const platform::Environment& env) {
    auto receipt = gateway_receipt_path(env);
    // Without a user home the result is an error even if ROVOZE_WORKER_HOME is set.
    if (!receipt) return WorkerHomeReceiptUnusable{receipt.error().text};
    auto reading = read_gateway_ownership_receipt(*receipt);
    // This result is final: when the folder it names is missing, the environment is not tried
    // instead.
    if (auto* started = std::get_if<ReceiptStartedFrom>(&reading))
        return usable_worker_home(started->home, "Rovoze gateway startedFrom");
    if (auto* unusable = std::get_if<ReceiptUnusable>(&reading)) return WorkerHomeReceiptUnusable{unusable->message};
    if (auto configured = env.raw("ROVOZE_WORKER_HOME")) return usable_worker_home(*configured, "ROVOZE_WORKER_HOME");
    return WorkerHomeNone{};
}

// Meant for a check that is not usable; source opens the text so the reader knows which setting to
// correct.
std::string worker_home_error_text(const WorkerHomeCheck& check) {
    const std::string lead = check.source + " must name an absolute Rovoze Worker home with config.json";
    const std::string path = check.path.string();
    switch (check.state) {
        case WorkerHomeState::not_absolute: return lead + ": " + path + " is not an absolute path";
        case WorkerHomeState::missing: return lead + ": " + path + " does not exist";
        case WorkerHomeState::not_a_directory: return lead + ": " + path + " is not a directory";
        case WorkerHomeState::empty_directory: return lead + ": " + path + " is an empty directory";
        case WorkerHomeState::not_a_worker_home: return lead + ": " + path + " has no config.json and is not empty";
        case WorkerHomeState::inaccessible: return lead + ": " + path + " cannot be inspected (" + check.error + ")";
    }
    return lead;
}

// An empty optional is a success meaning that no home is named anywhere; a home that is named but
// fails its check is an error.
fdn::Result<std::optional<std::filesystem::path>> resolve_validated_worker_home(const platform::Environment& env) {
    auto resolution = resolve_worker_home(env);
    if (std::holds_alternative<WorkerHomeNone>(resolution)) return std::optional<std::filesystem::path>();
    if (auto* unusable = std::get_if<WorkerHomeReceiptUnusable>(&resolution)) return fdn::fail(unusable->message);
    const auto& check = std::get<WorkerHomeCheck>(resolution);
    if (!check.usable) return fdn::fail(worker_home_error_text(check));
    return std::optional<std::filesystem::path>(check.path);
}

}  // namespace lwcore
