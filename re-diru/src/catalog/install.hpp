#pragma once
// Installing an uploaded zuzod bundle (a zip archive) as an app of the catalog: the checks of the
// query and the upload, staging in "_incoming" as the upload arrives, the archive's listing and
// manifest read in the process, the rules for apps that exist already, placing
// "<category>/<appId>/app.zuzod" and the new app's catalog entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_server.hpp"
#include "service_core/request_records.hpp"

namespace rediru {

// A manifest that inflates past this is refused as unreadable, so no upload can make the service
// hold more than this of it in memory.
inline constexpr std::size_t kManifestLimit = 1 << 20;

struct InstalledBundle {
    std::string app_id;
    std::string category;
    std::string dir;    // "<category>/<appId>"
    std::string title;
    std::string entry;  // the primary workflow entry
    bool overwritten = false;
    std::vector<std::string> compliance;  // check_app_bundle of the placed bundle
};

// An upload on its way to "_incoming/<appId>-<stamp>.zuzod", written as it arrives so that no
// upload is held in memory whatever its size. The query's category and app id are checked before
// anything is written, the zip header as soon as its four bytes are in; a refused upload is still
// read to its end and dropped, so that one over the route's limit is answered 413 whatever else is
// wrong with it. The staged file goes when the upload does, unless install_zuzod_bundle took it.
class BundleUpload final : public fdn::http::BodySink {
public:
    BundleUpload(const CatalogContext& ctx, const InstallQuery& query);
    ~BundleUpload() override;
    BundleUpload(const BundleUpload&) = delete;
    BundleUpload& operator=(const BundleUpload&) = delete;

    fdn::http::Task<fdn::Result<>> write(std::string_view piece) override;
    // Removes what was staged, off the I/O threads; for an upload whose body could not be read.
    fdn::http::Task<void> abandon();

private:
    friend fdn::http::Task<fdn::Result<InstalledBundle>> install_zuzod_bundle(CatalogContext&, BundleUpload&);
    fdn::Result<> open_staged();
    fdn::Result<> append(std::string_view bytes);
    // Removes the staged file and lets it go, when there is one.
    void remove_staged();

    const CatalogContext& ctx_;
    std::string category_;
    std::string app_id_;
    bool overwrite_ = false;
    std::optional<fdn::Error> refusal_;  // the first check or write that failed
    std::string head_;                   // the first bytes, up to the zip header's four
    // The staged file, open for writing and locked for as long as the install runs, so that a start
    // of another re-diru on the same agent-apps root sees it is no killed install's and keeps it.
    fdn::FileLock staged_;
    std::string staged_path_;  // empty until the staged file exists
    std::string stamp_;
};

// Removes the staged uploads that installs of processes that ended left in "_incoming", for the
// start, before anything is served: those that no install holds.
void clear_left_uploads(const std::string& agent_apps_root);

// The archive tool's entry listing of an uploaded bundle as entry names: lines trimmed, empty ones
// dropped, "\" turned into "/".
std::vector<std::string> collect_text_lines(std::string_view listing);

// What an uploaded bundle's archive says of its app: the primary workflow entry its manifest names
// ("workflow/main.json" when it names none) and its title (the app id when it has none). Refused
// (422) when the archive cannot be listed, lacks the manifest or that entry, or the manifest is not
// JSON or inflates past kManifestLimit.
struct BundleContents {
    std::string entry;
    std::string title;
};
fdn::Result<BundleContents> read_bundle_contents(const std::string& archive_path, const std::string& app_id);

// The install of a received upload. Refusals carry their status: 422 for the checks of the query,
// the upload and its contents, 409 for the rules of existing apps and the catalog's change guard,
// 500 for file and catalog failures. Staged uploads never outlive a failed request.
fdn::http::Task<fdn::Result<InstalledBundle>> install_zuzod_bundle(CatalogContext& ctx, BundleUpload& upload);

}  // namespace rediru
