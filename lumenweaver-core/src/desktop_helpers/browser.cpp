/*
 * Sends web addresses to the system's handler, for a caller that wants the result at once or for a
 * page that asked for a new window. Both paths meet in open_external_url, which gives a failure
 * its fixed prefix. The page path filters the address first, then leaves the opening and the
 * failure dialog to a pool worker, so the page's thread waits for neither.
 */
#include "desktop_helpers/browser.hpp"

#include "desktop_helpers/shell_tasks.hpp"
#include "platform/desktop_roles.hpp"

namespace lwcore {

fdn::Result<void> open_external_url(SystemOpener& app, std::string_view url) {
    if (auto opened = app.open_url(url); !opened) return fdn::fail(fdn::Error::context("cannot open Rovoze website", opened.error()));
    return {};
}

fdn::Result<fdn::json::Value> open_login_page(SystemOpener& app, const std::optional<std::string>& identity_origin) {
    if (!identity_origin) return fdn::fail("Core session broker is not running");
    std::string origin = *identity_origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    TRY(open_external_url(app, origin + "/?core_auth=1"));
    return fdn::json::Value::ordered_object().set("ok", true).set("urlKind", "core_auth_login");
}

NewWindowHandler open_new_window_in_browser(std::shared_ptr<fdn::http::WorkerPool> pool) {
    return [pool = std::move(pool)](const DesktopRoles& desktop, const std::string&, const std::string& url) {
        if (!is_external_web_url(url)) return;
        // A pool that is stopping, or a desktop that is ending, opens nothing: the shell is on its way out.
        (void)start_blocking_task(shell_tasks(desktop, pool), [roles = desktop, url] {
            auto opened = open_external_url(roles.opener, url);
            if (!opened) (void)roles.dialogs.message_dialog({.title = "Could not open browser", .message = opened.error().text});
        });
    };
}

}  // namespace lwcore
