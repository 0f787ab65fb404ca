// libFuzzer target for the reading of an uploaded bundle at install: the archive's listing and its
// manifest. The input's first byte picks the form of the rest: a whole archive as uploaded, or a
// zip this target writes (entry names, one a line, then a NUL, then the manifest's bytes), which
// puts the fuzzer to work on the manifest and the names. A bundle that reads names an entry it
// holds and a title; a refusal is the route's 422 with a text.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/install.hpp"
#include "foundation/archive.hpp"
#include "fuzz_checks.hpp"
#include "service_core/support_readers.hpp"

using fuzz::require;

namespace {

// One scratch file for every input of the process, removed when it ends.
const std::string& scratch_path() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "lw-fuzz-install-XXXXXX").native();
        require(::mkdtemp(folder.data()) != nullptr, "a scratch folder can be made");
        static std::string remove = folder;
        std::atexit([] { std::filesystem::remove_all(remove); });
        return folder + "/app.zuzod";
    }();
    return path;
}

void write_file(std::string_view bytes) {
    const int fd = ::open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "the scratch file opens");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        require(n > 0, "the scratch file takes the input");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// A zip of the named entries (each holding "{}") and "bundle.manifest.json" holding `manifest`,
// unless a name is the manifest's own.
void write_zip(const std::vector<std::string>& names, std::string_view manifest) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    require(archive_write_open_filename(a, scratch_path().c_str()) == ARCHIVE_OK, "the zip opens");
    auto add = [&](const std::string& name, std::string_view bytes) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        if (archive_write_header(a, e) == ARCHIVE_OK) (void)archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    };
    for (const auto& name : names)
        if (!name.empty()) add(name, "{}");
    add("bundle.manifest.json", manifest);
    archive_write_close(a);
    archive_write_free(a);
}

void check_contents() {
    auto contents = rediru::read_bundle_contents(scratch_path(), "app");
    if (!contents) {
        fuzz::require_reason(contents.error(), "a bundle");
        require(contents.error().status == 422, "a bundle refusal is 422");
        return;
    }
    require(!contents->title.empty(), "a bundle has a title");
    auto listed = fdn::list_archive(scratch_path());
    require(listed.has_value(), "an accepted bundle can be listed again");
    std::string listing;
    for (const auto& e : *listed) listing += e.name + "\n";
    const auto names = rediru::collect_text_lines(listing);
    require(std::find(names.begin(), names.end(), contents->entry) != names.end(), "the primary entry is in the bundle");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto rest = fuzz::text_of(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        write_file(rest);
    } else {
        const auto nul = rest.find('\0');
        const auto names_text = rest.substr(0, nul);
        const auto manifest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        std::vector<std::string> names;
        for (const auto& line : rediru::collect_text_lines(names_text)) {
            require(!line.empty() && line.find('\\') == std::string::npos && fdn::trim_unicode_space(line) == line,
                    "listed names are trimmed, not empty, with / for \\");
            names.push_back(line);
        }
        write_zip(names, manifest);
    }
    check_contents();
    return 0;
}
