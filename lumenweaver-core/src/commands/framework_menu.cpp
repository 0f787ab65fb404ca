// The menu module: menus, submenus and items that pages build, shown as the application's or a
// window's menu bar, as a context menu, or in a page's tray. The model here is the truth; the desktop
// is handed a fresh copy after every change to a menu on screen.
#include <algorithm>
#include <set>
#include <thread>

#include "commands/framework_modules.hpp"

namespace lwcore {

namespace {

// What one menu shows at most: deeper levels and further items are cut off. An item may sit in
// several menus, so a small set of resources can describe a huge tree; these bounds keep it small.
constexpr int kMaxMenuDepth = 32;
// One budget covers the whole tree of a menu and not each level; separators use it up too.
constexpr std::size_t kMaxShownItems = 4096;

// A page names the entry by `name`, case-sensitively. `text` is only the default label, which the
// page's own text replaces, while `accelerator` overrides whatever the page gave.
struct Predefined {
    std::string_view name;
    std::string_view text;
    std::string_view accelerator;
};

// `run_predefined` tests for the same names, so a new entry here also needs a branch there, or
// choosing it does nothing. Separator has none because it is shown without a callback.
constexpr Predefined kPredefined[] = {
    {"Separator", "", ""},
    {"Copy", "Copy", "CmdOrCtrl+C"},
    {"Cut", "Cut", "CmdOrCtrl+X"},
    {"Paste", "Paste", "CmdOrCtrl+V"},
    {"SelectAll", "Select All", "CmdOrCtrl+A"},
    {"Undo", "Undo", "CmdOrCtrl+Z"},
    {"Redo", "Redo", "CmdOrCtrl+Shift+Z"},
    {"Minimize", "Minimize", "CmdOrCtrl+M"},
    {"Maximize", "Maximize", ""},
    {"Fullscreen", "Toggle Full Screen", "F11"},
    {"Hide", "Hide", "CmdOrCtrl+H"},
    {"HideOthers", "Hide Others", ""},
    {"ShowAll", "Show All", ""},
    {"CloseWindow", "Close Window", "CmdOrCtrl+W"},
    {"Quit", "Quit", "CmdOrCtrl+Q"},
    {"About", "About", ""},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for an
// unknown name.
const Predefined* predefined(std::string_view name) {
    for (const auto& p : kPredefined)
        if (p.name == name) return &p;
    return nullptr;
}

bool is_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }
// A Submenu passes both this test and `is_container`: it is an item with a label and also a holder
// of items. Only a Menu has no label.
bool has_text(const MenuNode& n) { return n.kind != "Menu"; }

json::Value item_json(std::uint32_t rid, const MenuNode& n) {
    json::Value v = json::Value::object();
    v.set("rid", rid).set("kind", n.kind).set("id", n.id);
    return v;
}

// The kind of an item given inline: an explicit "kind", else what its options hold.
std::string inline_kind(const json::Value& o) {
    // The order decides when several members are present: {"item": "Copy", "icon": 3} is
    // Predefined, and {"text": "Open", "items": []} is a Submenu. An explicit kind is returned
    // unchecked; `make_node` refuses unknown ones.
    if (auto k = optional_text(o, "kind")) return *k;
    if (o.find("item")) return "Predefined";
    if (o.find("checked")) return "Check";
    if (o.find("icon")) return "Icon";
    if (o.find("items")) return "Submenu";
    return "MenuItem";
}

// Declared ahead because `item_ref` and `make_node` call each other: an inline submenu makes its
// own inline items on the way.
fdn::Result<std::uint32_t> item_ref(const FrameworkCall& c, const json::Value& v);

// Builds the node completely in a local variable and stores it last. Inline children are therefore
// made first and get lower numbers than the menu that holds them.
fdn::Result<std::uint32_t> make_node(const FrameworkCall& c, const std::string& kind, const json::Value& options) {
    static constexpr std::string_view kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
        return fdn::fail("unknown menu kind " + kind);
    MenuNode n;
    n.kind = kind;
    n.text = optional_text(options, "text").value_or("");
    // A value that is not a boolean is ignored, and the node keeps its default.
    if (const auto* e = options.find("enabled"); e && e->is_bool()) n.enabled = e->as_bool();
    if (const auto* k = options.find("checked"); k && k->is_bool()) n.checked = k->as_bool();
    if (auto a = optional_text(options, "accelerator"); a && !a->empty()) {
        // An empty translation is the sign of an accelerator the toolkit cannot use. The page's
        // own spelling is what gets stored, not the translated one.
        if (toolkit_accelerator(*a).empty()) return fdn::fail("not a valid accelerator: " + *a);
        n.accelerator = *a;
    }
    if (kind == "Icon")
        if (const auto* icon = options.find("icon"); icon && !icon->is_null()) n.icon = TRY(image_value(c, *icon));
    if (kind == "Predefined") {
        const auto* item = options.find("item");
        if (!item) return fdn::fail("missing argument item");
        // "Copy", or {"About": {...}} for the items that take options.
        std::string name = item->is_string() ? item->as_string()
                           : item->is_object() && item->as_object().size() == 1 ? item->as_object().begin()->first
                                                                                 : std::string();
        // Tested before the table so that the page learns why this name is refused instead of
        // reading that it is unknown.
        if (name == "Services") return fdn::fail("the Services menu exists only on macOS");
        const Predefined* p = predefined(name);
        // The name is empty when "item" had neither accepted shape, so the error then shows the
        // JSON that was given.
        if (!p) return fdn::fail("unknown predefined menu item " + (name.empty() ? json::to_compact(*item) : name));
        n.predefined = name;
        // For a product called Demo the default label is "About Demo"; the other items take theirs
        // from the table.
        if (n.text.empty()) n.text = name == "About" ? "About " + c.context.config.product_name : std::string(p->text);
        n.accelerator = std::string(p->accelerator);
    }
    // "items" on a kind that holds none is ignored without an error. The entries may mix resource
    // numbers and inline options, and their order is kept.
    if (const auto* list = options.find("items"); list && list->is_array() && is_container(n))
        for (const auto& v : list->as_array()) n.items.push_back(TRY(item_ref(c, v)));
    // The picture has to be counted here, because the node added on the next line is still empty
    // and `add` sees no pixels in it.
    TRY(c.state->room_for_pixels(n.icon ? n.icon->rgba.size() : 0));
    // An empty node is stored first because the default id contains the number: resource 7 without
    // an id becomes "menu-item-7".
    const std::uint32_t rid = TRY(c.state->add(c.window_label, MenuNode{}));
    n.id = optional_text(options, "id").value_or("");
    if (n.id.empty()) n.id = "menu-item-" + std::to_string(rid);
    // The finished node replaces the placeholder. From here on `n` is moved from and must not be
    // read.
    std::get<MenuNode>(c.state->resources.at(rid).value) = std::move(n);
    return rid;
}

// True when `from` is `target` or holds it at any depth (each menu visited once).
bool reaches(FrameworkState& state, std::uint32_t from, std::uint32_t target) {
    // Walks with its own list instead of recursion, so deeply nested menus do not use up the call
    // stack. `seen` keeps a submenu that sits in many menus from being walked again for each of
    // them.
    std::vector<std::uint32_t> todo{from};
    std::set<std::uint32_t> seen;
    while (!todo.empty()) {
        const std::uint32_t rid = todo.back();
        todo.pop_back();
        // Compared before the table lookup, so a menu reaches itself, which is what stops a
        // submenu from being added to itself.
        if (rid == target) return true;
        if (!seen.insert(rid).second) continue;
        auto it = state.resources.find(rid);
        // Numbers of closed resources may turn up in the list and lead nowhere.
        if (it == state.resources.end()) continue;
        if (const auto* n = std::get_if<MenuNode>(&it->second.value)) todo.insert(todo.end(), n->items.begin(), n->items.end());
    }
    return false;
}

// An existing item by its resource number ([rid, kind], rid or {rid}), or a new one from options.
fdn::Result<std::uint32_t> item_ref(const FrameworkCall& c, const json::Value& v) {
    // An object without "rid" describes a new item, which is made on the spot and owned by the
    // calling window.
    if (v.is_object() && !v.find("rid")) return make_node(c, inline_kind(v), v);
    auto rid = resource_number(v);
    if (!rid) return fdn::fail("a menu item is a resource id or the options of a new item");
    const MenuNode* n = TRY(c.state->get<MenuNode>(*rid, "a menu item"));
    if (n->kind == "Menu") return fdn::fail("a Menu cannot be an item of another menu; use a Submenu");
    return *rid;
}

// The pointer reaches into the resource table. Do not keep it over a call that may add a resource,
// such as `new_items`; look the node up again as `add_items` does.
fdn::Result<MenuNode*> node_arg(const FrameworkCall& c) { return c.state->get<MenuNode>(TRY(rid_arg(c.args)), "a menu or menu item"); }

fdn::Result<MenuNode*> container_arg(const FrameworkCall& c) {
    MenuNode* n = TRY(node_arg(c));
    if (!is_container(*n)) return fdn::fail("a " + n->kind + " holds no items");
    return n;
}

fdn::Result<MenuNode*> text_node_arg(const FrameworkCall& c) {
    MenuNode* n = TRY(node_arg(c));
    if (!has_text(*n)) return fdn::fail("a Menu has no text and cannot be enabled or disabled");
    return n;
}

// The items a call adds: "items" (a list) or "item" (one).
fdn::Result<std::vector<std::uint32_t>> new_items(const FrameworkCall& c, std::uint32_t into) {
    // These pointers go into the call's own arguments, which stay unchanged while it runs, so no
    // JSON is copied.
    std::vector<const json::Value*> given;
    // A value under "items" that is not a list is taken as a single item, and "item" is read only
    // when "items" is absent.
    if (const auto* list = c.args.find("items"); list && list->is_array())
        for (const auto& v : list->as_array()) given.push_back(&v);
    else if (const auto* one = list ? list : c.args.find("item"))
        given.push_back(one);
    else
        return fdn::fail("missing argument items");
    std::vector<std::uint32_t> out;
    for (const auto* v : given) {
        const std::uint32_t rid = TRY(item_ref(c, *v));
        // Say submenu A holds B and the call adds A to B: `reaches` walks from A, finds B and the
        // call fails, since each would hold the other. `make_node` needs no such test, because a
        // menu that is just being made is not yet held by any of its items.
        if (reaches(*c.state, rid, into)) return fdn::fail("a menu cannot hold itself");
        out.push_back(rid);
    }
    return out;
}

Reply add_items(const FrameworkCall& c, std::optional<std::int64_t> position) {
    const std::uint32_t into = TRY(rid_arg(c.args));
    // The target and the position are checked before any inline item is made, so a call with a
    // wrong menu or position creates no resources.
    const std::size_t size = TRY(container_arg(c))->items.size();
    // The position may equal the size, which means the end: a menu of 3 items takes 0 to 3.
    if (position && (*position < 0 || static_cast<std::size_t>(*position) > size))
        return fdn::fail("position " + std::to_string(*position) + " is beyond the menu's " + std::to_string(size) + " items");
    // The items are resolved as a group before the menu is touched; if one of them is refused, the
    // menu's list stays as it was.
    auto items = TRY(new_items(c, into));
    // Inline items may have moved the table: look the menu up again.
    MenuNode* menu = TRY(container_arg(c));
    const std::size_t at = position ? static_cast<std::size_t>(*position) : menu->items.size();
    // Inserted as one block, so the given order holds: putting x and y at 0 before a gives x, y,
    // a.
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

// What a predefined item does to the window whose menu held it (or the page's own window).
void run_predefined(const DesktopRoles& d, const AppContext& context, const std::string& name, const std::string& window) {
    // The names are those of `kPredefined`, already checked when the item was made. An unmatched
    // name falls through to the end and does nothing.
    if (name == "Copy") return d.controls.window_command(window, WindowCommand::Copy);
    if (name == "Cut") return d.controls.window_command(window, WindowCommand::Cut);
    if (name == "Paste") return d.controls.window_command(window, WindowCommand::Paste);
    if (name == "SelectAll") return d.controls.window_command(window, WindowCommand::SelectAll);
    if (name == "Undo") return d.controls.window_command(window, WindowCommand::Undo);
    if (name == "Redo") return d.controls.window_command(window, WindowCommand::Redo);
    if (name == "Minimize") return d.controls.window_command(window, WindowCommand::Minimize);
    if (name == "Maximize") return d.controls.window_command(window, WindowCommand::ToggleMaximize);
    if (name == "Fullscreen") return d.controls.window_command(window, WindowCommand::ToggleFullscreen);
    if (name == "Hide") return d.windows.hide_window(window);
    if (name == "CloseWindow") return d.windows.close_window(window);
    // Ends the whole desktop loop with exit code 0, not just the window that held the menu.
    if (name == "Quit") return d.loop.exit(0);
    if (name == "HideOthers" || name == "ShowAll") {
        for (const auto& l : d.windows.window_labels()) {
            // ShowAll includes the window itself, while HideOthers leaves it as it is.
            if (name == "ShowAll") d.windows.show_window(l);
            else if (l != window) d.windows.hide_window(l);
        }
        return;
    }
    if (name == "About") {
        MessageDialogOptions o;
        o.title = "About " + context.config.product_name;
        o.message = context.config.product_name + " " + context.config.version;
        // A message box blocks its caller: never the loop. The desktop waits for it before it ends.
        if (auto held = d.work->hold([&dialogs = d.dialogs, o] { (void)dialogs.message_dialog(o); }))
            std::thread(std::move(*held)).detach();
    }
}

void item_chosen(const DesktopRoles& d, const std::shared_ptr<FrameworkState>& state, std::uint32_t rid,
                 const std::string& window) {
    auto it = state->resources.find(rid);
    // The desktop shows a copy of the menu, so the item may have been closed between showing and
    // choosing; the choice is then ignored.
    if (it == state->resources.end()) return;
    const std::string owner = it->second.owner;
    auto* n = std::get_if<MenuNode>(&it->second.value);
    if (!n) return;
    // Without a window the command goes to the one whose page made the item. Predefined items end
    // here and send the page no event.
    if (!n->predefined.empty()) return run_predefined(d, *state->context, n->predefined, window.empty() ? owner : window);
    if (n->kind == "Check") {
        // Flipped before the refresh, so the new copies show the new mark and the page can read
        // the new state once the event arrives.
        n->checked = !n->checked;
        refresh_shown_menus(d, state);
    }
    // `n` is still valid after the refresh, which reads the resource table but adds and removes
    // nothing in it.
    json::Value payload = json::Value::object();
    payload.set("id", n->id);
    // The event goes to the page that built the item, which may be another than the window showing
    // the menu. It is dropped when that window has closed.
    if (d.windows.has_window(owner)) d.pages.emit(kMenuEvent, json::to_compact(payload), owner);
}

// Copies one item and what hangs below it for the desktop. The number must belong to an open menu
// node, since `at` and `std::get` throw otherwise; callers test that it is open first.
MenuItem to_desktop(const std::shared_ptr<FrameworkState>& state, std::uint32_t rid, int depth, std::size_t& budget) {
    const auto& n = std::get<MenuNode>(state->resources.at(rid).value);
    // A separator returns before the callback is attached, so it cannot be chosen.
    if (n.predefined == "Separator") return MenuItem::separator();
    MenuItem m;
    m.id = n.id;
    m.text = n.text;
    m.enabled = n.enabled;
    m.checked = n.checked;
    m.accelerator = n.accelerator;
    if (is_container(n)) {
        m.kind = MenuItem::Kind::Submenu;
        // Top entries come in at depth 1, so a submenu at depth 31 still shows its items and one
        // at depth 32 is shown empty. `budget` is shared by reference through the whole recursion
        // and drops by one per item, before that item's own children are copied. It is tested
        // first and lowered last, so a closed child costs nothing.
        if (depth < kMaxMenuDepth)
            for (auto child : n.items)
                if (budget > 0 && state->resources.contains(child) && budget--)
                    m.items.push_back(to_desktop(state, child, depth + 1, budget));
        return m;
    }
    // MenuItem, Icon and Predefined nodes become plain actions; what a predefined one does is
    // decided when it is chosen.
    m.kind = n.kind == "Check" ? MenuItem::Kind::Check : MenuItem::Kind::Action;
    // The desktop keeps this callback for as long as it shows the menu, so it holds the state
    // weakly and the item by number. A strong pointer would keep the state alive, and a pointer to
    // the node could go stale.
    m.on_activate = [weak = std::weak_ptr<FrameworkState>(state), rid](const DesktopRoles& d, const std::string& window) {
        if (auto st = weak.lock()) item_chosen(d, st, rid, window);
    };
    return m;
}

// Gives the position in physical pixels, or nothing when "at" is missing or incomplete, in which
// case the menu still opens but without a given position.
std::optional<Point> popup_point(const FrameworkCall& c, const std::string& label) {
    const auto* at = c.args.find("at");
    if (!at || !at->is_object()) return std::nullopt;
    bool logical = true;
    const json::Value* xy = at;
    // {"x","y"} is logical; {"Logical": {...}} and {"Physical": {...}} say which.
    if (const auto* l = at->find("Logical")) xy = l;
    // The comma joins both assignments under the one `if`. When both members are present, Physical
    // wins.
    if (const auto* p = at->find("Physical")) xy = p, logical = false;
    // The flat form {"type": "Physical", "x": 10, "y": 20} names its unit beside the numbers; any
    // other type text means logical.
    if (auto type = optional_text(*at, "type")) logical = *type != "Physical";
    const auto* x = xy->find("x");
    const auto* y = xy->find("y");
    if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
    auto num = [](const json::Value& v) {
        return v.is_double() ? v.as_double() : v.is_u64() ? static_cast<double>(v.as_u64()) : static_cast<double>(v.as_i64());
    };
    // Physical positions keep the factor 1, and so do logical ones when the window's state cannot
    // be read.
    double scale = 1.0;
    if (logical)
        if (auto s = c.desktop.controls.window_state(label)) scale = s->scale_factor;
    // At a scale factor of 1.5 the logical point 100, 50 becomes 150, 75. The cast drops any
    // fraction, so 33 becomes 49.
    return Point{static_cast<int>(num(*x) * scale), static_cast<int>(num(*y) * scale)};
}

// The window may be given as its label or as an object with a "label"; anything else leaves the
// calling window. The existence test covers the default as well.
fdn::Result<std::string> window_arg(const FrameworkCall& c) {
    std::string label = c.window_label;
    if (const auto* w = c.args.find("window")) {
        if (w->is_string()) label = w->as_string();
        else if (auto l = optional_text(*w, "label")) label = *l;
    }
    if (!c.desktop.windows.has_window(label)) return fdn::fail("no window labelled " + label);
    return label;
}

// The menu shown before may have been closed since; the page then gets null instead of a number
// that leads nowhere.
json::Value previous_handle(FrameworkState& state, std::optional<std::uint32_t> rid) {
    if (!rid) return json::Value();
    auto it = state.resources.find(*rid);
    if (it == state.resources.end()) return json::Value();
    return handle_json(*rid, std::get<MenuNode>(it->second.value).id);
}

fdn::Result<std::uint32_t> menu_arg(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(rid_arg(c.args));
    const MenuNode* n = TRY(c.state->get<MenuNode>(rid, "a menu"));
    // A Submenu is refused here, although `menu_popup` accepts one as a context menu.
    if (n->kind != "Menu") return fdn::fail("only a Menu can be a menu bar; resource " + std::to_string(rid) + " is a " + n->kind);
    return rid;
}

}  // namespace

// The menu itself is not an entry: its items form the top level. An unknown number gives an empty
// list, and each call starts with a full item budget.
std::vector<MenuItem> desktop_menu(const std::shared_ptr<FrameworkState>& state, std::uint32_t rid) {
    std::vector<MenuItem> out;
    auto it = state->resources.find(rid);
    if (it == state->resources.end()) return out;
    std::size_t budget = kMaxShownItems;
    for (auto child : std::get<MenuNode>(it->second.value).items)
        if (budget > 0 && state->resources.contains(child) && budget--) out.push_back(to_desktop(state, child, 1, budget));
    return out;
}

// Sends every menu on screen again without asking which one changed, since an item may sit in
// several of them at any depth. Call it after the model has been changed, as the desktop only
// holds copies.
void refresh_shown_menus(const DesktopRoles& desktop, const std::shared_ptr<FrameworkState>& state) {
    if (state->app_menu) desktop.menus.set_menu_bar(desktop_menu(state, *state->app_menu));
    for (auto it = state->window_menus.begin(); it != state->window_menus.end();) {
        if (!desktop.windows.has_window(it->first)) {
            // Entries of closed windows are dropped here in passing. `erase` returns the next
            // entry, so the loop must not advance as well.
            it = state->window_menus.erase(it);
            continue;
        }
        desktop.menus.set_window_menu(it->first, desktop_menu(state, it->second));
        ++it;
    }
    for (const auto& [rid, r] : state->resources)
        if (const auto* tray = std::get_if<TrayNode>(&r.value); tray && tray->menu) (void)show_tray(desktop.menus, state, *tray);
}

// Removes every use of the node from other menus, trays and menu bars, so that nothing shown still
// refers to it. The resource itself is not erased here.
void close_menu_node(const DesktopRoles& desktop, const std::shared_ptr<FrameworkState>& state, std::uint32_t rid) {
    for (auto& [other, r] : state->resources) {
        // Takes out all occurrences, as the same item may be listed more than once in a menu.
        if (auto* n = std::get_if<MenuNode>(&r.value)) std::erase(n->items, rid);
        if (auto* t = std::get_if<TrayNode>(&r.value); t && t->menu == rid) {
            t->menu.reset();
            (void)show_tray(desktop.menus, state, *t);
        }
    }
    // An unset `app_menu` compares unequal to any number, so no separate test is needed.
    if (state->app_menu == rid) {
        state->app_menu.reset();
        desktop.menus.set_menu_bar({});
    }
    for (auto it = state->window_menus.begin(); it != state->window_menus.end();) {
        if (it->second != rid) {
            ++it;
            continue;
        }
        // An empty optional, not an empty list: the window no longer has a menu of its own.
        desktop.menus.set_window_menu(it->first, std::nullopt);
        it = state->window_menus.erase(it);
    }
    // Menus that stay on screen may have held the node as an item, so they are sent again after
    // all references are gone.
    refresh_shown_menus(desktop, state);
}

Reply menu_new(const FrameworkCall& c) {
    const std::string kind = TRY(text_arg(c.args, "kind"));
    const auto* options = c.args.find("options");
    const json::Value none = json::Value::object();
    // Options that are missing or not an object count as empty. That is enough for a Menu or
    // MenuItem, but a Predefined then fails for want of "item".
    const std::uint32_t rid = TRY(make_node(c, kind, options && options->is_object() ? *options : none));
    return handle_json(rid, std::get<MenuNode>(c.state->resources.at(rid).value).id);
}

// Without a position the items go to the end as it stands once they are resolved; prepending is
// inserting at 0.
Reply menu_append(const FrameworkCall& c) { return add_items(c, std::nullopt); }
Reply menu_prepend(const FrameworkCall& c) { return add_items(c, 0); }
Reply menu_insert(const FrameworkCall& c) { return add_items(c, TRY(int_arg(c.args, "position"))); }

Reply menu_remove(const FrameworkCall& c) {
    MenuNode* menu = TRY(container_arg(c));
    const auto* item = c.args.find("item");
    auto rid = item ? resource_number(*item) : std::nullopt;
    if (!rid) return fdn::fail("missing argument item");
    // Only the first occurrence is taken out, and the item's resource stays open, so the page can
    // put it into another menu.
    auto at = std::find(menu->items.begin(), menu->items.end(), *rid);
    if (at == menu->items.end()) return fdn::fail("the menu does not hold item " + std::to_string(*rid));
    menu->items.erase(at);
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

Reply menu_remove_at(const FrameworkCall& c) {
    MenuNode* menu = TRY(container_arg(c));
    const std::int64_t position = TRY(int_arg(c.args, "position"));
    // A position outside the list is no error here and answers null, while `menu_remove` fails for
    // an item it does not find.
    if (position < 0 || static_cast<std::size_t>(position) >= menu->items.size()) return json::Value();
    // The number is copied out first because the erase below shifts the later items into this
    // place.
    const std::uint32_t rid = menu->items[static_cast<std::size_t>(position)];
    menu->items.erase(menu->items.begin() + position);
    refresh_shown_menus(c.desktop, c.state);
    // The removed item is described to the page, which can go on using it; it is null if its
    // resource is no longer open.
    auto it = c.state->resources.find(rid);
    return it == c.state->resources.end() ? json::Value() : item_json(rid, std::get<MenuNode>(it->second.value));
}

Reply menu_items(const FrameworkCall& c) {
    const MenuNode* menu = TRY(container_arg(c));
    json::Value list = json::Value::array();
    // Lists direct items only; a submenu appears as one entry, and closed resources are skipped.
    for (auto rid : menu->items)
        if (auto it = c.state->resources.find(rid); it != c.state->resources.end())
            list.push(item_json(rid, std::get<MenuNode>(it->second.value)));
    return list;
}

Reply menu_get(const FrameworkCall& c) {
    const MenuNode* menu = TRY(container_arg(c));
    const std::string id = TRY(text_arg(c.args, "id"));
    // Ids are not required to be unique, so the first match wins. Items inside submenus are not
    // searched.
    for (auto rid : menu->items)
        if (auto it = c.state->resources.find(rid); it != c.state->resources.end())
            if (const auto& n = std::get<MenuNode>(it->second.value); n.id == id) return item_json(rid, n);
    return json::Value();
}

Reply menu_popup(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(rid_arg(c.args));
    TRY(container_arg(c));
    const std::string label = TRY(window_arg(c));
    // The popup gets a copy made now. `refresh_shown_menus` does not reach popups, so later
    // changes show only when the menu is opened again.
    c.desktop.menus.popup_menu(label, desktop_menu(c.state, rid), popup_point(c, label));
    return json::Value();
}

// The menu an application shows when it builds none of its own.
Reply menu_create_default(const FrameworkCall& c) {
    // The default menu is written as the options a page could send, so `make_node` builds it like
    // any other and infers the kinds: "item" gives Predefined, "items" gives Submenu. It takes 22
    // resources: the menu, 5 submenus and 16 items.
    auto item = [](std::string_view name) {
        json::Value o = json::Value::object();
        o.set("item", name);
        return o;
    };
    auto submenu = [](std::string_view text, std::initializer_list<json::Value> items) {
        json::Value o = json::Value::object();
        o.set("text", text).set("items", json::Array(items));
        return o;
    };
    json::Value options = json::Value::object();
    options.set("items", json::Array{
        submenu("File", {item("CloseWindow"), item("Quit")}),
        submenu("Edit", {item("Undo"), item("Redo"), item("Separator"), item("Cut"), item("Copy"), item("Paste"),
                         item("Separator"), item("SelectAll")}),
        submenu("View", {item("Fullscreen")}),
        submenu("Window", {item("Minimize"), item("Maximize"), item("Separator"), item("CloseWindow")}),
        submenu("Help", {item("About")}),
    });
    const std::uint32_t rid = TRY(make_node(c, "Menu", options));
    return handle_json(rid, std::get<MenuNode>(c.state->resources.at(rid).value).id);
}

Reply menu_set_as_app_menu(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(menu_arg(c));
    // Read before the new number replaces it, since the answer describes the menu that was shown
    // until now.
    json::Value previous = previous_handle(*c.state, c.state->app_menu);
    c.state->app_menu = rid;
    c.desktop.menus.set_menu_bar(desktop_menu(c.state, rid));
    return previous;
}

Reply menu_set_as_window_menu(const FrameworkCall& c) {
    const std::uint32_t rid = TRY(menu_arg(c));
    const std::string label = TRY(window_arg(c));
    auto it = c.state->window_menus.find(label);
    // Copied before the assignment below, which overwrites the entry that `it` points to. A window
    // without a menu of its own answers null.
    json::Value previous = previous_handle(*c.state, it == c.state->window_menus.end() ? std::nullopt : std::optional(it->second));
    c.state->window_menus[label] = rid;
    c.desktop.menus.set_window_menu(label, desktop_menu(c.state, rid));
    return previous;
}

Reply menu_text(const FrameworkCall& c) { return json::Value(TRY(text_node_arg(c))->text); }

Reply menu_set_text(const FrameworkCall& c) {
    const std::string text = TRY(text_arg(c.args, "text"));
    // An empty text is accepted and stored; the default label of a predefined item is applied only
    // when it is made.
    TRY(text_node_arg(c))->text = text;
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

Reply menu_is_enabled(const FrameworkCall& c) { return json::Value(TRY(text_node_arg(c))->enabled); }

Reply menu_set_enabled(const FrameworkCall& c) {
    const bool enabled = TRY(bool_arg(c.args, "enabled"));
    TRY(text_node_arg(c))->enabled = enabled;
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

Reply menu_set_accelerator(const FrameworkCall& c) {
    MenuNode* n = TRY(node_arg(c));
    // Containers have no accelerator, and that of a predefined item is fixed by the table.
    if (n->kind != "MenuItem" && n->kind != "Check" && n->kind != "Icon")
        return fdn::fail("a " + n->kind + " has no accelerator");
    // A missing, null or empty accelerator clears the present one.
    std::string accelerator = optional_text(c.args, "accelerator").value_or("");
    if (!accelerator.empty() && toolkit_accelerator(accelerator).empty())
        return fdn::fail("not a valid accelerator: " + accelerator);
    n->accelerator = accelerator;
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

// Answers with an error instead of pretending success, so a page can tell that nothing was set.
Reply menu_set_as_windows_menu_for_nsapp(const FrameworkCall&) {
    return fdn::fail("the application's Window menu exists only on macOS");
}

Reply menu_set_as_help_menu_for_nsapp(const FrameworkCall&) {
    return fdn::fail("the application's Help menu exists only on macOS");
}

Reply menu_is_checked(const FrameworkCall& c) {
    const MenuNode* n = TRY(node_arg(c));
    if (n->kind != "Check") return fdn::fail("a " + n->kind + " cannot be checked");
    return json::Value(n->checked);
}

Reply menu_set_checked(const FrameworkCall& c) {
    const bool checked = TRY(bool_arg(c.args, "checked"));
    MenuNode* n = TRY(node_arg(c));
    if (n->kind != "Check") return fdn::fail("a " + n->kind + " cannot be checked");
    // Setting the mark from a page sends no menu event; only a choice made in the menu does.
    n->checked = checked;
    refresh_shown_menus(c.desktop, c.state);
    return json::Value();
}

// The menus here show text only; the picture is kept for the page to read back through its image.
Reply menu_set_icon(const FrameworkCall& c) {
    const auto* icon = c.args.find("icon");
    std::optional<Image> image;
    // The picture is resolved before the node is looked up, so the node pointer is not held while
    // `image_value` runs.
    if (icon && !icon->is_null()) image = TRY(image_value(c, *icon));
    MenuNode* n = TRY(node_arg(c));
    if (n->kind != "Icon") return fdn::fail("a " + n->kind + " has no icon");
    // The old icon is still stored and counts too: replacing 2 MiB by 3 MiB needs room for both at
    // once.
    TRY(c.state->room_for_pixels(image ? image->rgba.size() : 0));
    // A missing or null "icon" leaves `image` empty and so removes the stored picture.
    n->icon = std::move(image);
    return json::Value();
}

}  // namespace lwcore
