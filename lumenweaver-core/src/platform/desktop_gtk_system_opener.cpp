// The GTK desktop's system opener: xdg-open for URLs and paths, the file manager's D-Bus interface for
// revealing a path.
#include "platform/desktop_gtk_roles.hpp"

#include <chrono>

#include "foundation/process.hpp"

namespace lwcore::gtk_desktop {

namespace {

// How long the opener is waited for. One still running then has handed the address to a program that
// runs on (some openers stay with the browser they start), so the request counts as taken.
constexpr std::chrono::seconds kOpenerWait{3};

// The opener's failure in its documented exit codes. The address stays out: it may carry a ticket.
std::string opener_exit_reason(int code) {
    switch (code) {
        case 3: return "no application is set to open this address (xdg-open exit code 3)";
        case 4: return "the application set to open this address failed (xdg-open exit code 4)";
        default: return "xdg-open ended with exit code " + std::to_string(code);
    }
}

bool show_items_over_dbus(const std::string& path) {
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

}  // namespace

fdn::Result<void> GtkSystemOpener::open_url(std::string_view url) {
    fdn::ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {std::string(url)};
    spec.inherit_environment = false;
    for (const std::string& entry : environment_)
        if (const auto eq = entry.find('='); eq != std::string::npos && eq > 0)
            spec.set_env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    fdn::ChildProcess opener = TRY(fdn::start_process(spec));
    const std::optional<int> code = TRY(opener.wait_for(kOpenerWait));
    if (!code) {
        fdn::release_to_reaper(std::move(opener));
        return {};
    }
    if (*code != 0) return fdn::fail(opener_exit_reason(*code));
    return {};
}

fdn::Result<void> GtkSystemOpener::open_path(std::string_view path, bool reveal) {
    std::string p(path);
    if (p.empty() || p.front() != '/') return fdn::fail("path must be absolute");
    if (!reveal) {
        TRY(check_openable_without_running(p));
        return spawn_detached({"xdg-open", p}, environment_);
    }
    if (show_items_over_dbus(p)) return {};
    auto slash = p.rfind('/');
    return spawn_detached({"xdg-open", slash == 0 ? std::string("/") : p.substr(0, slash)}, environment_);
}

}  // namespace lwcore::gtk_desktop
