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
};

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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            tray_ = app_indicator_new_with_path(content_->identifier.c_str(), "lumenweaver-tray",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
#pragma GCC diagnostic pop
        }
        app_indicator_set_title(tray_, tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(menu), items, nullptr);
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

private:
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
        if (menu_bar_.empty()) return;
        w.menubar = gtk_menu_bar_new();
        fill_menu(GTK_MENU_SHELL(w.menubar), menu_bar_, w.accel);
        gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(w.menubar);
    }

    void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel) {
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
                    fill_menu(GTK_MENU_SHELL(sub), m.items, accel);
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

    static void on_menu_item(GtkMenuItem* item, gpointer self) {
        auto* d = static_cast<GtkDesktop*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lw-id"));
        if (d->menu_handler_ && id) d->menu_handler_(*d, id);
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
        PageCall call;
        if (jsc_value_is_object(value)) {
            JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
            JSCValue* args = jsc_value_object_get_property(value, "args");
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
                                   jsc_value_object_set_property(answer, "value", value);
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
        // Shell windows never leave the local page origin and loopback services, and never open
        // webviews of their own: web addresses go to the system browser, anything else is dropped.
        webkit_policy_decision_ignore(decision);
        if (is_external_web_url(uri)) (void)w->owner->open_url(uri);
        return TRUE;
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
        auto* w = static_cast<GtkWin*>(p);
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
