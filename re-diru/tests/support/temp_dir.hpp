#pragma once
// A fresh folder under the system's temporary folder (its canonical path), removed with everything
// in it at the end, even where a test took its permissions away.
#include <filesystem>
#include <string>
#include <string_view>

namespace rediru::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return std::filesystem::path(path_) / relative; }
    // path()/relative, with parent folders created.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace rediru::testing
