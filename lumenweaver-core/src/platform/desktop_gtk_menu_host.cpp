// The GTK desktop's menus: menu bars, context menus, the shell's tray and the trays pages create
// (Ayatana indicators), and the pictures pages give them.
#include "platform/desktop_gtk_roles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace lwcore::gtk_desktop {

namespace {

// The folder the indicators load their pictures from.
std::string tray_icon_folder() { return std::string(g_get_user_runtime_dir()) + "/lumenweaver-icons"; }

// Where no tray host runs, the indicator shows a status icon instead and looks for its icon folder
// among the icon theme's search paths; while the folder is not there it reads on past the end of
// that list. So the folder is put there before an indicator is made.
void add_icon_search_path(const std::string& dir) {
    // The theme object belongs to GTK and is not released here. The search path is a copy that
    // this function frees once it has compared the entries.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count; ++i) present = present || dir == paths[i];
    g_strfreev(paths);
    // Appended only when no entry is exactly the same text, so adding tray after tray does not
    // make the list longer.
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Ids reach file and indicator names: anything but letters, digits, "-" and "_" becomes "_".
std::string name_safe(std::string_view id) {
    // Works byte by byte and keeps the length: "mail.box/1" becomes "mail_box_1", and a letter
    // that takes two bytes in UTF-8 becomes "__".
    std::string out;
    for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    return out;
}

// The platform's label and accelerator of each of its items.
struct PlatformItem {
    PredefinedItem kind;
    const char* label;  // "{}" stands for the product's name
    // In the menus' own notation, which fill_menu passes through toolkit_accelerator before GTK
    // parses it; empty for no shortcut.
    const char* accelerator;
};
// For a predefined item fill_menu takes the label and the accelerator from here and ignores the
// text and accelerator that the MenuItem itself carries.
constexpr PlatformItem kPlatformItems[] = {
    {PredefinedItem::About, "About {}", ""},
    {PredefinedItem::Hide, "Hide", "Ctrl+H"},
    {PredefinedItem::Minimize, "Minimize", "Ctrl+M"},
    {PredefinedItem::CloseWindow, "Close Window", "Ctrl+W"},
    {PredefinedItem::Undo, "Undo", "Ctrl+Z"},
    {PredefinedItem::Redo, "Redo", "Ctrl+Shift+Z"},
    {PredefinedItem::Cut, "Cut", "Ctrl+X"},
    {PredefinedItem::Copy, "Copy", "Ctrl+C"},
    {PredefinedItem::Paste, "Paste", "Ctrl+V"},
    {PredefinedItem::SelectAll, "Select All", "Ctrl+A"},
    {PredefinedItem::Fullscreen, "Toggle Full Screen", "F11"},
};

const PlatformItem& platform_item(PredefinedItem kind) {
    for (const auto& item : kPlatformItems)
        if (item.kind == kind) return item;
    // A kind without a row gets the first one, so the reference returned is always to a real
    // entry.
    return kPlatformItems[0];
}

// Takes over `err` and frees it, so a caller must not touch it afterwards. Without an error the
// text is `what` alone, otherwise `what`, a colon and GLib's message.
std::string gerror_text(std::string_view what, GError* err) {
    std::string text(what);
    if (err) {
        text += ": ";
        text += err->message;
        g_error_free(err);
    }
    return text;
}

}  // namespace

// The page trays' picture files are known only through page_trays_, so they are deleted here,
// before the map goes. An entry may have no indicator or no file, where its first picture could
// not be written.
GtkMenuHost::~GtkMenuHost() {
    if (tray_) g_object_unref(tray_);
    for (auto& [id, t] : page_trays_) {
        if (t.indicator) g_object_unref(t.indicator);
        if (!t.icon_file.empty()) ::unlink(t.icon_file.c_str());
    }
}

// Rebuilds the bar of each window, also of those with a menu of their own: rebuild_menubar prefers
// that menu, so they come out with the same items.
void GtkMenuHost::set_menu_bar(std::vector<MenuItem> items) {
    menu_bar_ = std::move(items);
    for (auto& [l, w] : t_.windows) rebuild_menubar(*w);
}

// No value gives the window the shared bar back, while an empty list is a menu of its own with
// nothing in it and leaves the window without a bar.
void GtkMenuHost::set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) {
    auto* w = t_.find(label);
    if (!w) return;
    w->own_menu = std::move(items);
    rebuild_menubar(*w);
}

void GtkMenuHost::popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) {
    auto* w = t_.find(label);
    // GTK has no GdkWindow for a widget that is not realized yet, and without one there is nothing
    // to place the menu against.
    GdkWindow* gw = w ? gtk_widget_get_window(w->window) : nullptr;
    if (!gw) return;
    // The last popup is kept after it closes, since its items may still be running their action
    // then; it goes when the next one is asked for.
    if (w->popup) gtk_widget_destroy(w->popup);
    w->popup = gtk_menu_new();
    // No accelerator group: the shortcuts belong to the menu bar, and a popup neither registers
    // nor shows them.
    fill_menu(GTK_MENU_SHELL(w->popup), items, nullptr, w->label);
    gtk_widget_show_all(w->popup);
    gtk_menu_attach_to_widget(GTK_MENU(w->popup), w->window, nullptr);
    // The anchor is one pixel in the window's own coordinates. It stays at the top left corner if
    // no point is given and no pointer is found.
    GdkRectangle where{0, 0, 1, 1};
    if (at) {
        // The point comes in device pixels and GDK counts in logical ones: at scale 2, (301, 150)
        // becomes (150, 75), the division dropping the rest.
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

// The first call writes the picture and makes the indicator; later ones only replace the title and
// the menu. A failure returns before tray_ is set, so the next call starts over.
fdn::Result<void> GtkMenuHost::set_tray(std::string tooltip, std::vector<MenuItem> items) {
    if (!tray_) {
        // The indicator takes its icon from a folder; the picture is written once per user.
        std::string dir = std::string(g_get_user_runtime_dir()) + "/lumenweaver-icons";
        // The result is not looked at, since the folder is usually there already; if it could not
        // be made, opening the picture file below fails and is reported.
        mkdir(dir.c_str(), 0700);
        std::string file = dir + "/lumenweaver-tray.png";
        {
            // The block closes the stream at its end, so that the file is written out before the
            // indicator is told to load it.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(t_.content->icon_png.data()),
                      static_cast<std::streamsize>(t_.content->icon_png.size()));
            if (!out) return fdn::fail("cannot write the tray icon " + file);
        }
        add_icon_search_path(dir);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        tray_ = app_indicator_new_with_path(t_.content->identifier.c_str(), "lumenweaver-tray",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
#pragma GCC diagnostic pop
    }
    app_indicator_set_title(tray_, tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    // The empty window label makes run_platform_item look for the window that has the focus, as a
    // tray belongs to none.
    fill_menu(GTK_MENU_SHELL(menu), items, nullptr, {});
    gtk_widget_show_all(menu);
    // The indicator takes its own reference to the menu and lets go of the one it had, so the old
    // menu needs no destroying here.
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

fdn::Result<void> GtkMenuHost::put_tray(const TrayState& t) {
    const std::string dir = tray_icon_folder();
    mkdir(dir.c_str(), 0700);
    // Makes the entry on an id's first call. If writing the picture then fails, the entry stays
    // without an indicator, and the next call counts its picture as new again.
    PageTray& tray = page_trays_[t.id];
    // New when there is no indicator yet, when size or pixels differ, or when the tray goes from
    // the default picture to its own or back. The sides are compared as well as the bytes, since
    // 2x8 and 4x4 pixels both take 64 bytes.
    const bool new_picture = !tray.indicator || !(tray.icon ? t.icon && t.icon->width == tray.icon->width &&
                                                                  t.icon->height == tray.icon->height &&
                                                                  t.icon->rgba == tray.icon->rgba
                                                            : !t.icon);
    std::string name;
    if (new_picture) {
        // The indicator loads a picture by name and keeps it: each new picture gets a new name.
        name = "lumenweaver-tray-" + name_safe(t.id) + "-" + std::to_string(++tray.serial);
        const std::string file = dir + "/" + name + ".png";
        // A failure returns from here with the old file and icon untouched, so the tray goes on
        // showing its last picture.
        TRY(write_tray_picture(t.icon, file));
        if (!tray.icon_file.empty()) ::unlink(tray.icon_file.c_str());
        tray.icon_file = file;
        // Kept to compare the next state with; no value stands for the shell's default picture.
        tray.icon = t.icon;
    }
    if (!tray.indicator) {
        add_icon_search_path(dir);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        tray.indicator = app_indicator_new_with_path((t_.content->identifier + "." + name_safe(t.id)).c_str(),
                                                     name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     dir.c_str());
#pragma GCC diagnostic pop
    } else if (new_picture) {
        // The tooltip serves as the icon's description for assistive tools; the indicator has no
        // tooltip of its own, so it is given as the title too.
        app_indicator_set_icon_full(tray.indicator, name.c_str(), t.tooltip.c_str());
    }
    app_indicator_set_title(tray.indicator, t.tooltip.c_str());
    app_indicator_set_label(tray.indicator, t.title.c_str(), t.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    fill_menu(GTK_MENU_SHELL(menu), t.menu, nullptr, {});
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
    // A passive indicator is hidden but kept, so showing the tray again needs neither a new
    // indicator nor a new picture.
    app_indicator_set_status(tray.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
}

// An unknown id is no error. The indicator and the file are released through the entry, so it is
// erased last.
void GtkMenuHost::remove_tray(std::string_view id) {
    auto it = page_trays_.find(id);
    if (it == page_trays_.end()) return;
    if (it->second.indicator) g_object_unref(it->second.indicator);
    if (!it->second.icon_file.empty()) ::unlink(it->second.icon_file.c_str());
    page_trays_.erase(it);
}

// Gives the pixels as rows of RGBA without gaps, four bytes each, the form that write_tray_picture
// expects back.
fdn::Result<Image> GtkMenuHost::decode_png(std::string_view bytes) const {
    auto size = png_size(bytes);
    if (!size) return fdn::fail("the image is not a PNG picture");
    // Checked before decoding: a small file can declare a picture of many gigabytes.
    if (size->width > kMaxImageSide || size->height > kMaxImageSide)
        return fdn::fail("the image is larger than " + std::to_string(kMaxImageSide) + " pixels on a side");
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
    if (!loader) return fdn::fail(gerror_text("cannot decode the PNG picture", err));
    // The first error is the one reported: after a failed write, `err` is already set, and the
    // close below is given no place for another, as GLib does not allow setting an error over one.
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
    // A loader is always closed, also after a failed write.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &err : nullptr);
    // This pixbuf is the loader's, not ours, and goes with it.
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        g_object_unref(loader);
        return fdn::fail(gerror_text("cannot decode the PNG picture", err));
    }
    // Either branch yields a reference of our own, which has to be taken before the loader is
    // released. A picture without alpha is copied into one that is fully opaque.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                          : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    Image image{static_cast<unsigned>(gdk_pixbuf_get_width(pixbuf)), static_cast<unsigned>(gdk_pixbuf_get_height(pixbuf)), {}};
    // A row in memory may be longer than width * 4 bytes, so rows are found by the stride and
    // copied one at a time without the padding.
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

// Hears of the items that have an id but no on_activate of their own; see on_menu_item.
void GtkMenuHost::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

fdn::Result<void> GtkMenuHost::write_tray_picture(const std::optional<Image>& icon, const std::string& file) {
    if (!icon) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(t_.content->icon_png.data()),
                  static_cast<std::streamsize>(t_.content->icon_png.size()));
        if (!out) return fdn::fail("cannot write the tray icon " + file);
        return {};
    }
    // GdkPixbuf trusts the sides it is told, so the byte count must match them first: 16x16 needs
    // exactly 1024 bytes. Fewer would have it read past the end.
    if (icon->rgba.size() != std::size_t(icon->width) * icon->height * 4 || icon->width == 0)
        return fdn::fail("the tray icon has no pixels");
    // Borrows the pixels without copying or freeing them; `icon` outlives the pixbuf, which is
    // released before this returns.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), nullptr, nullptr);
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return fdn::fail(gerror_text("cannot write the tray icon " + file, err));
    return {};
}

void GtkMenuHost::rebuild_menubar(GtkWin& w) {
    if (w.menubar) {
        gtk_widget_destroy(w.menubar);
        // Cleared at once, since the return for an empty list below leaves the window with no bar.
        w.menubar = nullptr;
    }
    const std::vector<MenuItem>& items = w.own_menu ? *w.own_menu : menu_bar_;
    if (items.empty()) return;
    w.menubar = gtk_menu_bar_new();
    fill_menu(GTK_MENU_SHELL(w.menubar), items, w.accel, w.label);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menubar);
}

// Calls itself for submenus, handing down the same accelerator group and window label, so an item
// at any depth acts on the window its menu belongs to.
void GtkMenuHost::fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                           const std::string& window_label) {
    for (const auto& m : items) {
        GtkWidget* item = nullptr;
        std::string accelerator = m.accelerator;
        switch (m.kind) {
            case MenuItem::Kind::Predefined: {
                const PlatformItem& platform = platform_item(m.predefined);
                std::string label = platform.label;
                if (auto at = label.find("{}"); at != std::string::npos) label.replace(at, 2, t_.content->product_name);
                // Made without a mnemonic, so an underscore in the product's name shows as it is;
                // in the page's own texts "_File" underlines the F.
                item = gtk_menu_item_new_with_label(label.c_str());
                accelerator = platform.accelerator;
                break;
            }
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
                // Set before "activate" is connected below: GTK emits that signal when the check
                // changes, and building a checked item would otherwise run its action.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), m.checked);
                break;
            case MenuItem::Kind::Action:
                item = gtk_menu_item_new_with_mnemonic(m.text.c_str());
                break;
        }
        gtk_widget_set_sensitive(item, m.enabled);
        if (m.kind == MenuItem::Kind::Predefined) {
            const PredefinedItem kind = m.predefined;
            // The item owns the MenuAction and deletes it when it goes. The kind is captured by
            // value because `items` may be gone by the time of the click, while `this` has to
            // outlive the menu.
            g_object_set_data_full(G_OBJECT(item), "lw-activate",
                                   new MenuAction{[this, kind](const DesktopRoles&, const std::string& window) {
                                                      run_platform_item(kind, window);
                                                  },
                                                  window_label},
                                   [](gpointer p) { delete static_cast<MenuAction*>(p); });
        } else if (m.kind == MenuItem::Kind::Action || m.kind == MenuItem::Kind::Check) {
            g_object_set_data_full(G_OBJECT(item), "lw-id", g_strdup(m.id.c_str()), g_free);
            // Without a handler of its own the item carries just its id, and on_menu_item passes
            // that to the common handler.
            if (m.on_activate) {
                g_object_set_data_full(G_OBJECT(item), "lw-activate", new MenuAction{m.on_activate, window_label},
                                       [](gpointer p) { delete static_cast<MenuAction*>(p); });
            }
        }
        if (m.kind == MenuItem::Kind::Action || m.kind == MenuItem::Kind::Check || m.kind == MenuItem::Kind::Predefined) {
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
            if (accel && !accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods{};
                // Leaves the key at 0 for text it cannot parse; the item then works by click
                // alone.
                gtk_accelerator_parse(toolkit_accelerator(accelerator).c_str(), &key, &mods);
                if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            }
        }
        gtk_menu_shell_append(shell, item);
    }
}

void GtkMenuHost::run_platform_item(PredefinedItem kind, const std::string& menu_window) {
    // A menu bar acts on its own window; elsewhere (the tray) on the window that has the focus.
    std::string label = menu_window;
    // If no window is active the label stays empty, and the About dialog opens without a parent.
    if (label.empty())
        for (const auto& [l, w] : t_.windows)
            if (gtk_window_is_active(GTK_WINDOW(w->window))) label = l;
    GtkWin* w = t_.find(label);
    switch (kind) {
        case PredefinedItem::About:
            gtk_show_about_dialog(w ? GTK_WINDOW(w->window) : nullptr, "program-name", t_.content->product_name.c_str(),
                                  "version", t_.content->version.c_str(), "logo", t_.icon, nullptr);
            return;
        case PredefinedItem::Hide: return t_.desktop.hide_window(label);
        case PredefinedItem::Minimize: return t_.desktop.window_command(label, WindowCommand::Minimize);
        case PredefinedItem::CloseWindow: return t_.desktop.close_window(label);
        case PredefinedItem::Fullscreen: return t_.desktop.window_command(label, WindowCommand::ToggleFullscreen);
        case PredefinedItem::Undo: return t_.desktop.window_command(label, WindowCommand::Undo);
        case PredefinedItem::Redo: return t_.desktop.window_command(label, WindowCommand::Redo);
        case PredefinedItem::Cut: return t_.desktop.window_command(label, WindowCommand::Cut);
        case PredefinedItem::Copy: return t_.desktop.window_command(label, WindowCommand::Copy);
        case PredefinedItem::Paste: return t_.desktop.window_command(label, WindowCommand::Paste);
        case PredefinedItem::SelectAll: return t_.desktop.window_command(label, WindowCommand::SelectAll);
    }
}

// An action stored on the item goes before its id, so menu_handler_ does not hear of an item that
// has both.
void GtkMenuHost::on_menu_item(GtkMenuItem* item, gpointer self) {
    auto* menus = static_cast<GtkMenuHost*>(self);
    if (auto* action = static_cast<MenuAction*>(g_object_get_data(G_OBJECT(item), "lw-activate"))) {
        // A copy: the action may rebuild the menu that owns this item.
        auto run = action->run;
        // Copied for the same reason: the label lives in the MenuAction that would be deleted with
        // the item.
        const std::string label = action->window_label;
        return run(roles_of(menus->t_.desktop), label);
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lw-id"));
    if (menus->menu_handler_ && id) menus->menu_handler_(menus->t_.desktop, id);
}

}  // namespace lwcore::gtk_desktop
