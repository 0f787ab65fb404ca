#pragma once
// The plain JSON replies of the main routes, the health route and the web page.
#include <string>
#include <string_view>

#include "foundation/http_server.hpp"
#include "main/base_state.hpp"

namespace rediru {

inline constexpr std::string_view kServiceVersion = "0.8.28";

// The plain error form: the status with {"error":<message>,"ok":false}, content type application/json.
fdn::http::Response json_error(int status, std::string message);
fdn::http::Response json_error_str(int status, std::string_view message);

// GET /api/health: {"ok":true,"service":"re-diru","version":"0.8.28"}.
fdn::http::Task<fdn::http::Response> get_health(BaseState state, fdn::http::Request& req);
// GET /: the page ui/index.html under baseRoot (ui/index.en.html when LW_BASE_UI_LOCALE is exactly
// "en", "en-US" or "en-GB"), read afresh on every request.
fdn::http::Task<fdn::http::Response> get_ui_page(BaseState state, fdn::http::Request& req);

}  // namespace rediru
