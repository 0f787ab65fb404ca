#pragma once
// A folder of one test's own under the system's temporary folder (its canonical path), removed with
// everything in it when the object ends, even where a test took its permissions away.
#include <filesystem>
#include <string>
#include <string_view>

namespace fdn::test {

class TempDir {
public:
    // The folder's name starts with `prefix` and ends in characters chosen to be unique.
    explicit TempDir(std::string_view prefix = "lw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }
    // path()/relative holding `content`, with parent folders created; its path.
    std::string write(const std::filesystem::path& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

}  // namespace fdn::test
