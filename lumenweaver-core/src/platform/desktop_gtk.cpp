// The desktop layer on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator. The only file that includes
// the toolkit's headers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "platform/desktop_gtk.hpp"

namespace lwcore {

namespace {

constexpr const char* kChannel = "lw";

// The scheme handler is registered once per process on the default web context; it serves the
// pages of the most recent desktop.
std::atomic<const DesktopContent*> g_served_content{nullptr};

void serve_local_page(WebKitURISchemeRequest* request, gpointer) {
    const DesktopContent* content = g_served_content.load();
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

class GtkDesktop;

struct GtkWin {
    GtkDesktop* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    std::string committed_uri;
    // A menu bar of the window's own in place of the application's.
    std::optional<std::vector<MenuItem>> own_menu;
    GtkWidget* popup = nullptr;
    bool devtools_open = false;
    NewWindowHandler on_new_window;
    // The shell gave the window its title: the page's own title no longer replaces it.
    bool title_fixed = false;
};

// A tray icon that a page created; its picture is a file the indicator loads by name.
struct PageTray {
    AppIndicator* indicator = nullptr;
    std::optional<Image> icon;
    std::string icon_file;
    unsigned serial = 0;
};

// The folder the indicators load their pictures from.
std::string tray_icon_folder() { return std::string(g_get_user_runtime_dir()) + "/lumenweaver-icons"; }

// Where no tray host runs, the indicator shows a status icon instead and looks for its icon folder
// among the icon theme's search paths; while the folder is not there it reads on past the end of
// that list. So the folder is put there before an indicator is made.
void add_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count; ++i) present = present || dir == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Ids reach file and indicator names: anything but letters, digits, "-" and "_" becomes "_".
std::string name_safe(std::string_view id) {
    std::string out;
    for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    return out;
}

class GtkDesktop final : public Desktop {
public:
    GtkDesktop(std::shared_ptr<const DesktopContent> content, const std::optional<WebStorageFolders>& storage)
        : content_(std::move(content)) {
        loop_thread_ = std::this_thread::get_id();
        g_served_content.store(content_.get());
        web_ = shared_web_context(storage);
        auto* pixels = g_bytes_new(content_->window_icon_rgba.data(), content_->window_icon_rgba.size());
        icon_ = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
        g_bytes_unref(pixels);
        gtk_window_set_default_icon(icon_);
    }

    ~GtkDesktop() override {
        exiting_ = true;
        for (auto& [l, w] : windows_)
            if (w->window) gtk_widget_destroy(w->window);
        windows_.clear();
        if (tray_) g_object_unref(tray_);
        for (auto& [id, t] : page_trays_) {
            if (t.indicator) g_object_unref(t.indicator);
            if (!t.icon_file.empty()) ::unlink(t.icon_file.c_str());
        }
        if (icon_) g_object_unref(icon_);
    }

    int run(RunEventHandler handler) override {
        run_handler_ = std::move(handler);
        post([this] {
            RunEvent ev{RunEventKind::Ready, std::nullopt, false};
            if (run_handler_) run_handler_(*this, ev);
        });
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        return exit_code_;
    }

    void post(std::function<void()> work) override {
        auto* heap = new std::function<void()>(std::move(work));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void exit(int code) override {
        post([this, code] { request_exit(code); });
    }

    fdn::Result<void> create_window(const WindowOptions& o) override {
        if (o.label.empty()) return fdn::fail("a window needs a label");
        if (windows_.contains(o.label)) return fdn::fail("a window labelled " + o.label + " already exists");
        if (!shell_window_may_show(o.url)) return fdn::fail("windows may not show " + o.url);
        auto w = std::make_unique<GtkWin>();
        w->owner = this;
        w->label = o.label;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
        gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
        gtk_window_set_icon(GTK_WINDOW(w->window), icon_);
        if (o.min_width > 0 || o.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = o.min_width;
            hints.min_height = o.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        w->on_new_window = o.on_new_window;
        w->accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        for (const std::string& script : content_->page_scripts) {
            WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
        }
        for (const std::string& script : o.scripts) {
            WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::lw", G_CALLBACK(on_page_message), w.get());
        w->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, TRUE);

        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), w.get());
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());

        gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        GtkWin* raw = w.get();
        windows_.emplace(o.label, std::move(w));
        rebuild_menubar(*raw);
        webkit_web_view_load_uri(raw->view, o.url.c_str());
        gtk_widget_show_all(raw->box);
        if (o.visible) {
            gtk_widget_show(raw->window);
            if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
        }
        return {};
    }

    bool has_window(std::string_view label) const override { return find(label) != nullptr; }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [l, w] : windows_) out.push_back(l);
        return out;
    }

    std::optional<std::string> window_url(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        return w->committed_uri;
    }

    std::optional<std::string> window_title(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
        return std::string(t ? t : "");
    }

    fdn::Result<void> set_window_title(std::string_view label, std::string_view title) override {
        auto* w = find(label);
        if (!w) return fdn::fail("no window labelled " + std::string(label));
        w->title_fixed = true;
        gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
        return {};
    }

    void unminimize_window(std::string_view label) override {
        if (auto* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
    }

    bool is_window_visible(std::string_view label) const override {
        auto* w = find(label);
        return w && gtk_widget_get_visible(w->window);
    }

    fdn::Result<void> navigate(std::string_view label, std::string_view url) override {
        auto* w = find(label);
        if (!w) return fdn::fail("no window labelled " + std::string(label));
        if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
        webkit_web_view_load_uri(w->view, std::string(url).c_str());
        return {};
    }

    void show_window(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_show(w->window);
    }

    void hide_window(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_hide(w->window);
    }

    void focus_window(std::string_view label) override {
        if (auto* w = find(label)) {
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    }

    void close_window(std::string_view label) override {
        auto* w = find(label);
        if (!w) return;
        if (!close_requested(*w)) gtk_widget_destroy(w->window);
    }

    void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) override {
        for (auto& [l, w] : windows_) {
            if (label && l != *label) continue;
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(std::string(event).c_str()));
            g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
            static constexpr const char* body =
                "if (window.__LUMENWEAVER_EMIT__) window.__LUMENWEAVER_EMIT__(name, payload);";
            webkit_web_view_call_async_javascript_function(w->view, body, -1, g_variant_builder_end(&b), nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
        }
    }

    void set_menu_bar(std::vector<MenuItem> items) override {
        menu_bar_ = std::move(items);
        for (auto& [l, w] : windows_) rebuild_menubar(*w);
    }

    fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) override {
        if (!tray_) {
            // The indicator takes its icon from a folder; the picture is written once per user.
            std::string dir = std::string(g_get_user_runtime_dir()) + "/lumenweaver-icons";
            mkdir(dir.c_str(), 0700);
            std::string file = dir + "/lumenweaver-tray.png";
            {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(content_->icon_png.data()),
                          static_cast<std::streamsize>(content_->icon_png.size()));
                if (!out) return fdn::fail("cannot write the tray icon " + file);
            }
            add_icon_search_path(dir);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            tray_ = app_indicator_new_with_path(content_->identifier.c_str(), "lumenweaver-tray",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
#pragma GCC diagnostic pop
        }
        app_indicator_set_title(tray_, tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(menu), items, nullptr, {});
        gtk_widget_show_all(menu);
        app_indicator_set_menu(tray_, GTK_MENU(menu));
        app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void set_menu_handler(MenuHandler handler) override { menu_handler_ = std::move(handler); }
    void set_window_event_handler(WindowEventHandler handler) override { window_handler_ = std::move(handler); }
    void set_page_call_handler(PageCallHandler handler) override { page_call_handler_ = std::move(handler); }

    std::optional<std::size_t> message_dialog(const MessageDialogOptions& o) override {
        return on_loop<std::optional<std::size_t>>([&]() -> std::optional<std::size_t> {
            GtkMessageType type = o.kind == MessageDialogOptions::Kind::Error     ? GTK_MESSAGE_ERROR
                                  : o.kind == MessageDialogOptions::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                                  : GTK_MESSAGE_INFO;
            GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
            gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
            std::vector<std::string> buttons = o.buttons.empty() ? std::vector<std::string>{"OK"} : o.buttons;
            for (std::size_t i = 0; i < buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
            gint response = gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
            if (response < 0) return std::nullopt;
            return static_cast<std::size_t>(response);
        });
    }

    std::optional<std::vector<std::string>> pick(const PickerOptions& o) override {
        return on_loop<std::optional<std::vector<std::string>>>([&]() -> std::optional<std::vector<std::string>> {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                o.title.c_str(), nullptr,
                o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), o.multiple);
            if (o.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), o.start_folder->c_str());
            std::optional<std::vector<std::string>> out;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                out.emplace();
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
                for (GSList* f = files; f; f = f->next) {
                    out->emplace_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            }
            g_object_unref(chooser);
            return out;
        });
    }

    fdn::Result<void> open_url(std::string_view url) override { return spawn_detached({"xdg-open", std::string(url)}); }

    fdn::Result<void> open_path(std::string_view path, bool reveal) override {
        std::string p(path);
        if (p.empty() || p.front() != '/') return fdn::fail("path must be absolute");
        if (!reveal) {
            TRY(check_openable_without_running(p));
            return spawn_detached({"xdg-open", p});
        }
        if (show_items_over_dbus(p)) return {};
        auto slash = p.rfind('/');
        return spawn_detached({"xdg-open", slash == 0 ? std::string("/") : p.substr(0, slash)});
    }

    void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) override {
        auto* w = find(label);
        if (!w) return done(fdn::fail("no window labelled " + std::string(label)));
        std::string body = "return JSON.stringify(await (async () => {\n" + std::string(function_body) + "\n})());";
        auto* heap = new ScriptResult(std::move(done));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer p) {
                std::unique_ptr<ScriptResult> cb(static_cast<ScriptResult*>(p));
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
                if (!v) {
                    std::string text = err ? err->message : "script failed";
                    if (err) g_error_free(err);
                    return (*cb)(fdn::fail(text));
                }
                std::string out;
                if (jsc_value_is_string(v)) {
                    char* s = jsc_value_to_string(v);
                    out = s ? s : "";
                    g_free(s);
                } else {
                    out = "null";
                }
                g_object_unref(v);
                (*cb)(std::move(out));
            },
            heap);
    }

    void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) override {
        auto* w = find(label);
        if (!w) return done(fdn::fail("no window labelled " + std::string(label)));
        struct Job {
            std::string path;
            std::function<void(fdn::Result<void>)> done;
        };
        auto* job = new Job{std::move(path), std::move(done)};
        webkit_web_view_get_snapshot(
            w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Job> j(static_cast<Job*>(p));
                GError* err = nullptr;
                cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
                if (!s) {
                    std::string text = err ? err->message : "snapshot failed";
                    if (err) g_error_free(err);
                    return j->done(fdn::fail(text));
                }
                auto rc = cairo_surface_write_to_png(s, j->path.c_str());
                cairo_surface_destroy(s);
                if (rc != CAIRO_STATUS_SUCCESS) return j->done(fdn::fail("cannot write " + j->path));
                j->done({});
            },
            job);
    }

    std::optional<WindowState> window_state(std::string_view label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        GtkWindow* win = GTK_WINDOW(w->window);
        WindowState s;
        const char* t = gtk_window_get_title(win);
        s.title = t ? t : "";
        const int scale = gtk_widget_get_scale_factor(w->window);
        s.scale_factor = scale;
        auto physical = [scale](int x, int y, int wd, int ht) { return Rect{{x * scale, y * scale}, {wd * scale, ht * scale}}; };
        int x = 0, y = 0, wd = 0, ht = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &wd, &ht);
        s.inner = physical(x, y, wd, ht);
        s.outer = s.inner;
        GdkWindowState state{};
        if (GdkWindow* gw = gtk_widget_get_window(w->window)) {
            gdk_window_get_origin(gw, &x, &y);
            s.inner.position = {x * scale, y * scale};
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gw, &frame);
            s.outer = physical(frame.x, frame.y, frame.width, frame.height);
            state = gdk_window_get_state(gw);
        }
        GtkAllocation view{};
        gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
        s.webview = physical(view.x, view.y, view.width, view.height);
        s.visible = gtk_widget_get_visible(w->window);
        s.focused = gtk_window_is_active(win);
        s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.maximized = gtk_window_is_maximized(win);
        s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        s.decorated = gtk_window_get_decorated(win);
        s.resizable = gtk_window_get_resizable(win);
        s.maximizable = s.resizable;
        s.minimizable = true;
        s.closable = gtk_window_get_deletable(win);
        s.enabled = gtk_widget_is_sensitive(w->window);
        s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &theme, nullptr);
        const bool dark_theme = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark"));
        s.theme = prefer_dark || dark_theme ? "dark" : "light";
        g_free(theme);
        return s;
    }

    void window_command(std::string_view label, WindowCommand command) override {
        auto* w = find(label);
        if (!w) return;
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkWindow* gw = gtk_widget_get_window(w->window);
        const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState{};
        auto edit = [w](const char* name) { webkit_web_view_execute_editing_command(w->view, name); };
        switch (command) {
            case WindowCommand::Minimize: return gtk_window_iconify(win);
            case WindowCommand::ToggleMaximize:
                if (!gtk_window_get_resizable(win)) return;
                return gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
            case WindowCommand::ToggleFullscreen:
                return (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(win) : gtk_window_fullscreen(win);
            case WindowCommand::ToggleDevtools: {
                WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
                w->devtools_open ? webkit_web_inspector_close(inspector) : webkit_web_inspector_show(inspector);
                w->devtools_open = !w->devtools_open;
                return;
            }
            case WindowCommand::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
            case WindowCommand::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
            case WindowCommand::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
            case WindowCommand::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
            case WindowCommand::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
            case WindowCommand::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        }
    }

    fdn::Result<void> start_dragging(std::string_view label) override {
        auto* w = find(label);
        if (!w) return fdn::fail("no window labelled " + std::string(label));
        GdkWindow* gw = gtk_widget_get_window(w->window);
        if (!gw || !gtk_widget_get_visible(w->window)) return fdn::fail("the window " + std::string(label) + " is not shown");
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return fdn::fail("there is no pointer to drag the window with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The page's mouse press is still down: the window manager takes the move from here.
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    }

    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m) continue;
            MonitorInfo info;
            const int scale = gdk_monitor_get_scale_factor(m);
            GdkRectangle area{}, work{};
            gdk_monitor_get_geometry(m, &area);
            gdk_monitor_get_workarea(m, &work);
            info.area = {{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}};
            info.work_area = {{work.x * scale, work.y * scale}, {work.width * scale, work.height * scale}};
            info.scale_factor = scale;
            info.primary = gdk_monitor_is_primary(m);
            const char* model = gdk_monitor_get_model(m);
            info.name = model ? model : "";
            out.push_back(std::move(info));
        }
        return out;
    }

    std::optional<Point> cursor_position() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::nullopt;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
        return Point{x * scale, y * scale};
    }

    void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) override {
        auto* w = find(label);
        if (!w) return;
        w->own_menu = std::move(items);
        rebuild_menubar(*w);
    }

    void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) override {
        auto* w = find(label);
        GdkWindow* gw = w ? gtk_widget_get_window(w->window) : nullptr;
        if (!gw) return;
        if (w->popup) gtk_widget_destroy(w->popup);
        w->popup = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(w->popup), items, nullptr, w->label);
        gtk_widget_show_all(w->popup);
        gtk_menu_attach_to_widget(GTK_MENU(w->popup), w->window, nullptr);
        GdkRectangle where{0, 0, 1, 1};
        if (at) {
            const int scale = gtk_widget_get_scale_factor(w->window);
            where.x = at->x / scale;
            where.y = at->y / scale;
        } else {
            GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
            if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
                gdk_window_get_device_position(gw, pointer, &where.x, &where.y, nullptr);
        }
        gtk_menu_popup_at_rect(GTK_MENU(w->popup), gw, &where, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    fdn::Result<void> put_tray(const TrayState& t) override {
        const std::string dir = tray_icon_folder();
        mkdir(dir.c_str(), 0700);
        PageTray& tray = page_trays_[t.id];
        const bool new_picture = !tray.indicator || !(tray.icon ? t.icon && t.icon->width == tray.icon->width &&
                                                                      t.icon->height == tray.icon->height &&
                                                                      t.icon->rgba == tray.icon->rgba
                                                                : !t.icon);
        std::string name;
        if (new_picture) {
            // The indicator loads a picture by name and keeps it: each new picture gets a new name.
            name = "lumenweaver-tray-" + name_safe(t.id) + "-" + std::to_string(++tray.serial);
            const std::string file = dir + "/" + name + ".png";
            TRY(write_tray_picture(t.icon, file));
            if (!tray.icon_file.empty()) ::unlink(tray.icon_file.c_str());
            tray.icon_file = file;
            tray.icon = t.icon;
        }
        if (!tray.indicator) {
            add_icon_search_path(dir);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            tray.indicator = app_indicator_new_with_path((content_->identifier + "." + name_safe(t.id)).c_str(),
                                                         name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                         dir.c_str());
#pragma GCC diagnostic pop
        } else if (new_picture) {
            app_indicator_set_icon_full(tray.indicator, name.c_str(), t.tooltip.c_str());
        }
        app_indicator_set_title(tray.indicator, t.tooltip.c_str());
        app_indicator_set_label(tray.indicator, t.title.c_str(), t.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(menu), t.menu, nullptr, {});
        gtk_widget_show_all(menu);
        app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
        app_indicator_set_status(tray.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }

    void remove_tray(std::string_view id) override {
        auto it = page_trays_.find(id);
        if (it == page_trays_.end()) return;
        if (it->second.indicator) g_object_unref(it->second.indicator);
        if (!it->second.icon_file.empty()) ::unlink(it->second.icon_file.c_str());
        page_trays_.erase(it);
    }

    fdn::Result<Image> decode_png(std::string_view bytes) const override {
        auto size = png_size(bytes);
        if (!size) return fdn::fail("the image is not a PNG picture");
        // Checked before decoding: a small file can declare a picture of many gigabytes.
        if (size->width > kMaxImageSide || size->height > kMaxImageSide)
            return fdn::fail("the image is larger than " + std::to_string(kMaxImageSide) + " pixels on a side");
        GError* err = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
        if (!loader) return fdn::fail(gerror_text("cannot decode the PNG picture", err));
        const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
        // A loader is always closed, also after a failed write.
        const bool closed = gdk_pixbuf_loader_close(loader, written ? &err : nullptr);
        GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!decoded) {
            g_object_unref(loader);
            return fdn::fail(gerror_text("cannot decode the PNG picture", err));
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                              : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        g_object_unref(loader);
        Image image{static_cast<unsigned>(gdk_pixbuf_get_width(pixbuf)), static_cast<unsigned>(gdk_pixbuf_get_height(pixbuf)), {}};
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        image.rgba.reserve(std::size_t(image.width) * image.height * 4);
        for (unsigned row = 0; row < image.height; ++row) {
            const guchar* start = pixels + std::size_t(row) * stride;
            image.rgba.insert(image.rgba.end(), start, start + std::size_t(image.width) * 4);
        }
        g_object_unref(pixbuf);
        return image;
    }

private:
    static std::string gerror_text(std::string_view what, GError* err) {
        std::string text(what);
        if (err) {
            text += ": ";
            text += err->message;
            g_error_free(err);
        }
        return text;
    }

    // The page's picture, or the shell's own when it gave none.
    fdn::Result<void> write_tray_picture(const std::optional<Image>& icon, const std::string& file) {
        if (!icon) {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content_->icon_png.data()),
                      static_cast<std::streamsize>(content_->icon_png.size()));
            if (!out) return fdn::fail("cannot write the tray icon " + file);
            return {};
        }
        if (icon->rgba.size() != std::size_t(icon->width) * icon->height * 4 || icon->width == 0)
            return fdn::fail("the tray icon has no pixels");
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                     static_cast<int>(icon->width * 4), nullptr, nullptr);
        GError* err = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
        g_object_unref(pixbuf);
        if (!saved) return fdn::fail(gerror_text("cannot write the tray icon " + file, err));
        return {};
    }

    GtkWin* find(std::string_view label) const {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    template <class T>
    T on_loop(std::function<T()> work) {
        if (std::this_thread::get_id() == loop_thread_) return work();
        std::promise<T> promise;
        auto future = promise.get_future();
        post([&] { promise.set_value(work()); });
        return future.get();
    }

    // True when the close was prevented.
    bool close_requested(GtkWin& w) {
        WindowEvent ev{WindowEventKind::CloseRequested, w.label, false};
        if (window_handler_) window_handler_(*this, ev);
        return ev.prevent_close;
    }

    void request_exit(std::optional<int> code) {
        if (exiting_) return;
        RunEvent ev{RunEventKind::ExitRequested, code, false};
        if (run_handler_) run_handler_(*this, ev);
        if (ev.prevent_exit) return;
        exiting_ = true;
        RunEvent exit_ev{RunEventKind::Exit, std::nullopt, false};
        if (run_handler_) run_handler_(*this, exit_ev);
        exit_code_ = code.value_or(0);
        if (loop_) g_main_loop_quit(loop_);
    }

    void rebuild_menubar(GtkWin& w) {
        if (w.menubar) {
            gtk_widget_destroy(w.menubar);
            w.menubar = nullptr;
        }
        const std::vector<MenuItem>& items = w.own_menu ? *w.own_menu : menu_bar_;
        if (items.empty()) return;
        w.menubar = gtk_menu_bar_new();
        fill_menu(GTK_MENU_SHELL(w.menubar), items, w.accel, w.label);
        gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(w.menubar);
    }

    void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                   const std::string& window_label) {
        for (const auto& m : items) {
            GtkWidget* item = nullptr;
            switch (m.kind) {
                case MenuItem::Kind::Separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Submenu: {
                    item = gtk_menu_item_new_with_mnemonic(m.text.c_str());
                    GtkWidget* sub = gtk_menu_new();
                    if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
                    fill_menu(GTK_MENU_SHELL(sub), m.items, accel, window_label);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                    break;
                }
                case MenuItem::Kind::Check:
                    item = gtk_check_menu_item_new_with_mnemonic(m.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), m.checked);
                    break;
                case MenuItem::Kind::Action:
                    item = gtk_menu_item_new_with_mnemonic(m.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(item, m.enabled);
            if (m.kind == MenuItem::Kind::Action || m.kind == MenuItem::Kind::Check) {
                g_object_set_data_full(G_OBJECT(item), "lw-id", g_strdup(m.id.c_str()), g_free);
                if (m.on_activate) {
                    g_object_set_data_full(G_OBJECT(item), "lw-activate", new MenuAction{m.on_activate, window_label},
                                           [](gpointer p) { delete static_cast<MenuAction*>(p); });
                }
                g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
                if (accel && !m.accelerator.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(toolkit_accelerator(m.accelerator).c_str(), &key, &mods);
                    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
                }
            }
            gtk_menu_shell_append(shell, item);
        }
    }

    static bool show_items_over_dbus(const std::string& path) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            if (err) g_error_free(err);
            return false;
        }
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) {
            g_object_unref(bus);
            return false;
        }
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
        g_free(uri);
        g_object_unref(bus);
        if (!reply) {
            if (err) g_error_free(err);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    struct MenuAction {
        std::function<void(Desktop&, const std::string&)> run;
        std::string window_label;
    };

    static void on_menu_item(GtkMenuItem* item, gpointer self) {
        auto* d = static_cast<GtkDesktop*>(self);
        if (auto* action = static_cast<MenuAction*>(g_object_get_data(G_OBJECT(item), "lw-activate"))) {
            // A copy: the action may rebuild the menu that owns this item.
            auto run = action->run;
            const std::string label = action->window_label;
            return run(*d, label);
        }
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lw-id"));
        if (d->menu_handler_ && id) d->menu_handler_(*d, id);
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        PageCall call;
        if (jsc_value_is_object(value)) {
            JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
            JSCValue* args = jsc_value_object_get_property(value, "args");
            JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
            if (bytes) {
                call.bytes = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
                g_object_unref(bytes);
            }
            if (cmd && jsc_value_is_string(cmd)) {
                char* s = jsc_value_to_string(cmd);
                call.command = s;
                g_free(s);
            }
            if (args && jsc_value_is_string(args)) {
                char* s = jsc_value_to_string(args);
                call.args_json = s;
                g_free(s);
            }
            if (cmd) g_object_unref(cmd);
            if (args) g_object_unref(args);
        }
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        // The caller is identified by the native side only: this webview's label and committed URI.
        dispatch_page_call(*w->owner, w->owner->page_call_handler_, {w->label, w->committed_uri}, std::move(call),
                           [js, reply](fdn::Result<std::string> result) {
                               JSCValue* answer = jsc_value_new_object(js, nullptr, nullptr);
                               bool ok = result.has_value();
                               JSCValue* value = nullptr;
                               if (ok) {
                                   value = jsc_value_new_from_json(js, result->c_str());
                                   if (!value || jsc_context_get_exception(js)) {
                                       jsc_context_clear_exception(js);
                                       if (value) g_object_unref(value);
                                       value = nullptr;
                                       ok = false;
                                       result = fdn::fail("the shell's reply is not JSON");
                                   }
                               }
                               JSCValue* flag = jsc_value_new_boolean(js, ok);
                               jsc_value_object_set_property(answer, "ok", flag);
                               g_object_unref(flag);
                               if (ok) {
                                   // A value crosses to the page process as a dictionary that loses the
                                   // order of object members; the text keeps the order the reply was
                                   // written in (it was checked above to be JSON).
                                   JSCValue* text = jsc_value_new_string(js, result->c_str());
                                   jsc_value_object_set_property(answer, "json", text);
                                   g_object_unref(text);
                                   g_object_unref(value);
                               } else {
                                   JSCValue* text = jsc_value_new_string(js, result.error().text.c_str());
                                   jsc_value_object_set_property(answer, "error", text);
                                   g_object_unref(text);
                               }
                               webkit_script_message_reply_return_value(reply, answer);
                               g_object_unref(answer);
                               webkit_script_message_reply_unref(reply);
                               g_object_unref(js);
                           });
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(view);
            w->committed_uri = uri ? uri : "";
        } else if (event == WEBKIT_LOAD_FINISHED) {
            WindowEvent ev{WindowEventKind::PageLoaded, w->label, false};
            if (w->owner->window_handler_) w->owner->window_handler_(*w->owner, ev);
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell_window_may_show(uri)) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && w->on_new_window) {
            webkit_policy_decision_ignore(decision);
            // A copy: the handler may change the windows.
            auto handler = w->on_new_window;
            handler(*w->owner, w->label, uri);
            return TRUE;
        }
        // Shell windows never leave the local page origin and loopback services, and never open
        // webviews of their own: web addresses go to the system browser, anything else is dropped.
        webkit_policy_decision_ignore(decision);
        if (is_external_web_url(uri)) (void)w->owner->open_url(uri);
        return TRUE;
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        if (w->title_fixed) return;
        const char* title = webkit_web_view_get_title(view);
        if (title && *title) gtk_window_set_title(GTK_WINDOW(w->window), title);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        return w->owner->close_requested(*w) ? TRUE : FALSE;
    }

    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        WindowEvent ev{WindowEventKind::Focused, w->label, false};
        if (w->owner->window_handler_) w->owner->window_handler_(*w->owner, ev);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        GtkDesktop* d = w->owner;
        if (d->exiting_) return;
        std::string label = w->label;
        auto it = d->windows_.find(label);
        if (it == d->windows_.end()) return;
        auto holder = std::move(it->second);  // keeps w alive until this handler returns
        d->windows_.erase(it);
        // The webview may outlive its window for a moment; it must not call back into a freed record.
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
        WindowEvent ev{WindowEventKind::Destroyed, label, false};
        if (d->window_handler_) d->window_handler_(*d, ev);
        if (d->windows_.empty()) d->request_exit(std::nullopt);
    }

    std::shared_ptr<const DesktopContent> content_;
    WebKitWebContext* web_ = nullptr;
    std::thread::id loop_thread_;
    GMainLoop* loop_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    AppIndicator* tray_ = nullptr;
    std::map<std::string, PageTray, std::less<>> page_trays_;
    std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
    std::vector<MenuItem> menu_bar_;
    RunEventHandler run_handler_;
    WindowEventHandler window_handler_;
    MenuHandler menu_handler_;
    PageCallHandler page_call_handler_;
    bool exiting_ = false;
    int exit_code_ = 0;
};

}  // namespace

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
    return std::unique_ptr<Desktop>(std::make_unique<GtkDesktop>(std::move(content), storage));
}

}  // namespace lwcore
