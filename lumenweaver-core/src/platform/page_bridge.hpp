#pragma once
// The bridge between the shell and the pages its windows show: page calls coming in, desktop events
// and scripts going out, and pictures of a page.
//
// Threads: every member is called on the loop thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/desktop_types.hpp"

namespace lwcore {

// A page's call as the webview hands it over, before any check.
struct PageCall {
    std::string command;
    std::string args_json;
    // The page sent raw bytes (an ArrayBuffer or typed array) instead of an argument object; they carry
    // no named arguments.
    bool bytes = false;
};

// Who made a page call, as only the native side knows it: the window's label and the committed
// top-level URI of its webview (empty for a window that is gone). Only script of the top frame's page
// reaches the channel: a frame inside the page has no channel of its own, and one of another origin
// cannot reach the top page's, so that URI names the caller's origin.
struct PageCallSite {
    std::string window_label;
    std::string page_url;
};

// Receives a page call's JSON reply text or its error text; the page hears it when it runs on the
// loop thread.
using PageReply = std::function<void(fdn::Result<std::string>)>;
// Decides and answers every page call (loop thread). Without one, every call is unknown.
using PageCallHandler = std::function<void(const DesktopRoles&, const PageCallSite&, PageCall, PageReply)>;
using ScriptResult = std::function<void(fdn::Result<std::string>)>;

class PageBridge {
public:
    virtual void set_page_call_handler(PageCallHandler handler) = 0;
    // Sends a desktop event with a JSON payload to one window, or to every window.
    virtual void emit(std::string_view event, std::string_view payload_json,
                      std::optional<std::string_view> label = std::nullopt) = 0;
    // Runs an async function body in the window's page and answers its JSON-encoded result.
    virtual void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) = 0;
    // Writes a PNG picture of the window's page.
    virtual void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) = 0;

protected:
    ~PageBridge() = default;
};

// Hands a page call to the desktop's handler; "Command {} not found" when it has none.
void dispatch_page_call(Desktop& desktop, const PageCallHandler& handler, PageCallSite site, PageCall call,
                        PageReply reply);

}  // namespace lwcore
