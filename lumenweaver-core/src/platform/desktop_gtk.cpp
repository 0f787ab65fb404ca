// The desktop on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: making it from its roles and ending
// it, its window table, the one web context of the process and the local page origin served on it.
// Each role's members are in desktop_gtk_<role>.cpp.
#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {

// The scheme handler is registered once on the process's one web context; each request is answered
// with the pages of the desktop whose view asked (see attach_desktop_content), so a view never sees
// another desktop's pages.
void serve_local_page(WebKitURISchemeRequest* request, gpointer) {
    const DesktopContent* content = nullptr;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        if (auto* held = static_cast<std::shared_ptr<const DesktopContent>*>(g_object_get_data(G_OBJECT(view), kContentKey)))
            content = held->get();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto key = uri ? local_page_key(uri) : std::nullopt;
    auto page = (content && content->serve_page && key) ? content->serve_page(*key) : std::nullopt;
    if (!page || !page->has_value()) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", key ? key->c_str() : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const ServedPage& served = **page;
    auto* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime = served.content_type.substr(0, served.content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The one web context of the process, with the local page scheme registered on it. The default
// context would keep its data under folders named after the program beside the product's own.
WebKitWebContext* shared_web_context(const std::optional<WebStorageFolders>& storage) {
    static WebKitWebContext* const web = [&] {
        WebKitWebContext* made = nullptr;
        if (storage) {
            WebKitWebsiteDataManager* data =
                webkit_website_data_manager_new("base-data-directory", storage->data.c_str(), "base-cache-directory",
                                                storage->cache.c_str(), nullptr);
            made = webkit_web_context_new_with_website_data_manager(data);
            g_object_unref(data);
        } else {
            made = webkit_web_context_get_default();
        }
        const std::string scheme(kLocalPageScheme);
        webkit_web_context_register_uri_scheme(made, scheme.c_str(), serve_local_page, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return made;
    }();
    return web;
}

}  // namespace

void attach_desktop_content(WebKitWebView* view, const std::shared_ptr<const DesktopContent>& content) {
    // The view holds its own reference: a request still pending when the desktop ends finds the
    // content it was made for, not a freed one.
    g_object_set_data_full(G_OBJECT(view), kContentKey, new std::shared_ptr<const DesktopContent>(content),
                           [](gpointer held) { delete static_cast<std::shared_ptr<const DesktopContent>*>(held); });
}

GtkWindowTable::GtkWindowTable(Desktop& whole, std::shared_ptr<const DesktopContent> shown,
                               const std::optional<WebStorageFolders>& storage)
    : desktop(whole), content(std::move(shown)) {
    web = shared_web_context(storage);
    // Made once for the process, as the web context is.
    static WebKitUserContentFilter* const rules = outside_document_rules(
        storage ? storage->cache / "window-rules"
                : std::filesystem::path(g_get_user_cache_dir()) / "lumenweaver" / "window-rules");
    outside_rules = rules;
    auto* pixels = g_bytes_new(content->window_icon_rgba.data(), content->window_icon_rgba.size());
    icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(icon);
}

GtkWindowTable::~GtkWindowTable() {
    destroy_windows();
    if (icon) g_object_unref(icon);
}

void GtkWindowTable::destroy_windows() {
    exiting = true;
    for (auto& [l, w] : windows)
        if (w->window) gtk_widget_destroy(w->window);
    windows.clear();
}

GtkWin* GtkWindowTable::find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

GtkDesktop::GtkDesktop(std::shared_ptr<const DesktopContent> content, const std::optional<WebStorageFolders>& storage)
    : GtkTableHolder{GtkWindowTable(*this, std::move(content), storage)},
      GtkEventLoop(table),
      GtkWindowHost(table),
      GtkWindowControls(table),
      GtkMenuHost(table),
      GtkDialogHost(table),
      GtkPageBridge(table),
      GtkSystemOpener(table.content->child_environment) {}

GtkDesktop::~GtkDesktop() {
    // No role has ended yet: work on other threads that may still reach one is refused from now on,
    // what waits for the loop is let go, and what runs is waited for.
    table.work->close();
    close_loop();
    table.work->wait_idle();
    table.destroy_windows();
}

}  // namespace lwcore::gtk_desktop

namespace lwcore {

void present_error_dialog(std::string_view title, std::string_view text) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(d), std::string(title).c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration();
}

fdn::Result<std::unique_ptr<Desktop>> make_gtk_desktop(std::shared_ptr<const DesktopContent> content,
                                                       std::optional<WebStorageFolders> storage) {
    if (!gtk_init_check(nullptr, nullptr)) return fdn::fail("cannot open the display");
    return std::unique_ptr<Desktop>(std::make_unique<gtk_desktop::GtkDesktop>(std::move(content), storage));
}

}  // namespace lwcore
