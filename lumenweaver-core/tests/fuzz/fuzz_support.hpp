#pragma once
// What the shell's fuzz targets share: a check that names the broken promise before it stops the
// run, a scratch folder of the process that each input empties, and a walk that lists what a folder
// holds, so a target can tell what an input's run left behind.
#include <stdlib.h>
#include <sys/stat.h>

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

// A folder of this process under $TMPDIR (or /tmp), made on first use and removed at exit. Inputs
// work in `fresh()`, which starts empty each time, so one input's files never meet the next one's.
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
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/lw-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) broken("a scratch folder can be made", __FILE__, __LINE__);
        root_ = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Scratch::get().root_, ec);
        });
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
