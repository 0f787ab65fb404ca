#pragma once
// The service's own two routes: its health and its web page.
#include <memory>
#include <string>
#include <string_view>

#include "foundation/http_server.hpp"
#include "service_core/environment.hpp"

namespace rediru {

inline constexpr std::string_view kServiceVersion = "0.8.28";

// The page's policy: its one inline script and its one style block (by their digests, which both
// delivered pages share), calls to the service itself, nothing else, in no other page's frame.
// Changing either block of ui/index*.html changes its digest here.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'sha256-MfZn7HjlX/OnXiVeyFg4ALVDXshGW6H96w4EFtfumxQ='; "
    "style-src 'sha256-Gofi7QhL59+Sl3BcEAkC4IprYP2ksdQI8tagO/p8+5I='; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

struct PageContext {
    std::string base_root;                           // the host profile's baseRoot
    std::shared_ptr<const Environment> environment;  // LW_BASE_UI_LOCALE, read on every request
};

// GET /api/health: {"ok":true,"service":"re-diru","version":"0.8.28"}.
fdn::http::Task<fdn::http::Response> get_health(fdn::http::Request& req);
// GET /: the page ui/index.html under baseRoot (ui/index.en.html when LW_BASE_UI_LOCALE is exactly
// "en", "en-US" or "en-GB"), read afresh on every request, on the blocking pool; served with
// kPageSecurityPolicy.
fdn::http::Task<fdn::http::Response> get_ui_page(const PageContext& ctx, fdn::http::Request& req);

}  // namespace rediru
