// The libraries the programs open on first use are not in their list of needed libraries; the
// configuration reference (docs/configuration.md) names them for packagers. Each one named there must load here, under the name the build expects.
#include <gtest/gtest.h>

#include <openssl/opensslv.h>
#include <unicode/uvernum.h>

#include <regex>
#include <set>
#include <string>

#include "foundation/fs.hpp"
#include "foundation/loaded_library.hpp"
#include "build_paths.hpp"

namespace {

// The sonames in the configuration reference's table of libraries opened on first use.
std::set<std::string> sonames_in_readme() {
    const std::string readme = fdn::read_file(fdn::test::source_dir() + "/docs/configuration.md").value();
    const auto at = readme.find("### Libraries opened on first use");
    const auto end = readme.find("\n#", at + 1);
    EXPECT_NE(at, std::string::npos);
    const std::string section = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::set<std::string> sonames;
    const std::regex row(R"(\n\| `(lib[^`]+\.so\.[0-9]+)` \|)");
    for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it)
        sonames.insert((*it)[1].str());
    return sonames;
}

TEST(FirstUseLibraries, EachLibraryTheReadmeNamesLoads) {
    const std::set<std::string> sonames = sonames_in_readme();
    const std::set<std::string> expected = {
        "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR),
        "libcurl.so.4",
        "libarchive.so.13",
        "libzstd.so.1",
        "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM),
    };
    EXPECT_EQ(sonames, expected);
    for (const std::string& soname : sonames) {
        auto lib = fdn::LoadedLibrary::open(soname.c_str());
        EXPECT_TRUE(lib) << soname << ": " << (lib ? "" : lib.error());
    }
}

}  // namespace
