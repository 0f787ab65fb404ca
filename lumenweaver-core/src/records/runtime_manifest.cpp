/*
 * Loads the runtime manifest and refuses one this shell cannot run with. read_runtime_manifest
 * finds the file, reads it within a size limit, has it parsed, then checks the product name and
 * last the version. Each stage returns its own message, and later stages rely on the earlier ones
 * having passed. node_runtime_path then derives a path from the manifest so obtained.
 */
#include "records/runtime_manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/fs.hpp"


namespace lwcore {

// Only joins the parts; whether the file exists is not checked here.
std::filesystem::path node_runtime_path(const std::filesystem::path& resource_dir,
                                        const RuntimeManifest& manifest) {
    return resource_dir / "store" / manifest.node.store_slot / manifest.node.file;
}

bool is_plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fdn::Result<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& resource_dir,
                                                   bool developer_stage) {
    const std::filesystem::path path = resource_dir / kRuntimeManifestFile;
    struct stat st{};
    // Tested apart from the read, so a missing manifest is reported as an incomplete build and not
    // as a read fault.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fdn::fail("runtime manifest not found at " + path.string() +
                         ". This build is incomplete \u2014 the stager did not run.");
    auto text = fdn::read_regular_file(path.string(), kRuntimeManifestLimit);
    if (!text) {
        // The size limit gets its own text, with the limit in bytes: 1024 * 1024 is shown as
        // 1048576.
        if (text.error().code == EFBIG)
            return fdn::fail("cannot read runtime manifest " + path.string() + ": it is larger than " +
                             std::to_string(kRuntimeManifestLimit) + " bytes");
        return fdn::fail(text.error().in("cannot read runtime manifest " + path.string()));
    }
    auto manifest = parse_runtime_manifest(*text);
    if (!manifest)
        return fdn::fail(fdn::Error::context("runtime manifest malformed (" + path.string() + ")", manifest.error()));
    // The product name becomes the data folder's name under the user's application data.
    if (!is_plain_folder_name(manifest->core.product_name)) {
        std::string shown;
        // Written as a JSON string, so an empty name shows as a pair of quotes and a NUL as an
        // escape.
        fdn::json::write_string(shown, manifest->core.product_name);
        return fdn::fail("runtime manifest malformed (" + path.string() + "): core.productName " + shown +
                         " is not one plain folder name (it must not be empty, \".\" or \"..\", nor hold \"/\" "
                         "or NUL)");
    }
    // Plain text equality: an older and a newer payload are refused alike, and 1.3.114 does not
    // match 1.3.114.0. In a developer stage the manifest is still returned after the warning.
    if (manifest->core.version != kShellVersion) {
        if (!developer_stage)
            return fdn::fail("shell/payload version mismatch: this Lumenweaver shell is " + std::string(kShellVersion) +
                             " but its bundled runtime payload (runtime-manifest.json core.version) is " +
                             manifest->core.version +
                             ". The installer was assembled from a stale stage; reinstall a release whose shell "
                             "and payload carry the same version.");
        std::string line = "[lumenweaver-core] WARNING: developer stage payload is " + manifest->core.version +
                            " while this shell is " + std::string(kShellVersion) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return manifest;
}

}  // namespace lwcore
