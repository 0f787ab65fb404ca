#pragma once
// A scratch folder for targets whose readers take paths: $TMPDIR/lw-fuzz-<pid> (else under /dev/shm,
// where a file's sync costs no disk write, or /tmp), made on first use and removed at exit. libFuzzer ends some runs without exit handlers (a finding, fork
// workers), so a new process first removes the folders of processes that have ended. Each input
// writes its files into fresh(), which starts empty every time.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_checks.hpp"

namespace fuzz {

class Scratch {
public:
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }
    const std::filesystem::path& root() const { return root_; }

    // <root>/run, emptied.
    std::filesystem::path fresh() {
        std::error_code ec;
        std::filesystem::remove_all(root_ / "run", ec);
        std::filesystem::create_directories(root_ / "run", ec);
        require(!ec, "the scratch folder can be made");
        return root_ / "run";
    }

private:
    static constexpr std::string_view kPrefix = "lw-fuzz-";

    Scratch() {
        const char* base = std::getenv("TMPDIR");
        const std::filesystem::path folder(base && *base ? base : ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp");
        sweep(folder);
        root_ = folder / (std::string(kPrefix) + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        require(std::filesystem::create_directories(root_, ec) && !ec, "a scratch folder can be made");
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

// Writes `bytes` as the file at `path`, making its folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out), "a scratch file can be written");
}

}  // namespace fuzz
