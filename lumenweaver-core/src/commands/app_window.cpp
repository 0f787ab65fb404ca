// App windows for Flow workbenches: a Flow page opens one of its agent apps in a window of its own, on
// the same backend. The task has no blocking work: it checks the request and builds the window on the
// loop thread.
#include "commands/command_handlers.hpp"
#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "windows/bridge_scripts.hpp"
#include "desktop_helpers/browser.hpp"

namespace lwcore {

namespace {

constexpr std::size_t kMaxTextScalars = 200;

// A string member of an object payload, cut to 200 scalar values; empty for anything else.
std::string payload_text(const std::optional<json::Value>& payload, std::string_view name) {
    const json::Value* v = payload ? payload->find(name) : nullptr;
    return v && v->is_string() ? fdn::utf8_prefix(v->as_string(), kMaxTextScalars) : std::string();
}

json::Value refusal(std::string_view error) {
    return json::Value::ordered_object().set("ok", false).set("error", error);
}

}  // namespace

fdn::Result<void> open_app_window_command(const WorkbenchPart& part, Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    const WorkbenchRegistration& r = caller.registration;
    if (r.kind != "flow") {
        in.answer(refusal("app windows are a Flow feature"));
        return {};
    }
    // Only a non-negative integer names a port, and only its low 16 bits count.
    std::uint16_t port = r.port;
    if (const json::Value* p = payload ? payload->find("port") : nullptr; p && p->is_u64())
        port = static_cast<std::uint16_t>(p->as_u64());
    if (port != r.port) {
        in.answer(refusal("app windows may only open on the caller's own backend"));
        return {};
    }
    const std::string app_id = payload_text(payload, "appId");
    const std::string instance_id = payload_text(payload, "instanceId");
    std::string title = payload_text(payload, "title");
    if (title.empty()) title = "Agent App";

    const std::uint32_t number = next_app_window_number(*part.bridge);
    const std::string label = "flowapp-" + std::to_string(port) + "-" + std::to_string(number);
    std::string address = "http://127.0.0.1:" + std::to_string(port) + "/app-browser/?focus=1";
    if (!app_id.empty()) address += "&appId=" + fdn::http::form_encode(app_id);
    if (!instance_id.empty()) address += "&instanceId=" + fdn::http::form_encode(instance_id);
    auto url = fdn::parse_url(address);
    if (!url) return fdn::fail(fdn::Error::context("bad url", url.error()));

    WindowOptions window;
    window.label = label;
    window.url = url->serialize();
    window.title = title;
    window.width = 1120;
    window.height = 780;
    window.min_width = 720;
    window.min_height = 480;
    window.scripts = {std::string(confirm_dialog_script())};
    window.on_new_window = open_new_window_in_browser(in.tasks.pool);
    if (auto created = in.tasks.windows.create_window(window); !created)
        return fdn::fail(fdn::Error::context("cannot create app window", created.error()));
    // The app's own page title does not replace the one asked for.
    (void)in.tasks.windows.set_window_title(label, title);
    in.answer(json::Value::ordered_object().set("ok", true).set("windowId", label).set("port", port));
    return {};
}

}  // namespace lwcore
