#pragma once
// A folder of one test's own under the system's temporary folder, removed with everything in it when
// the object ends.
#include <filesystem>
#include <string_view>

namespace lwcore::test {

class TempDir {
public:
    // The folder's name starts with `prefix` and ends in characters chosen to be unique.
    explicit TempDir(std::string_view prefix = "lwcore-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace lwcore::test
