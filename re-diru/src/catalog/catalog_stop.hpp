#pragma once
// The stop's refusal moment as a catalog change meets it at its write (CatalogStop, context.hpp).
#include <filesystem>

#include "catalog/catalog_file.hpp"
#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru {

// A change's write of the catalog, holding the locks, after its moves: the test seam's pause, then
// the stopping failure (nothing written) when the stop's refusal moment has passed, else
// write_catalog, however long it takes (the change has begun its write, and the stop waits for its
// answer). The caller undoes its moves on any failure.
fdn::Result<> write_changed_catalog(CatalogContext& ctx, const std::filesystem::path& catalog_file,
                                    const LoadedCatalog& loaded, const fdn::json::Value& catalog);

}  // namespace rediru
