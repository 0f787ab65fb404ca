#pragma once
// Zip bundles as clients upload them, written with libarchive's zip writer into memory.
//
//     std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"My App"})"},
//                                      {"workflow/main.json", "{}"}});
#include <cstddef>
#include <string>
#include <vector>

namespace rediru::testing {

struct BundleMember {
    std::string name;  // stored as given ("./x" stays so)
    std::string content;
};

std::string zip_bundle(const std::vector<BundleMember>& members);

// An app's bundle with `noise_bytes` of noise that does not compress, so that its upload is as large
// on the wire as asked; the same bytes for the same arguments.
std::string noisy_bundle(const std::string& app_id, std::size_t noise_bytes = 0);

// A catalog-by-category.json listing `n` apps ("listed-00000" on) in "3-general": a catalog change
// rewrites it whole, so a large one makes each change take a while.
std::string general_catalog(int n);

}  // namespace rediru::testing
