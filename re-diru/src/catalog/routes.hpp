#pragma once
// The app catalog's routes, each bound by the service's route table with the catalog's context.
#include "catalog/context.hpp"
#include "foundation/http_server.hpp"

namespace rediru {

// POST /api/zuzod/install?appId=&category=&overwrite= with the bundle as the raw body.
fdn::http::Task<fdn::http::Response> post_zuzod_install_route(CatalogContext& ctx, fdn::http::Request& req);
// POST /api/services/:id/start
fdn::http::Task<fdn::http::Response> start_registry_service_route(CatalogContext& ctx, fdn::http::Request& req);
// GET /api/factory/summary
fdn::http::Task<fdn::http::Response> get_factory_summary_route(CatalogContext& ctx, fdn::http::Request& req);
// POST /api/curation/zuzod/archive with {"appIds":[...]}
fdn::http::Task<fdn::http::Response> post_curation_archive_route(CatalogContext& ctx, fdn::http::Request& req);
// POST /api/curation/zuzod/restore with {"appIds":[...]}
fdn::http::Task<fdn::http::Response> restore_catalog_apps_route(CatalogContext& ctx, fdn::http::Request& req);
// GET /api/curation/zuzod/archived
fdn::http::Task<fdn::http::Response> list_archived_apps_route(CatalogContext& ctx, fdn::http::Request& req);
// GET /api/apps (and, behind the capability gate, GET /api/rovoze/apps)
fdn::http::Task<fdn::http::Response> get_apps_route(CatalogContext& ctx, fdn::http::Request& req);

}  // namespace rediru
