#pragma once
// Zip bundles as clients upload them, written with libarchive's zip writer into memory.
//
//     std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"My App"})"},
//                                      {"workflow/main.json", "{}"}});
#include <string>
#include <vector>

namespace rediru::testing {

struct BundleMember {
    std::string name;  // stored as given ("./x" stays so)
    std::string content;
};

std::string zip_bundle(const std::vector<BundleMember>& members);

}  // namespace rediru::testing
