/*
 * Builds JSON errors, the health reply and the web page; the page route alone touches the disk,
 * and it answers plain text, not JSON, when the file cannot be served.
 */
#include "main/replies.hpp"

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "main/paths.hpp"

namespace rediru {

using fdn::http::Response;
using fdn::http::Task;

Response json_error(int status, std::string message) {
    fdn::json::Value body = fdn::json::Value::object();
    body.set("ok", false);
    body.set("error", std::move(message));
    return Response::json(status, body);
}

Response json_error_str(int status, std::string_view message) { return json_error(status, std::string(message)); }

Task<Response> get_health(BaseState, fdn::http::Request&) {
    fdn::json::Value body = fdn::json::Value::object();
    body.set("ok", true);
    body.set("service", "re-diru");
    body.set("version", kServiceVersion);
    co_return Response::json(200, body);
}

Task<Response> get_ui_page(BaseState state, fdn::http::Request&) {
    auto locale = env_text("LW_BASE_UI_LOCALE");
    bool english = locale && (*locale == "en" || *locale == "en-US" || *locale == "en-GB");
    std::string_view page = english ? "ui/index.en.html" : "ui/index.html";
    const std::string& root = state.host_profile->base_root;
    // A slash is added where one is lacking: "/srv" and "/srv/" both give "/srv/ui/index.html",
    // and an empty root leaves a relative path.
    std::string path = root.empty() ? std::string(page)
                       : root.back() == '/' ? root + std::string(page)
                                            : root + "/" + std::string(page);
    // path can be captured by reference because it lives in the coroutine frame, which stays in
    // place until the awaited read is done.
    auto text = co_await fdn::http::run_blocking([&path] { return fdn::read_file(path); });
    std::string reason;
    if (!text) {
        reason = text.error().text;
    } else if (!fdn::is_valid_utf8(*text)) {
        reason = "stream did not contain valid UTF-8";
    } else {
        co_return Response::html(200, std::move(*text));
    }
    // A failed read and invalid UTF-8 both end here; reason tells them apart.
    co_return Response::text(500, std::string(page) + " not readable at " + path + ": " + reason);
}

}  // namespace rediru
