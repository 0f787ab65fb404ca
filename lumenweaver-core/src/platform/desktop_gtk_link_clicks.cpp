// The clicks of the top document through a link, as the shell's script world tells of them: which
// click a load of a link that names nobody as its Referer stands for, and for which user's action.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop_gtk_presses.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {

// The clicks of the top document through a link that the window keeps at most.
constexpr std::size_t kMaxLinkClicks = 16;
// The loads that go where no click went that the window holds at most, each to an address of its
// own: the engine asks about the load of a clicked link within the click's task, before any load that
// a task the page queued around the click sets off, so the first ones since the click began are kept.
constexpr std::size_t kMaxHeldLinkLoads = 16;
// The system takes no program argument this long: a link's address of this length or more opens
// nothing, and is not kept.
constexpr std::size_t kMaxOpenedAddress = 128 * 1024;
using TopLinkClick = GtkWin::TopLinkClick;

void note_address(TopLinkClick& click, std::optional<std::string> address) {
    if (!address || address->size() >= kMaxOpenedAddress) return;
    if (std::ranges::find(click.addresses, *address) == click.addresses.end())
        click.addresses.push_back(std::move(*address));
}

std::string_view bare(std::string_view url) { return url.substr(0, url.find('#')); }

// `url` without the point (?x,y) that a server-side image map's link adds, or none.
std::optional<std::string_view> without_map_point(std::string_view url) {
    const auto q = url.rfind('?');
    if (q == std::string_view::npos) return std::nullopt;
    const std::string_view point = url.substr(q + 1);
    const auto comma = point.find(',');
    const auto digits = [](std::string_view d) {
        return !d.empty() && std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (comma == std::string_view::npos || !digits(point.substr(0, comma)) || !digits(point.substr(comma + 1)))
        return std::nullopt;
    return url.substr(0, q);
}

// Whether the engine's load of `uri` goes to `address`, its fragment aside (with the point an image
// map's link adds, for a `map`'s).
bool goes_to_address(bool map, std::string_view address, std::string_view uri) {
    const std::string_view asked = bare(uri);
    const auto mapped = map ? without_map_point(asked) : std::nullopt;
    return bare(address) == asked || (mapped && bare(address) == *mapped);
}

// Whether the engine's load of `uri` goes where the click's link went.
bool goes_to(const TopLinkClick& click, std::string_view uri) {
    return std::ranges::any_of(click.addresses,
                               [&](const std::string& a) { return goes_to_address(click.map, a, uri); });
}

}  // namespace

void GtkWindowHost::link_click_begins(GtkWin& w, std::uint64_t n, std::optional<std::string> address, bool map) {
    auto& clicks = w.top_link_clicks;
    if (clicks.size() >= kMaxLinkClicks) {
        // One whose link the engine has still to ask about is kept before one it has asked about
        // or passed by (a click a page's handler makes beside the user's, on a link of its own).
        const auto asked = std::ranges::find_if(clicks, &TopLinkClick::told);
        clicks.erase(asked != clicks.end() ? asked : clicks.begin());
    }
    // A load held so far is no later click's.
    w.held_link_loads.clear();
    TopLinkClick click{n, w.user_actions};
    click.map = map;
    note_address(click, std::move(address));
    clicks.push_back(std::move(click));
}

void GtkWindowHost::link_click_heard(GtkWin& w, std::uint64_t n, std::optional<std::string> address, bool prevented,
                                     bool settled) {
    auto& clicks = w.top_link_clicks;
    const auto it = std::ranges::find_if(clicks, [&](const TopLinkClick& c) { return c.n == n; });
    if (it == clicks.end()) return;
    // A prevented click stands for no load: a frame that the page then hands it gets nothing by it,
    // however late the page prevented it (the top frame tells so as the click's task ends at the
    // latest, before any task the page queued during it).
    if (prevented) {
        clicks.erase(it);
        return;
    }
    // The engine asks about the link it follows as the click's dispatch ends: where the page changed
    // the click after the top frame's last look during the dispatch (a listener it added on the window,
    // one that stopped the click before that look), the load waits for the click's final word, which
    // comes as the click's task ends, before any task the page queued during the click.
    // The frames of other origins may have asked for loads of their own to other addresses meanwhile
    // (a frame the page handed the click's press): only the one to where the click goes is its.
    auto& loads = w.held_link_loads;
    const auto held = !settled || !address ? loads.end() : std::ranges::find_if(loads, [&](const auto& load) {
        return goes_to_address(it->map, *address, load.first);
    });
    note_address(*it, std::move(address));
    it->told = true;
    if (held == loads.end()) return;
    const auto load = *held;
    loads.erase(held);
    const bool pages = press_landed_in_page(w, it->action);
    clicks.erase(it);
    // For the action the load was asked in, as the engine's block may have opened it for already.
    if (pages) open_for_action(w, load.first, load.second);
}

std::optional<std::uint64_t> GtkWindowHost::take_link_click(GtkWin& w, const std::string& uri,
                                                            std::uint64_t user_action) {
    auto& clicks = w.top_link_clicks;
    // The engine asks about a click's link as soon as the page's listeners are through with it: the
    // newest click they are through with first.
    for (auto it = clicks.rbegin(); it != clicks.rend(); ++it) {
        if (!it->told || !goes_to(*it, uri)) continue;
        const std::uint64_t action = it->action;
        clicks.erase(std::next(it).base());
        return action;
    }
    // Held for a click's final word, unless one to the same address is held already (the first stands
    // for it, a click opens one load at most), the window holds as many as it keeps, or no click can
    // go there (an address too long to open).
    auto& loads = w.held_link_loads;
    const bool known = std::ranges::any_of(loads, [&](const auto& load) { return bare(load.first) == bare(uri); });
    if (!known && loads.size() < kMaxHeldLinkLoads && uri.size() < kMaxOpenedAddress)
        loads.emplace_back(uri, user_action);
    return std::nullopt;
}

}  // namespace lwcore::gtk_desktop
