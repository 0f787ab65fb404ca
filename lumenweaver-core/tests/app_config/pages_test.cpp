/*
 * Checks the pages built into the program and the fixed application values against the source tree
 * and literal expectations. The page tests read the files under ui/ at run time and compare them
 * with what the embedded set serves, so a page changed without a rebuild fails here. The context
 * test pins the version, icon, updater and permission values, which have to be changed together
 * with the configuration.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app_config/app_config.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string and no error, so a wrong path shows up as a body mismatch.
std::string source_file(const std::string& rel) {
    std::ifstream in(fdn::test::source_dir() + "/lumenweaver-core/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPages, ServesEveryKeyDecompressedWithItsType) {
    auto pages = PageSet::embedded();
    struct Row { const char* key; const char* file; const char* type; };
    const Row rows[] = {
        {"/sharing.html", "ui/sharing.html", "text/html; charset=utf-8"},
        {"/index.html", "ui/index.html", "text/html; charset=utf-8"},
        {"/rovoze.css", "ui/rovoze.css", "text/css; charset=utf-8"},
        {"/sharing-live.mjs", "ui/sharing-live.mjs", "text/javascript; charset=utf-8"},
        {"/locale.mjs", "ui/locale.mjs", "text/javascript; charset=utf-8"},
        {"/sharing-core.mjs", "ui/sharing-core.mjs", "text/javascript; charset=utf-8"},
    };
    for (const auto& r : rows) {
        auto served = pages.serve(r.key);
        // There are two layers to check: the outer value is empty for an unknown key, and the
        // inner one can hold an error in place of the page.
        ASSERT_TRUE(served && served->has_value()) << r.key;
        EXPECT_EQ((*served)->content_type, r.type);
        EXPECT_EQ((*served)->body, source_file(r.file)) << r.key;
    }
    // Every page, style sheet and module at the top of ui/ travels in the program, byte for byte,
    // and nothing else does: a module a page imports cannot be left out.
    std::set<std::string> on_disk;
    // The iterator does not descend, so files in subfolders of ui/ are not expected among the
    // keys.
    for (const auto& entry : std::filesystem::directory_iterator(fdn::test::source_dir() + "/lumenweaver-core/ui")) {
        const auto ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".html" || ext == ".css" || ext == ".mjs"))
            on_disk.insert("/" + entry.path().filename().string());
    }
    std::set<std::string> served_keys;
    for (auto key : pages.keys()) served_keys.emplace(key);
    // Comparing whole sets catches both directions: a file on disk that was not embedded, and an
    // embedded key whose file is gone.
    EXPECT_EQ(served_keys, on_disk);
    for (const auto& key : on_disk) {
        auto served = pages.serve(key);
        ASSERT_TRUE(served && served->has_value()) << key;
        EXPECT_EQ((*served)->body, source_file("ui" + key)) << key;
    }
    EXPECT_FALSE(pages.serve("/missing.html"));
    // Keys carry their leading slash; the bare name is not found.
    EXPECT_FALSE(pages.serve("index.html"));
}

TEST(EmbeddedPages, ScriptHashIsTheModuleDigest) {
    auto module = source_file("ui/sharing-live.mjs");
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(module.data()), module.size(), d);
    unsigned char b64[64] = {};
    // The digest's 32 bytes become 44 base64 characters plus a terminating NUL, which fits the
    // 64-byte buffer; the returned length leaves the NUL out.
    int n = EVP_EncodeBlock(b64, d, sizeof d);
    auto hashes = PageSet::embedded().global_script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    // 8 characters for the opening quote and "sha256-", 44 for the digest and 1 for the closing
    // quote make 53.
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(PageSet::embedded().inline_script_hashes("/sharing.html").empty());
}

TEST(AppContext, FixedValues) {
    // The version appears here as text and below as a parsed triple and must be raised in both
    // places.
    auto ctx = build_context_on_large_stack(PageSet::embedded());
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->config.product_name, "Lumenweaver");
    EXPECT_EQ(ctx->config.version, "1.3.114");
    EXPECT_TRUE(ctx->config.identifier.ends_with(".core"));
    EXPECT_EQ(ctx->package.version, (SemVer{1, 3, 114}));
    EXPECT_EQ(ctx->package.description.size(), 82u);
    EXPECT_EQ(ctx->package.package_name, "lumenweaver-core");
    // 1024 bytes are 256 pixels of four bytes each, as in a 16 by 16 icon.
    EXPECT_EQ(ctx->default_window_icon.rgba.size(), 1024u);
    EXPECT_EQ(ctx->config.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(ctx->config.updater.pubkey.size(), 152u);
    EXPECT_TRUE(ctx->config.updater.active);
    EXPECT_FALSE(ctx->config.updater.dialog);
    ASSERT_EQ(ctx->config.updater.endpoints.size(), 1u);
    auto url = updater_endpoint_for_this_build(ctx->config.updater);
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // The expected path names linux, so this test holds for a Linux build only.
    EXPECT_TRUE(url.find("/v2/core/linux-") != std::string::npos) << url;
    EXPECT_TRUE(url.ends_with("/latest.json")) << url;
    // The minisign key file: a comment naming the 16-hex-digit key id, then the key line.
    std::string decoded(152, '\0');
    // 152 base64 characters decode to at most 114 bytes, so the buffer is large enough. The call
    // returns -1 on malformed input, and the string is not cut to the decoded length, which is why
    // only its beginning is compared.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(ctx->config.updater.pubkey.data()), 152);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
    // This compares addresses: the context must point at the one shared table, not at an equal
    // copy.
    EXPECT_EQ(ctx->permissions, &permission_table());
    EXPECT_EQ(ctx->page_api_scripts.size(), 4u);
}

}  // namespace
}  // namespace lwcore
