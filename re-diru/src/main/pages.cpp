#include "main/pages.hpp"

#include <optional>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"

namespace rediru {

using fdn::http::Response;
using fdn::http::Task;

Task<Response> get_health(fdn::http::Request&) {
    fdn::json::Value body = fdn::json::Value::object();
    body.set("ok", true);
    body.set("service", "re-diru");
    body.set("version", kServiceVersion);
    co_return Response::json(200, body);
}

Task<Response> get_ui_page(const PageContext& ctx, fdn::http::Request&) {
    auto locale = ctx.environment->text("LW_BASE_UI_LOCALE");
    bool english = locale && (*locale == "en" || *locale == "en-US" || *locale == "en-GB");
    std::string_view page = english ? "ui/index.en.html" : "ui/index.html";
    std::string path = join_path(ctx.base_root, page);
    // A file read blocks: keep it off the I/O threads. The read's own failure comes back inside the
    // pool's answer, which fails only when the runtime is stopping (503 in the plain-text form).
    auto read = co_await fdn::http::try_run_blocking(
        [&path] { return std::optional(fdn::read_regular_file(path, kUiPageBound)); });
    if (!read) co_return fdn::http::body_rejection(read.error());
    auto& text = **read;
    std::string reason;
    int status = 500;
    if (!text) {
        reason = text.error().text;
        // A page the service could not read for want of descriptors or memory is there all the same.
        status = shortage_status(text.error(), 500);
    } else if (!fdn::is_valid_utf8(*text)) {
        reason = "stream did not contain valid UTF-8";
    } else {
        Response page = Response::html(200, std::move(*text));
        page.headers.add("Content-Security-Policy", std::string(kPageSecurityPolicy));
        co_return page;
    }
    // A page that cannot be served is answered as plain text, like a request that cannot be read.
    co_return fdn::http::body_rejection(fdn::Error(std::string(page) + " not readable at " + path + ": " + reason, status));
}

}  // namespace rediru
