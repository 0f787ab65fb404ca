#pragma once
// What the shell's fuzz targets share: a check that names the broken promise before it stops the
// run, a scratch folder of the process that each input empties, and a walk that lists what a folder
// holds, so a target can tell what an input's run left behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace lwfuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    std::abort();
}

#define LW_FUZZ_CHECK(cond) \
    do {                    \
        if (!(cond)) ::lwfuzz::broken(#cond, __FILE__, __LINE__); \
    } while (0)

// A folder of this process, $TMPDIR/lw-fuzz-<pid> (or under /tmp), made on first use and removed at
// exit. libFuzzer ends some runs without running exit handlers (fork-mode workers, a finding), so a
// new process first removes the folders of processes that have ended. Inputs work in `fresh()`, which
// starts empty each time, so one input's files never meet the next one's.
class Scratch {
public:
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path fresh() {
        std::error_code ec;
        std::filesystem::remove_all(root_ / "run", ec);
        std::filesystem::create_directories(root_ / "run", ec);
        if (ec) broken("the scratch folder can be made", __FILE__, __LINE__);
        return root_ / "run";
    }

private:
    static constexpr std::string_view kPrefix = "lw-fuzz-";

    Scratch() {
        const char* base = std::getenv("TMPDIR");
        const std::filesystem::path folder(base && *base ? base : "/tmp");
        sweep(folder);
        root_ = folder / (std::string(kPrefix) + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        if (!std::filesystem::create_directories(root_, ec) || ec)
            broken("a scratch folder can be made", __FILE__, __LINE__);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Scratch::get().root_, ec);
        });
    }

    static void sweep(const std::filesystem::path& folder) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) continue;
            const std::string digits = name.substr(kPrefix.size());
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(digits));
            if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(entry.path(), ec);
        }
    }

    std::filesystem::path root_;
};

// Every entry below `folder` (links not followed) with its kind, size and, for links, target:
// two listings are equal when nothing was added, removed or changed in size or kind.
inline std::map<std::string, std::string> listing(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) what += ":" + std::filesystem::read_symlink(it->path(), ec).string();
        out.emplace(it->path().lexically_relative(folder).string(), std::move(what));
    }
    return out;
}

inline bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace lwfuzz
