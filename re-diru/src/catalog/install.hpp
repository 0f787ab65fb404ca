#pragma once
// Installing an uploaded zuzod bundle (a zip archive) as an app of the catalog: the checks of the
// query and the upload, staging in "_incoming", the archive's listing and manifest read in the
// process, the rules for apps that exist already, placing "<category>/<appId>/app.zuzod" and the
// new app's catalog entry.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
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

// The whole install of `body`. Refusals carry their status: 422 for the checks of the query, the
// upload and its contents, 409 for the rules of existing apps and the catalog's change guard, 500
// for file and catalog failures. Staged uploads never outlive a failed request.
// The archive tool's entry listing of an uploaded bundle as entry names: lines trimmed, empty ones
// dropped, "\" turned into "/".
std::vector<std::string> collect_text_lines(std::string_view listing);

fdn::http::Task<fdn::Result<InstalledBundle>> install_zuzod_bundle(CatalogContext& ctx, const InstallQuery& query,
                                                                   std::string_view body);

}  // namespace rediru
