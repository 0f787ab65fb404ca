/*
 * Makes a uniquely named folder, keeps its canonical path for writing files below it, and deletes
 * the tree with errors ignored.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace rediru::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "rediru-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

}  // namespace rediru::testing
