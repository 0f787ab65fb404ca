/*
 * Builds zip bundles and a catalog text in memory for the tests. libarchive hands its output to
 * append, which collects it in one string, and noisy_bundle uses the same path for a bundle of a
 * chosen size.
 */
#include "support/bundles.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace rediru::testing {

namespace {

// libarchive takes the returned count as the bytes consumed, so the whole block is reported.
la_ssize_t append(archive*, void* out, const void* bytes, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string zip_bundle(const std::vector<BundleMember>& members) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // No padding of the last block: the bytes end where the zip ends.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open2(a, &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size is set before the header is written, and the data that follows must match it.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        // A write may take fewer bytes than offered, so it goes on from where it stopped; empty
        // content skips the loop.
        for (std::size_t done = 0; done < m.content.size();) {
            la_ssize_t n = archive_write_data(a, m.content.data() + done, m.content.size() - done);
            if (n <= 0) throw std::runtime_error(archive_error_string(a));
            done += static_cast<std::size_t>(n);
        }
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory through append, so out is complete only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string noisy_bundle(const std::string& app_id, std::size_t noise_bytes) {
    std::string noise(noise_bytes, '\0');
    std::uint32_t x = 7;
    // The fixed seed makes the bytes repeatable, and the top byte is used because the low bits of
    // such a generator repeat soon. From 7 the first x is 3429651764, which gives byte 204.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return zip_bundle({{"bundle.manifest.json", R"({"title":")" + app_id + R"("})"},
                       {"workflow/main.json", "{}"},
                       {"workflow/noise.bin", noise}});
}

std::string general_catalog(int n) {
    std::string catalog = R"({"categories":[{"id":"3-general","title":"General","apps":[)";
    for (int i = 0; i < n; ++i) {
        char id[32];
        // Padded with zeros to five digits, so 12 gives "listed-00012" and text order follows
        // number order up to 99999.
        std::snprintf(id, sizeof id, "listed-%05d", i);
        if (i > 0) catalog += ',';
        catalog += R"({"appId":")" + std::string(id) + R"(","category":"3-general","dir":"3-general/)" + id +
                   R"(","entry":"workflow/main.json","title":")" + id + R"("})";
    }
    return catalog + R"(]}],"count":)" + std::to_string(n) + "}";
}

}  // namespace rediru::testing
