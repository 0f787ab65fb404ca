// The tray module: tray icons that pages create beside the shell's own. The shell's tray icon is not
// a page's resource: pages can neither find nor remove it. The system tray here shows a picture, a
// tooltip, an optional title and a menu that opens on a click; it reports no clicks of its own.
#include "commands/framework_modules.hpp"

namespace lwcore {

namespace {

// The pointer leads into the shared table and holds only while that resource stays there.
fdn::Result<TrayNode*> tray_arg(const FrameworkCall& c) { return c.state->get<TrayNode>(TRY(rid_arg(c.args)), "a tray icon"); }

// Tells three outcomes apart: an empty optional means no menu and is a success, a number is a
// checked menu id, and anything else is an error.
fdn::Result<std::optional<std::uint32_t>> tray_menu_value(const FrameworkCall& c, const json::Value* v) {
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    auto rid = resource_number(*v);
    if (!rid) return fdn::fail("argument menu must be a menu's resource id");
    const MenuNode* n = TRY(c.state->get<MenuNode>(*rid, "a menu"));
    // Single menu items are kept as MenuNode too, so finding the resource is not enough and its
    // kind must be checked.
    if (n->kind != "Menu" && n->kind != "Submenu") return fdn::fail("a tray shows a Menu or a Submenu, not a " + n->kind);
    return std::optional<std::uint32_t>(*rid);
}

// Only true is refused. False asks for what happens here anyway, so pages that always send the
// flag keep working.
fdn::Result<void> refuse_template(bool as_template) {
    if (as_template) return fdn::fail("template tray icons exist only on macOS");
    return {};
}

fdn::Result<void> refuse_left_click(bool show_menu) {
    if (!show_menu) return fdn::fail("the tray menu here always opens on a click");
    return {};
}

// Fails on every call; the callers decide when a folder was really asked for.
fdn::Result<void> refuse_temp_dir() {
    return fdn::fail("the tray keeps its pictures in the shell's own runtime folder");
}

// Applies a change to a tray and shows the result; the tray keeps its old state when that fails.
template <class Change>
Reply change_tray(const FrameworkCall& c, Change change) {
    TrayNode* tray = TRY(tray_arg(c));
    // The change is made on a copy, so an error halfway through it leaves the stored tray as it
    // was.
    TrayNode changed = *tray;
    TRY(change(changed));
    // The desktop comes before the record: if it refuses, TRY returns here and nothing is stored.
    // The tray is then looked up anew instead of through the pointer taken before the change and
    // the desktop call.
    TRY(show_tray(c.desktop.menus, c.state, changed));
    *TRY(tray_arg(c)) = std::move(changed);
    return json::Value();
}

// A missing text becomes empty, so calling tray_set_tooltip or tray_set_title without one clears
// it.
std::string nullable_text(const json::Value& args, std::string_view name) { return optional_text(args, name).value_or(""); }

}  // namespace

fdn::Result<void> show_tray(MenuHost& desktop, const std::shared_ptr<FrameworkState>& state, const TrayNode& tray) {
    TrayState shown = tray.state;
    // The node keeps only the menu's id, and the menu is built from the table each time the tray
    // is shown. That menu may have been closed since, so an id no longer in the table is passed
    // over.
    if (tray.menu && state->resources.contains(*tray.menu)) shown.menu = desktop_menu(state, *tray.menu);
    return desktop.put_tray(shown);
}

Reply tray_new(const FrameworkCall& c) {
    const auto* given = c.args.find("options");
    // The options may come nested under "options" or as the arguments themselves.
    const json::Value& o = given && given->is_object() ? *given : c.args;
    TrayNode tray;
    if (const auto* icon = o.find("icon"); icon && !icon->is_null()) tray.state.icon = TRY(image_value(c, *icon));
    // The node is added empty further down and filled by assignment, so add never sees these
    // pixels; room for them has to be asked for here. A tray without an icon asks for none.
    TRY(c.state->room_for_pixels(tray.state.icon ? tray.state.icon->rgba.size() : 0));
    tray.menu = TRY(tray_menu_value(c, o.find("menu")));
    tray.state.tooltip = nullable_text(o, "tooltip");
    tray.state.title = nullable_text(o, "title");
    if (const auto* v = o.find("iconAsTemplate"); v && v->is_bool()) TRY(refuse_template(v->as_bool()));
    // Both names stand for the same option, and false under either one refuses the tray.
    for (const char* name : {"menuOnLeftClick", "showMenuOnLeftClick"})
        if (const auto* v = o.find(name); v && v->is_bool()) TRY(refuse_left_click(v->as_bool()));
    if (auto dir = optional_text(o, "tempDirPath"); dir && !dir->empty()) TRY(refuse_temp_dir());
    std::string id = optional_text(o, "id").value_or("");
    // The shell's own identifier is reserved: its tray icon is not in the resources, so the loop
    // below would not find the clash.
    bool taken = id == c.context.config.identifier;
    // Trays without an id do not clash, as each gets one made from its resource number below.
    for (const auto& [rid, r] : c.state->resources)
        if (const auto* t = std::get_if<TrayNode>(&r.value); t && !id.empty() && t->state.id == id) taken = true;
    if (taken) return fdn::fail("a tray icon with id " + id + " exists already");
    // An empty node takes the place first because the default id needs the number: resource 7
    // becomes "tray-7". All checks on the options come before this, so a refused option leaves
    // nothing behind.
    const std::uint32_t rid = TRY(c.state->add(c.window_label, TrayNode{}));
    if (id.empty()) id = "tray-" + std::to_string(rid);
    tray.state.id = id;
    if (auto shown = show_tray(c.desktop.menus, c.state, tray); !shown) {
        // The desktop refused the tray, so the empty node is taken out again and no id is left
        // that stands for nothing on screen.
        c.state->resources.erase(rid);
        return std::unexpected(std::move(shown).error());
    }
    std::get<TrayNode>(c.state->resources.at(rid).value) = std::move(tray);
    return handle_json(rid, id);
}

// An unknown id is answered with an empty value, not with an error as in tray_remove_by_id, so a
// page can use this to ask whether a tray exists.
Reply tray_get_by_id(const FrameworkCall& c) {
    const std::string id = TRY(text_arg(c.args, "id"));
    for (const auto& [rid, r] : c.state->resources)
        if (const auto* t = std::get_if<TrayNode>(&r.value); t && t->state.id == id) return handle_json(rid, id);
    return json::Value();
}

Reply tray_remove_by_id(const FrameworkCall& c) {
    const std::string id = TRY(text_arg(c.args, "id"));
    for (auto it = c.state->resources.begin(); it != c.state->resources.end(); ++it) {
        const auto* t = std::get_if<TrayNode>(&it->second.value);
        if (!t || t->state.id != id) continue;
        c.desktop.menus.remove_tray(id);
        // Erasing ends the iterator and the node it points to, so the function returns at once
        // instead of going on with the loop.
        c.state->resources.erase(it);
        return json::Value();
    }
    return fdn::fail("no tray icon with id " + id);
}

Reply tray_set_icon(const FrameworkCall& c) {
    const auto* icon = c.args.find("icon");
    std::optional<Image> image;
    // A missing or null icon leaves image empty, which takes the picture off the tray. The picture
    // is read before the tray is looked up, so a bad picture is reported first even when the tray
    // id is wrong too.
    if (icon && !icon->is_null()) image = TRY(image_value(c, *icon));
    TRY(c.state->room_for_pixels(image ? image->rgba.size() : 0));
    return change_tray(c, [&](TrayNode& t) -> fdn::Result<void> {
        t.state.icon = image;
        return {};
    });
}

Reply tray_set_menu(const FrameworkCall& c) {
    // A missing or null menu takes the current menu off the tray.
    const auto menu = TRY(tray_menu_value(c, c.args.find("menu")));
    return change_tray(c, [&](TrayNode& t) -> fdn::Result<void> {
        t.menu = menu;
        return {};
    });
}

Reply tray_set_tooltip(const FrameworkCall& c) {
    return change_tray(c, [&](TrayNode& t) -> fdn::Result<void> {
        t.state.tooltip = nullable_text(c.args, "tooltip");
        return {};
    });
}

Reply tray_set_title(const FrameworkCall& c) {
    return change_tray(c, [&](TrayNode& t) -> fdn::Result<void> {
        t.state.title = nullable_text(c.args, "title");
        return {};
    });
}

Reply tray_set_visible(const FrameworkCall& c) {
    const bool visible = TRY(bool_arg(c.args, "visible"));
    return change_tray(c, [&](TrayNode& t) -> fdn::Result<void> {
        t.state.visible = visible;
        return {};
    });
}

Reply tray_set_temp_dir_path(const FrameworkCall& c) {
    // Looked up only for its error, so that a wrong tray id is reported as such and not hidden by
    // the refusal.
    TRY(tray_arg(c));
    TRY(refuse_temp_dir());
    return json::Value();
}

Reply tray_set_icon_as_template(const FrameworkCall& c) {
    TRY(tray_arg(c));
    // Here the flag must be given; false succeeds and changes nothing.
    TRY(refuse_template(TRY(bool_arg(c.args, "asTemplate"))));
    return json::Value();
}

// Without the template flag (which only changes how macOS draws it) this is set_icon.
Reply tray_set_icon_with_as_template(const FrameworkCall& c) {
    const auto* template_flag = c.args.find("asTemplate");
    // A missing flag, or one that is not a boolean, is let through and the icon is set.
    if (template_flag && template_flag->is_bool()) TRY(refuse_template(template_flag->as_bool()));
    return tray_set_icon(c);
}

Reply tray_set_show_menu_on_left_click(const FrameworkCall& c) {
    TRY(tray_arg(c));
    // True succeeds without storing anything, since the menu opens on a click in any case.
    TRY(refuse_left_click(TRY(bool_arg(c.args, "onLeft"))));
    return json::Value();
}

}  // namespace lwcore
